// The terminate request and message processing on the loop of our own
// (LoopDriver.h).
#include "Application.h"

#include "LoopDriver.h"

namespace {
bool terminated = false;
}

namespace Application {

void ProcessMessages()
{
    // Passes without waiting while passes still find work, so that what a
    // handler posts (a request's completion after its Ready state) is handled
    // in the same call, as the nested waits expect. The bound keeps a source
    // that is always ready (a zero timer armed again and again) from holding
    // the caller here.
    TLoop* loop = TLoop::Existing();
    if (!loop)
        return;
    for (int pass = 0; pass < 64; ++pass) {
        if (!loop->Driver().Pass(0))
            break;
    }
}

void Terminate()
{
    terminated = true;
    // Asked from a handler, the running pass ends and the loop with it; a
    // loop waiting elsewhere looks again.
    if (TLoop* loop = TLoop::Existing())
        loop->Driver().WakeUp();
}

bool Terminated()
{
    return terminated;
}

int Run()
{
    if (terminated) {
        ProcessMessages();
        return 0;
    }
    TLoop& loop = TLoop::Current();
    while (!terminated)
        loop.Driver().Pass(-1);
    return 0;
}

} // namespace Application
