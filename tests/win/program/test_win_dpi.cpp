// The main window and the scrolling view at the DPI of the screen they stand
// on, under wine without a display. test_win_dpi.sh runs this program in a
// prefix of its own at 96, 144 and 192 DPI (the prefix's LogPixels), with
// TAVELK_TEST_DPI telling which; every length of the form designed at 96 DPI
// is scaled by the DPI, every control lies inside the client area, and every
// caption fits its control in the window's font. A move to a screen of
// another DPI (WM_DPICHANGED) lays the window out again at that one, in the
// rectangle the system suggests.
#include "Application.h"
#include "Dialogs.h"
#include "SelfImage.h"
#include "TForm1.h"
#include "WinControls.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

UINT PrefixDpi()
{
    const char* dpi = std::getenv("TAVELK_TEST_DPI");
    return dpi ? static_cast<UINT>(std::atoi(dpi)) : 96;
}

int Scale(int designed, UINT dpi)
{
    return MulDiv(designed, static_cast<int>(dpi), 96);
}

SIZE TextExtent(HWND control, const std::wstring& text)
{
    HDC dc = GetDC(control);
    const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return size;
}

// Room for a caption: a button's edge and its focus frame take a few pixels
// a side; a label and an edit's client area give all theirs.
void ExpectCaptionFits(HWND control)
{
    std::wstring caption = WideTextOf(control);
    const std::string cls = ClassOf(control);
    if (cls == "Button")
        std::erase(caption, L'&');
    if (cls == "Edit" && caption.empty())
        caption = L"Ag"; // the line height is what matters
    const SIZE text = TextExtent(control, caption);
    RECT client{};
    GetClientRect(control, &client);
    const int edge = cls == "Button" ? 2 : 0;
    SCOPED_TRACE(Utf8FromWide(caption.c_str(), static_cast<int>(caption.size())));
    if (cls != "Edit") { // an edit scrolls its text sideways
        EXPECT_LE(text.cx, client.right - 2 * edge);
    }
    EXPECT_LE(text.cy, client.bottom - edge);
}

struct TDesignedControl {
    const char* Name;
    HWND TForm1::*Control;
    RECT Designed; // left, top, width, height at 96 DPI
};

const TDesignedControl Controls[] = {
    {"Label1", &TForm1::Label1, {4, 3, 25, 13}},
    {"Label2", &TForm1::Label2, {4, 24, 26, 13}},
    {"URLEdit", &TForm1::URLEdit, {33, 3, 320, 21}},
    {"ProxyEdit", &TForm1::ProxyEdit, {33, 24, 320, 21}},
    {"GoButton", &TForm1::GoButton, {366, 3, 21, 16}},
    {"Button1", &TForm1::Button1, {33, 48, 212, 18}},
    {"Button2", &TForm1::Button2, {250, 48, 104, 18}},
};

// The whole form at a DPI: its font, each control where the design puts it,
// scaled, every control and caption whole in the client area.
void ExpectLaidOutAt(TForm1& form, UINT dpi)
{
    SCOPED_TRACE("at " + std::to_string(dpi) + " DPI");
    EXPECT_EQ(form.Dpi(), dpi);
    LOGFONTW font{};
    ASSERT_NE(GetObjectW(form.Font(), sizeof font, &font), 0);
    // 8 points: 11 pixels at 96 DPI, 16 at 144, 21 at 192.
    EXPECT_EQ(font.lfHeight, -MulDiv(8, static_cast<int>(dpi), 72));

    RECT client{};
    GetClientRect(form.Handle, &client);
    const RECT panel = RectInParent(form.Panel1);
    EXPECT_EQ(panel.left, 0);
    EXPECT_EQ(panel.top, 0);
    EXPECT_EQ(panel.right, client.right);
    EXPECT_EQ(panel.bottom, Scale(71, dpi));
    EXPECT_GE(client.right, Scale(396, dpi));
    EXPECT_GE(client.bottom, Scale(71, dpi));

    for (const TDesignedControl& c : Controls) {
        SCOPED_TRACE(c.Name);
        const HWND control = form.*c.Control;
        const RECT r = RectInParent(control);
        EXPECT_EQ(r.left, Scale(c.Designed.left, dpi));
        EXPECT_EQ(r.top, Scale(c.Designed.top, dpi));
        EXPECT_EQ(r.bottom - r.top, Scale(c.Designed.bottom, dpi));
        if (ClassOf(control) == "Static") {
            EXPECT_GE(r.right - r.left, Scale(c.Designed.right, dpi));
            EXPECT_LE(r.right, RectInParent(form.URLEdit).left);
        } else {
            EXPECT_EQ(r.right - r.left, Scale(c.Designed.right, dpi));
        }
        // Inside the panel, and so inside the window's client area.
        EXPECT_GE(r.left, 0);
        EXPECT_GE(r.top, 0);
        EXPECT_LE(r.right, panel.right - panel.left);
        EXPECT_LE(r.bottom, panel.bottom - panel.top);
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), form.Font());
        ExpectCaptionFits(control);
    }
}

