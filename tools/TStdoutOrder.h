// Standard output in the order of the URLs. Several transfers may write
// standard output at once (-Z); only one of them, the first in URL order that
// has not ended, writes through. The others' bytes wait here until every
// transfer before them has ended, and then go out in one piece, so that the
// documents follow each other as the URLs do, whichever finished first.
#pragma once

#include "Streams.h"

#include <cstdint>
#include <string>
#include <vector>

class TStdoutOrder {
public:
    // out: where the documents go (lent, not owned).
    explicit TStdoutOrder(TStream& out) : FOut(out) {}

    // Adds a transfer that writes standard output; transfers come in URL
    // order, each index greater than the one before.
    void Add(size_t index);
    bool Empty() const { return FOrder.empty(); }
    // True when the transfer writes through now.
    bool IsTurn(size_t index) const;
    // The transfer's bytes: written through on its turn, held until then.
    // True when they went to the stream.
    bool Write(size_t index, const void* bytes, int64_t count);
    // The transfer has ended: when it was the one writing through, the next
    // ones hand over what they hold, up to the first still running, which
    // writes through from now on. True when held bytes went to the stream.
    bool Finish(size_t index);

private:
    struct TSlot {
        size_t Index = 0;
        std::string Held;
        bool Finished = false;
    };
    TSlot* Find(size_t index);
    const TSlot* Find(size_t index) const;

    TStream& FOut;
    std::vector<TSlot> FOrder; // in URL order
    size_t FTurn = 0;          // the slot that writes through now
};
