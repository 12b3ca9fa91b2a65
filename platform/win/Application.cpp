// The terminate request and message processing on the thread's Win32 message
// queue: the terminate request is the quit message, and a flag besides it so
// that a nested pump that takes the quit message cannot lose the request.
#include "Application.h"

#include <windows.h>

namespace {
bool terminated = false;

// Dispatches what waits now; false when the quit message came by (it is not
// dispatched: the flag already holds the request).
bool DispatchWaiting()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            terminated = true;
            return false;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}
} // namespace

namespace Application {

void ProcessMessages()
{
    // Messages posted by the handlers of this pass are handled in the same
    // call, as the nested waits expect: PeekMessage keeps taking them until
    // the queue is empty. A terminate request ends the pass.
    DispatchWaiting();
}

void Terminate()
{
    terminated = true;
    PostQuitMessage(0);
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
    MSG msg;
    while (!terminated) {
        const BOOL r = GetMessageW(&msg, nullptr, 0, 0);
        if (r <= 0) {
            terminated = r == 0 || terminated;
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

} // namespace Application