RECT OuterOf(HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

} // namespace

class WindowAtDpi : public ::testing::Test {
protected:
    void SetUp() override
    {
        SelfImage.clear();
        Application::SetExceptionHandler(
            [this](std::exception_ptr e) { Messages.push_back(Application::ExceptionMessage(e)); });
    }
    void TearDown() override
    {
        Application::SetExceptionHandler(nullptr);
        SelfImage.clear();
        EXPECT_TRUE(Messages.empty());
    }
    std::vector<std::string> Messages;
};

// The prefix's DPI is the screen's: the window opens laid out at it, its
// outer size the designed 404 x 98 scaled (the Go button, 21 x 16 at 96 DPI,
// is 42 x 32 at 192).
TEST_F(WindowAtDpi, OpensAtTheScreensDpi)
{
    const UINT dpi = PrefixDpi();
    HDC screen = GetDC(nullptr);
    ASSERT_EQ(static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSY)), dpi) << "the prefix is not at the DPI asked for";
    ReleaseDC(nullptr, screen);

    TForm1 form;
    form.Show();
    Application::ProcessMessages();
    ExpectLaidOutAt(form, dpi);
    const RECT outer = OuterOf(form.Handle);
    EXPECT_EQ(outer.left, 323);
    EXPECT_EQ(outer.top, 127);
    EXPECT_GE(outer.right - outer.left, Scale(404, dpi));
    EXPECT_GE(outer.bottom - outer.top, Scale(98, dpi));
}

// Moved to a screen of another DPI and back: laid out at each, in the
// rectangle the system suggests, and back exactly as it was.
TEST_F(WindowAtDpi, FollowsAMoveToAnotherDpi)
{
    const UINT dpi = PrefixDpi();
    TForm1 form;
    form.Show();
    Application::ProcessMessages();
    const RECT before = OuterOf(form.Handle);
    const std::vector<RECT> controlsBefore = [&] {
        std::vector<RECT> rects;
        for (const TDesignedControl& c : Controls)
            rects.push_back(RectInParent(form.*c.Control));
        return rects;
    }();

    for (const UINT other : {96u, 120u, 144u, 192u}) {
        if (other == dpi)
            continue;
        SCOPED_TRACE("moved to " + std::to_string(other) + " DPI");
        // What the system suggests: the window scaled by the ratio of DPIs
        // (here at another place, as a drag would have it).
        RECT suggested{40, 30, 40 + MulDiv(before.right - before.left, static_cast<int>(other), static_cast<int>(dpi)),
                       30 + MulDiv(before.bottom - before.top, static_cast<int>(other), static_cast<int>(dpi))};
        SendMessageW(form.Handle, WM_DPICHANGED, MAKEWPARAM(other, other), reinterpret_cast<LPARAM>(&suggested));
        Application::ProcessMessages();
        const RECT outer = OuterOf(form.Handle);
        EXPECT_EQ(outer.left, suggested.left);
        EXPECT_EQ(outer.top, suggested.top);
        EXPECT_GE(outer.right - outer.left, suggested.right - suggested.left);
        EXPECT_GE(outer.bottom - outer.top, suggested.bottom - suggested.top);
        ExpectLaidOutAt(form, other);

        SendMessageW(form.Handle, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&before));
        Application::ProcessMessages();
        const RECT back = OuterOf(form.Handle);
        EXPECT_TRUE(EqualRect(&back, &before));
        ExpectLaidOutAt(form, dpi);
        for (size_t i = 0; i < std::size(Controls); ++i) {
            const RECT r = RectInParent(form.*Controls[i].Control);
            EXPECT_TRUE(EqualRect(&r, &controlsBefore[i])) << Controls[i].Name;
        }
    }
}

