// Keyboard and mouse input waits in the thread's queue behind the posted
// messages (the system hands posted messages out first). A nested wait that
// pumps pass by pass, each pass ending at a message it posted itself, must
// still reach that input and the painting: else while a request waits, the
// window can be neither typed into nor closed, and is never redrawn. So must
// a queue of private messages that is never empty: a handler that posts again
// at every delivery (as thousands of components in flight together do).
#include "Application.h"
#include "NotifyWindow.h"
#include "Timer.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

int keys = 0;
int paints = 0;

LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message == WM_KEYDOWN)
        ++keys;
    if (message == WM_PAINT)
        ++paints;
    return DefWindowProcW(window, message, w, l);
}

TEST(NestedWait, HandlesInputAndPaintingThatWaitBehindPostedMessages)
{
    for (const bool flood : {false, true}) {
        SCOPED_TRACE(flood ? "with private messages that never run out" : "alone");
        keys = 0;
        int deliveries = 0;
        TNotifyWindow* self = nullptr;
        TNotifyWindow busy([&](unsigned) {
            ++deliveries;
            self->Post(1);
        });
        self = &busy;
        if (flood)
            busy.Post(1);
        WNDCLASSW cls{};
        cls.lpfnWndProc = CountingProc;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = L"TavelkInputTest";
        RegisterClassW(&cls);
        HWND window = CreateWindowW(cls.lpszClassName, L"input", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                                    nullptr, cls.hInstance, nullptr);
        ASSERT_NE(window, nullptr);
        SetForegroundWindow(window);
        SetFocus(window);
        ASSERT_EQ(GetFocus(), window);
        paints = 0;
        InvalidateRect(window, nullptr, TRUE);
        INPUT input[2]{};
        input[0].type = INPUT_KEYBOARD;
        input[0].ki.wVk = VK_F13;
        input[1] = input[0];
        input[1].ki.dwFlags = KEYEVENTF_KEYUP;
        ASSERT_EQ(SendInput(2, input, sizeof(INPUT)), 2u);
        // As a request's wait does: a pass, then a wait for what comes next.
        for (int i = 0; i < 20 && (keys == 0 || paints == 0); ++i) {
            Application::ProcessMessages();
            WaitForEvents(10);
        }
        EXPECT_EQ(keys, 1);
        EXPECT_GE(paints, 1);
        EXPECT_EQ(deliveries > 0, flood);
        DestroyWindow(window);
    }
}

} // namespace
