// The order of standard output: a list of the transfers that write it, in URL
// order, and the turn moving down it as they end.
#include "TStdoutOrder.h"

#include <algorithm>

void TStdoutOrder::Add(size_t index)
{
    FOrder.push_back(TSlot{index, {}, false});
}

// The indices grow along the list, so a transfer's slot is found by halving.
TStdoutOrder::TSlot* TStdoutOrder::Find(size_t index)
{
    return const_cast<TSlot*>(static_cast<const TStdoutOrder*>(this)->Find(index));
}

const TStdoutOrder::TSlot* TStdoutOrder::Find(size_t index) const
{
    const auto it = std::lower_bound(FOrder.begin(), FOrder.end(), index,
                                     [](const TSlot& slot, size_t i) { return slot.Index < i; });
    return it != FOrder.end() && it->Index == index ? &*it : nullptr;
}

bool TStdoutOrder::IsTurn(size_t index) const
{
    return FTurn < FOrder.size() && FOrder[FTurn].Index == index;
}

bool TStdoutOrder::Write(size_t index, const void* bytes, int64_t count)
{
    if (count <= 0)
        return false;
    if (IsTurn(index)) {
        FOut.Write(bytes, count);
        return true;
    }
    if (TSlot* slot = Find(index))
        slot->Held.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
    return false;
}

bool TStdoutOrder::Finish(size_t index)
{
    if (TSlot* slot = Find(index))
        slot->Finished = true;
    bool wrote = false;
    while (FTurn < FOrder.size()) {
        if (!FOrder[FTurn].Finished)
            break;
        ++FTurn;
        if (FTurn == FOrder.size())
            break;
        TSlot& next = FOrder[FTurn];
        if (!next.Held.empty()) {
            FOut.Write(next.Held.data(), static_cast<int64_t>(next.Held.size()));
            std::string().swap(next.Held);
            wrote = true;
        }
    }
    return wrote;
}
