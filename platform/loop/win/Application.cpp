// The terminate request and message processing on the thread's Win32 message
// queue: the terminate request is the quit message, and a flag besides it so
// that a nested pump that takes the quit message cannot lose the request.
#include "Application.h"

#include "HiddenWindow.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {
bool terminated = false;

// At most this many passes in one ProcessMessages call, as on Linux: a handler
// that posts itself again forever cannot hold the caller.
constexpr int MaxPasses = 64;
constexpr UINT PassEnd = WM_APP;

// The window that marks the end of a pass in the thread's queue: what was
// posted before the mark belongs to the pass, what handlers post during it
// comes after the mark and belongs to the next one. Passes nest (a handler
// that waits pumps inside the pass that runs it), so each mark carries its
// pass's number: a nested pass that meets the mark of the pass around it
// takes it and goes on to its own, and the pass around, once back, sees that
// its mark went by. Marks are posted in the order of their numbers, so
// reaching one means every earlier one went by too. A mark that another
// loop dispatches (a message box's, inside a handler) counts as reached.
thread_local uint64_t passesBegun = 0;
thread_local uint64_t lastMarkReached = 0; // 0: none yet; numbers start at 1

void MarkReached(WPARAM pass)
{
    lastMarkReached = std::max<uint64_t>(lastMarkReached, pass);
}

HWND PassMark()
{
    thread_local std::unique_ptr<THiddenWindow> mark;
    if (!mark)
        mark = std::make_unique<THiddenWindow>([](UINT message, WPARAM wParam, LPARAM) {
            if (message == PassEnd)
                MarkReached(wParam);
        });
    return mark->Handle();
}

enum class TPass { Work, Idle, Quit };

// Dispatches what was posted before the pass began, then waiting input and
// painting, then the timers that are due (the system makes WM_TIMER only when
// no posted message waits).
TPass DispatchPass()
{
    const HWND mark = PassMark();
    const uint64_t pass = ++passesBegun;
    if (!PostMessageW(mark, PassEnd, static_cast<WPARAM>(pass), 0))
        return TPass::Idle;
    bool work = false;
    MSG msg;
    while (lastMarkReached < pass) {
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            return work ? TPass::Work : TPass::Idle;
        if (msg.message == WM_QUIT) {
            terminated = true;
            return TPass::Quit;
        }
        if (msg.hwnd == mark && msg.message == PassEnd) {
            MarkReached(msg.wParam);
            continue;
        }
        work = true;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // The system hands out posted messages before keyboard and mouse input
    // and painting, and a pass always ends at a posted mark: without this,
    // a window would take no input and never be redrawn while a nested wait
    // pumps (a Fetch could then be neither typed over nor closed).
    for (int i = 0; i < MaxPasses && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_INPUT | PM_QS_PAINT); ++i) {
        if (msg.message == WM_QUIT) {
            terminated = true;
            return TPass::Quit;
        }
        work = true;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    for (int i = 0; i < MaxPasses && PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE); ++i) {
        work = true;
        DispatchMessageW(&msg);
    }
    return work ? TPass::Work : TPass::Idle;
}

} // namespace

namespace Application {

void ProcessMessages()
{
    // Messages posted by the handlers of a pass are handled in the same call,
    // as the nested waits expect, in further passes while passes still find
    // work, up to the bound. A terminate request ends the call.
    for (int pass = 0; pass < MaxPasses; ++pass) {
        if (DispatchPass() != TPass::Work)
            return;
    }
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