namespace {

// What the scrolling view showed, looked at from a timer inside its modal
// loop: at the screen's DPI, then after a move to twice that DPI.
struct TViewLook {
    RECT Outer{};
    RECT Ok{}; // in the view's client area
    RECT Text{};
    RECT Client{};
    LONG FontHeight = 0;
};

std::vector<TViewLook> Looks;

BOOL CALLBACK FindView(HWND window, LPARAM found)
{
    if (ClassOf(window) == "#32770" && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

TViewLook Look(HWND view)
{
    TViewLook look;
    GetWindowRect(view, &look.Outer);
    GetClientRect(view, &look.Client);
    look.Ok = RectInParent(GetDlgItem(view, IDOK));
    look.Text = RectInParent(GetDlgItem(view, MessageViewText));
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(GetDlgItem(view, MessageViewText), WM_GETFONT, 0, 0)), sizeof font,
               &font);
    look.FontHeight = font.lfHeight;
    return look;
}

void CALLBACK LookAtView(HWND, UINT, UINT_PTR timer, DWORD)
{
    HWND view = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindView, reinterpret_cast<LPARAM>(&view));
    if (!view)
        return;
    KillTimer(nullptr, timer);
    Looks.push_back(Look(view));
    const UINT dpi = PrefixDpi() * 2;
    RECT suggested = Looks.back().Outer;
    suggested.right = suggested.left + (suggested.right - suggested.left) * 2;
    suggested.bottom = suggested.top + (suggested.bottom - suggested.top) * 2;
    SendMessageW(view, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    Looks.push_back(Look(view));
    PostMessageW(view, WM_COMMAND, IDOK, 0);
}

} // namespace

TEST_F(WindowAtDpi, ScrollingViewAtTheScreensDpi)
{
    const UINT dpi = PrefixDpi();
    Looks.clear();
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, LookAtView);
    ShowScrollingMessage("<p>A document</p>\n<p>of a few lines</p>\n", nullptr);
    KillTimer(nullptr, timer);
    ASSERT_EQ(Looks.size(), 2u);

    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    for (size_t i = 0; i < Looks.size(); ++i) {
        const UINT at = i == 0 ? dpi : dpi * 2;
        SCOPED_TRACE("at " + std::to_string(at) + " DPI");
        const TViewLook& look = Looks[i];
        // The OK button 75 x 23 and the margins 8 at 96 DPI, in the
        // bottom right corner; the text fills the rest.
        EXPECT_EQ(look.Ok.right - look.Ok.left, Scale(75, at));
        EXPECT_EQ(look.Ok.bottom - look.Ok.top, Scale(23, at));
        EXPECT_EQ(look.Client.right - look.Ok.right, Scale(8, at));
        EXPECT_EQ(look.Client.bottom - look.Ok.bottom, Scale(8, at));
        EXPECT_EQ(look.Text.left, Scale(8, at));
        EXPECT_EQ(look.Text.right, look.Client.right - Scale(8, at));
        EXPECT_EQ(look.Ok.top - look.Text.bottom, Scale(8, at));
    }
    // First in the middle of the work area, at most 640 x 480 at 96 DPI and
    // 90% of the work area.
    const TViewLook& first = Looks[0];
    EXPECT_EQ(first.Outer.right - first.Outer.left, std::min<int>(Scale(640, dpi), (work.right - work.left) * 9 / 10));
    EXPECT_EQ(first.Outer.bottom - first.Outer.top, std::min<int>(Scale(480, dpi), (work.bottom - work.top) * 9 / 10));
    EXPECT_GE(first.Outer.left, work.left);
    EXPECT_GE(first.Outer.top, work.top);
    EXPECT_LE(first.Outer.right, work.right);
    EXPECT_LE(first.Outer.bottom, work.bottom);
    // The font twice as high after the move to twice the DPI.
    EXPECT_LT(first.FontHeight, 0);
    EXPECT_EQ(Looks[1].FontHeight, first.FontHeight * 2);
}
