// Script building; steps after the one that ends the connection are a
// mistake in the test, refused at once rather than silently skipped.
#include "TScript.h"

#include <stdexcept>
#include <utility>

const char* TScriptStep::Name() const
{
    switch (Kind) {
    case ReadHeader: return "ReadHeader";
    case ReadBytes: return "ReadBytes";
    case Send: return "Send";
    case Pause: return "Pause";
    case Close: return "Close";
    case Reset: return "Reset";
    case HoldOpen: return "HoldOpen";
    }
    return "?";
}

// The other building methods all append through here, so looking at the last step is enough:
// nothing can ever have been added behind an ending one.
TScript& TScript::Add(TScriptStep step)
{
    if (!FSteps.empty()) {
        const TScriptStep::TKind last = FSteps.back().Kind;
        if (last == TScriptStep::Close || last == TScriptStep::Reset || last == TScriptStep::HoldOpen)
            throw std::logic_error(std::string("script step ") + step.Name() + " after " + FSteps.back().Name());
    }
    FSteps.push_back(std::move(step));
    return *this;
}

TScript& TScript::ReadHeader()
{
    return Add({TScriptStep::ReadHeader, {}, {}, 0, 0});
}

TScript& TScript::ReadBytes(std::size_t n)
{
    return Add({TScriptStep::ReadBytes, {}, {}, n, 0});
}

TScript& TScript::Send(std::string bytes)
{
    return Add({TScriptStep::Send, std::move(bytes), {}, 0, 0});
}

TScript& TScript::SendSplitAt(std::string bytes, std::vector<std::size_t> cuts, int pauseMs)
{
    std::size_t previous = 0;
    for (std::size_t cut : cuts) {
        // Strictly rising cuts between 0 and the size leave no piece empty. With 21 bytes and cuts
        // {16, 17} the pieces are 0-16, 16-17 and 17-21.
        if (cut <= previous || cut >= bytes.size())
            throw std::invalid_argument("SendSplitAt: cuts must rise strictly inside the bytes");
        previous = cut;
    }
    return Add({TScriptStep::Send, std::move(bytes), std::move(cuts), 0, pauseMs});
}

TScript& TScript::SendInPieces(std::string bytes, std::size_t pieceSize, int pauseMs)
{
    // A size of 0 would keep the loop below from ever advancing.
    if (pieceSize == 0)
        throw std::invalid_argument("SendInPieces: piece size 0");
    std::vector<std::size_t> cuts;
    // Ten bytes in pieces of 4 give cuts 4 and 8, so 4, 4 and 2 bytes. Eight bytes give only cut
    // 4, as a cut at the very end would add an empty piece.
    for (std::size_t at = pieceSize; at < bytes.size(); at += pieceSize)
        cuts.push_back(at);
    return Add({TScriptStep::Send, std::move(bytes), std::move(cuts), 0, pauseMs});
}

TScript& TScript::Pause(int ms)
{
    return Add({TScriptStep::Pause, {}, {}, 0, ms});
}

TScript& TScript::Close()
{
    return Add({TScriptStep::Close, {}, {}, 0, 0});
}

TScript& TScript::Reset()
{
    return Add({TScriptStep::Reset, {}, {}, 0, 0});
}

TScript& TScript::HoldOpen(int limitMs)
{
    // A limit of 0 is stored as it is; the server puts its own limit in its place when the step
    // runs.
    return Add({TScriptStep::HoldOpen, {}, {}, 0, limitMs});
}

TScript TScript::Respond(std::string response)
{
    TScript script;
    script.ReadHeader().Send(std::move(response)).Close();
    return script;
}
