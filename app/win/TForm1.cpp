// The main window on Win32 controls as its form resource lays it out, and the
// view its commands work on. Keyboard navigation (Tab, the default button,
// the "&Go" accelerator) is the dialog manager's, applied to this window
// through a hook on the thread's message retrieval, so that it works in
// every loop that takes messages: the program's main loop, the nested wait
// of a Fetch and the hand-off's waits alike.
#include "TForm1.h"

#include "Application.h"
#include "Dialogs.h"
#include "Dpi.h"
#include "Exception.h"
#include "ScreenPlacement.h"
#include "win/WinText.h"

#include <algorithm>
#include <cstdint>

TForm1* Form1 = nullptr;

namespace {

const wchar_t* const FormClass = L"TForm1";
const wchar_t* const PanelClass = L"TPanel";

// The form resource's size at 96 DPI: outer size of the window, and the
// panel that fills the client area across the top.
constexpr int DesignedLeft = 323;
constexpr int DesignedTop = 127;
constexpr int DesignedWidth = 404;
constexpr int DesignedHeight = 98;
constexpr int PanelWidth = 396;
constexpr int PanelHeight = 71;
// The designed font: 8 points, 11 pixels at 96 DPI.
constexpr int FontPoints = 8;
// The labels end before the edits, which start here.
constexpr int EditLeft = 33;

// The program's icon in its resources (app/win/res/program.rc.in).
constexpr int ProgramIconId = 1;

constexpr DWORD FormStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD FormExStyle = 0;

// A click becomes a command run from the window's own queue, after the
// notification (and any key hook it came through) has returned: a Fetch runs
// a nested message loop, which is sound in a window procedure but not inside
// the dialog manager or a hook.
constexpr UINT CommandMessage = WM_APP + 0x40;

// Colours as the form resource holds them: blue, green and red from the high
// byte down, which is the layout of a COLORREF.
COLORREF ColorFromTColor(uint32_t color)
{
    return static_cast<COLORREF>(color);
}

constexpr uint32_t PanelColor = 12561578;
constexpr uint32_t URLEditColor = 12436178;
constexpr uint32_t ProxyEditColor = 9945499;

HINSTANCE Instance()
{
    return GetModuleHandleW(nullptr);
}

// The dialog font at the designed size in points, at a DPI: the same size to
// the eye on every screen, as the system's own dialogs have it. "MS Shell
// Dlg" is the system's own name for the face its dialogs use (the one that
// stands in for the designed "MS Sans Serif" on every Windows since NT).
HFONT CreateDialogFont(UINT dpi)
{
    LOGFONTW font{};
    font.lfHeight = -MulDiv(FontPoints, static_cast<int>(dpi), 72);
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfOutPrecision = OUT_DEFAULT_PRECIS;
    font.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    font.lfQuality = DEFAULT_QUALITY;
    font.lfPitchAndFamily = DEFAULT_PITCH | FF_SWISS;
    wcscpy(font.lfFaceName, L"MS Shell Dlg");
    return CreateFontIndirectW(&font);
}

std::wstring WideText(HWND window)
{
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

int TextWidth(HWND control, HFONT font, const std::wstring& text)
{
    HDC dc = GetDC(control);
    const HGDIOBJ old = SelectObject(dc, font);
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return size.cx;
}

std::string WindowText(HWND window)
{
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const int n = GetWindowTextW(window, text.data(), length + 1);
    return Utf8FromWide(text.data(), n);
}

RECT WindowRect(HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

BOOL CALLBACK AddScreen(HMONITOR monitor, HDC, LPRECT, LPARAM data)
{
    TScreenLayout& screens = *reinterpret_cast<TScreenLayout*>(data);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) {
        if (info.dwFlags & MONITORINFOF_PRIMARY)
            screens.Primary = screens.WorkAreas.size();
        const RECT& r = info.rcWork;
        screens.WorkAreas.push_back({r.left, r.top, r.right, r.bottom});
    }
    return TRUE;
}

} // namespace

TForm1::TForm1() : TForm1Logic(static_cast<TForm1View&>(*this))
{
    Form1 = this;
    static const bool registered = [] {
        WNDCLASSEXW form{};
        form.cbSize = sizeof form;
        form.lpfnWndProc = WindowProc;
        form.hInstance = Instance();
        form.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // The program's icon; the system's in a program without it.
        form.hIcon = LoadIconW(Instance(), MAKEINTRESOURCEW(ProgramIconId));
        if (!form.hIcon)
            form.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        form.lpszClassName = FormClass;
        WNDCLASSEXW panel = form;
        panel.lpfnWndProc = PanelProc;
        panel.hIcon = nullptr;
        panel.hbrBackground = nullptr; // painted in the panel's colour
        panel.lpszClassName = PanelClass;
        return RegisterClassExW(&form) != 0 && RegisterClassExW(&panel) != 0;
    }();
    if (!registered)
        throw Exception("Cannot register the window classes: " + SystemErrorMessage(GetLastError()));

    PanelBrush = CreateSolidBrush(ColorFromTColor(PanelColor));
    URLBrush = CreateSolidBrush(ColorFromTColor(URLEditColor));
    ProxyBrush = CreateSolidBrush(ColorFromTColor(ProxyEditColor));

    // Sized once it knows the DPI of the screen it stands on.
    Handle = CreateWindowExW(FormExStyle, FormClass, L"Tavelk HTML DEMO", FormStyle, DesignedLeft, DesignedTop,
                             DesignedWidth, DesignedHeight, nullptr, nullptr, Instance(), this);
    if (!Handle)
        throw Exception("Cannot create the window: " + SystemErrorMessage(GetLastError()));
    CreateControls();
    ApplyDpi(WinDpi::OfWindow(Handle), nullptr);
    Keys = SetWindowsHookExW(WH_GETMESSAGE, KeyHook, nullptr, GetCurrentThreadId());

    // An error in the creation handler is reported, and the window is still
    // created and shown; the rest of the handler is skipped.
    Application::Guarded([this] { FormCreate(); });
    KeepOnScreen();
}

TForm1::~TForm1()
{
    if (Keys)
        UnhookWindowsHookEx(Keys);
    if (Handle && IsWindow(Handle)) {
        Closed = true; // going with its object, not closed by the user
        DestroyWindow(Handle);
    }
    if (OwnFont)
        DeleteObject(ControlFont);
    if (BigIcon)
        DestroyIcon(BigIcon);
    if (SmallIcon)
        DestroyIcon(SmallIcon);
    DeleteObject(PanelBrush);
    DeleteObject(URLBrush);
    DeleteObject(ProxyBrush);
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::CreateControls()
{
    // The panel takes part in the dialog manager's walk through the controls.
    Panel1 = CreateWindowExW(WS_EX_CONTROLPARENT, PanelClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                             Handle, reinterpret_cast<HMENU>(IdPanel1), Instance(), this);

    // Created in tab order: the dialog manager walks the controls in the
    // order they were made. LayOut places them.
    const auto make = [this](DWORD exStyle, const wchar_t* cls, const wchar_t* text, DWORD style, int id) {
        return CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, Panel1,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), Instance(), nullptr);
    };
    Label1 = make(0, L"Static", L"URL:", SS_LEFT | SS_NOPREFIX, IdLabel1);
    Label2 = make(0, L"Static", L"Proxy", SS_LEFT | SS_NOPREFIX, IdLabel2);
    URLEdit = make(WS_EX_CLIENTEDGE, L"Edit", L"http://info.cern.ch/", WS_TABSTOP | ES_AUTOHSCROLL, IdURLEdit);
    ProxyEdit = make(WS_EX_CLIENTEDGE, L"Edit", L"", WS_TABSTOP | ES_AUTOHSCROLL, IdProxyEdit);
    // BS_NOTIFY: a button that takes the focus says so, and becomes the
    // button Enter presses.
    GoButton = make(0, L"Button", L"&Go", WS_TABSTOP | BS_DEFPUSHBUTTON | BS_NOTIFY, IdGoButton);
    Button1 = make(0, L"Button", L"Display HTML code that was added to Exe",
                   WS_TABSTOP | WS_DISABLED | BS_PUSHBUTTON | BS_NOTIFY, IdButton1);
    Button2 = make(0, L"Button", L"Purge data from Exe", WS_TABSTOP | BS_PUSHBUTTON | BS_NOTIFY, IdButton2);
    LastFocus = URLEdit;
}

int TForm1::Scaled(int designed) const
{
    return WinDpi::Scale(designed, LayoutDpi);
}

// The font, the icons, the controls and the window's size at a DPI: the one
// of the screen the window stands on. Given the rectangle the system
// suggests when the window moves to a screen of another DPI, the window takes
// it (on a drag, it keeps the window under the mouse).
void TForm1::ApplyDpi(UINT dpi, const RECT* suggested)
{
    LayoutDpi = dpi;
    // The old font goes once no control uses it.
    const HFONT oldFont = OwnFont ? ControlFont : nullptr;
    ControlFont = CreateDialogFont(dpi);
    OwnFont = ControlFont != nullptr;
    if (!ControlFont)
        ControlFont = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    for (HWND control : {Label1, Label2, URLEdit, ProxyEdit, GoButton, Button1, Button2})
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(ControlFont), FALSE);
    if (oldFont)
        DeleteObject(oldFont);
    SetIcons();

    // The outer size as designed (or as suggested), but never a client area
    // smaller than the panel, so that no control is cut off by a thicker
    // frame.
    RECT outer = WindowRect(Handle);
    if (suggested)
        outer = *suggested;
    else
        outer = {outer.left, outer.top, outer.left + Scaled(DesignedWidth), outer.top + Scaled(DesignedHeight)};
    SetWindowPos(Handle, nullptr, outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    // The frame as the system draws it now, measured: it need not have
    // scaled as the rest did.
    RECT client{};
    GetClientRect(Handle, &client);
    const int wider = std::max<int>(0, Scaled(PanelWidth) - client.right);
    const int higher = std::max<int>(0, Scaled(PanelHeight) - client.bottom);
    if (wider || higher) {
        SetWindowPos(Handle, nullptr, 0, 0, outer.right - outer.left + wider, outer.bottom - outer.top + higher,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        GetClientRect(Handle, &client);
    }

    // The panel follows the client width (WM_SIZE, when the size changed).
    MoveWindow(Panel1, 0, 0, client.right, Scaled(PanelHeight), FALSE);
    LayOut();
    RedrawWindow(Handle, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// The controls where the form resource puts them, at the window's DPI.
void TForm1::LayOut()
{
    // RECT here is left, top, width, height, at 96 DPI.
    const auto place = [this](HWND control, RECT r) {
        SetWindowPos(control, nullptr, Scaled(r.left), Scaled(r.top), Scaled(r.right), Scaled(r.bottom),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    };
    // Labels size themselves to their caption, as the designer's did, but
    // never under the edit beside them.
    const auto label = [this](HWND control, RECT r) {
        const int fit = std::min<int>(std::max<int>(Scaled(r.right), TextWidth(control, ControlFont, WideText(control))),
                                      Scaled(EditLeft) - Scaled(r.left));
        SetWindowPos(control, nullptr, Scaled(r.left), Scaled(r.top), fit, Scaled(r.bottom), SWP_NOZORDER | SWP_NOACTIVATE);
    };
    label(Label1, {4, 3, 25, 13});
    label(Label2, {4, 24, 26, 13});
    place(URLEdit, {EditLeft, 3, 320, 21});
    place(ProxyEdit, {EditLeft, 24, 320, 21});
    place(GoButton, {366, 3, 21, 16});
    place(Button1, {EditLeft, 48, 212, 18});
    place(Button2, {250, 48, 104, 18});
}

// The window's icons at the sizes of its DPI: the small one of the title bar
// and the large one of Alt+Tab.
void TForm1::SetIcons()
{
    const auto load = [this](int width, int height) {
        return static_cast<HICON>(LoadImageW(Instance(), MAKEINTRESOURCEW(ProgramIconId), IMAGE_ICON,
                                             WinDpi::SystemMetric(width, LayoutDpi),
                                             WinDpi::SystemMetric(height, LayoutDpi), LR_DEFAULTCOLOR));
    };
    const HICON big = load(SM_CXICON, SM_CYICON);
    const HICON little = load(SM_CXSMICON, SM_CYSMICON);
    if (!big || !little) {
        // A program without the icon (a test's): the class's stays.
        if (big)
            DestroyIcon(big);
        if (little)
            DestroyIcon(little);
        return;
    }
    SendMessageW(Handle, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    SendMessageW(Handle, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(little));
    if (BigIcon)
        DestroyIcon(BigIcon);
    if (SmallIcon)
        DestroyIcon(SmallIcon);
    BigIcon = big;
    SmallIcon = little;
}

// A stored position whose title bar no screen shows any more (a screen
// unplugged, a smaller one in its place) would open the window where nobody
// can reach it: it opens on a screen instead, whole. The stored blocks stay
// as they are; the next commit stores where the window stands.
void TForm1::KeepOnScreen()
{
    TScreenLayout screens;
    EnumDisplayMonitors(nullptr, nullptr, AddScreen, reinterpret_cast<LPARAM>(&screens));
    const RECT outer = WindowRect(Handle);
    // The title bar with the frame above it: down to where the client area begins.
    POINT client{0, 0};
    ClientToScreen(Handle, &client);
    const TScreenPoint stored{outer.left, outer.top};
    const TScreenPoint place = PlaceWindowOnScreen(stored, outer.right - outer.left, outer.bottom - outer.top,
                                                   client.y - outer.top, screens);
    if (!(place == stored))
        SetWindowPos(Handle, nullptr, place.Left, place.Top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm1::Show()
{
    ShowWindow(Handle, SW_SHOW);
    UpdateWindow(Handle);
    SetForegroundWindow(Handle);
    SetFocus(URLEdit);
}

LRESULT CALLBACK TForm1::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        static_cast<TForm1*>(create->lpCreateParams)->Handle = window;
    }
    auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!form)
        return DefWindowProcW(window, message, wParam, lParam);
    return form->HandleMessage(message, wParam, lParam);
}

// The panel paints itself in its colour with a raised edge, and hands what
// its controls tell their parent on to the form.
LRESULT CALLBACK TForm1::PanelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        return SendMessageW(GetParent(window), message, wParam, lParam);
    case WM_ERASEBKGND: {
        RECT r{};
        GetClientRect(window, &r);
        HBRUSH brush = CreateSolidBrush(ColorFromTColor(PanelColor));
        FillRect(reinterpret_cast<HDC>(wParam), &r, brush);
        DeleteObject(brush);
        return 1;
    }
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        RECT r{};
        GetClientRect(window, &r);
        DrawEdge(dc, &r, BDR_RAISEDINNER, BF_RECT);
        EndPaint(window, &paint);
        return 0;
    }
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

LRESULT TForm1::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        const HWND control = reinterpret_cast<HWND>(lParam);
        if (HIWORD(wParam) == BN_CLICKED && (id == IdGoButton || id == IdButton1 || id == IdButton2))
            PostMessageW(Handle, CommandMessage, static_cast<WPARAM>(id), 0);
        else if (HIWORD(wParam) == BN_SETFOCUS)
            MarkDefaultButton(control);
        else if (HIWORD(wParam) == EN_SETFOCUS)
            MarkDefaultButton(GoButton);
        return 0;
    }
    case CommandMessage:
        RunCommand(static_cast<int>(wParam));
        return 0;
    case DM_GETDEFID:
        return MAKELRESULT(IdGoButton, DC_HASDEFID);
    case WM_NEXTDLGCTL: {
        // The dialog manager's step to the next or previous control.
        HWND next = LOWORD(lParam) ? reinterpret_cast<HWND>(wParam)
                                   : GetNextDlgTabItem(Handle, GetFocus(), wParam != 0);
        if (next) {
            SetFocus(next);
            if (next == URLEdit || next == ProxyEdit)
                SendMessageW(next, EM_SETSEL, 0, -1);
        }
        return 0;
    }
    case WM_CTLCOLOREDIT: {
        const HWND control = reinterpret_cast<HWND>(lParam);
        const HDC dc = reinterpret_cast<HDC>(wParam);
        if (control == URLEdit || control == ProxyEdit) {
            const bool url = control == URLEdit;
            SetBkColor(dc, ColorFromTColor(url ? URLEditColor : ProxyEditColor));
            return reinterpret_cast<LRESULT>(url ? URLBrush : ProxyBrush);
        }
        break;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
        // Labels and the corners around the buttons show the panel through.
        SetBkColor(reinterpret_cast<HDC>(wParam), ColorFromTColor(PanelColor));
        return reinterpret_cast<LRESULT>(PanelBrush);
    }
    case WM_SIZE:
        // The panel is aligned to the top edge: it follows the client width.
        if (Panel1)
            MoveWindow(Panel1, 0, 0, LOWORD(lParam), Scaled(PanelHeight), TRUE);
        return 0;
    case WM_DPICHANGED:
        // Moved to a screen of another DPI, or the screen's scale changed.
        ApplyDpi(HIWORD(wParam), reinterpret_cast<const RECT*>(lParam));
        return 0;
    case WM_ACTIVATE:
        // The focus leaves with the window and comes back to where it was.
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus && IsChild(Handle, focus))
                LastFocus = focus;
        } else if (LastFocus && IsWindow(LastFocus) && IsWindowEnabled(LastFocus)) {
            SetFocus(LastFocus);
        } else {
            SetFocus(URLEdit);
        }
        return 0;
    case WM_CLOSE:
        // Closing the window during a Fetch ends the program with its file as
        // it was.
        Application::Guarded([this] { FormClose(); });
        DestroyWindow(Handle);
        return 0;
    case WM_DESTROY:
        // The main window closed by the user ends the program, as the last
        // window closing ends Qt's loop.
        if (!Closed) {
            Closed = true;
            Application::Terminate();
        }
        return 0;
    default:
        break;
    }
    return DefWindowProcW(Handle, message, wParam, lParam);
}

void TForm1::RunCommand(int id)
{
    Application::Guarded([this, id] {
        switch (id) {
        case IdGoButton:
            GoButtonClick();
            break;
        case IdButton1:
            Button1Click();
            break;
        case IdButton2:
            Button2Click();
            break;
        default:
            break;
        }
    });
}

// Sees every message any loop of the thread takes from the queue. A key that
// navigates the window is handled here and the message emptied, so that the
// loop that took it does nothing more with it.
LRESULT CALLBACK TForm1::KeyHook(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HC_ACTION && wParam == PM_REMOVE && Form1) {
        MSG& msg = *reinterpret_cast<MSG*>(lParam);
        if (Form1->TakeKey(msg)) {
            msg.message = WM_NULL;
            msg.wParam = 0;
            msg.lParam = 0;
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

bool TForm1::TakeKey(MSG& msg)
{
    if (!Handle || (msg.hwnd != Handle && !IsChild(Handle, msg.hwnd)))
        return false;
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN) {
        PressDefaultButton();
        return true;
    }
    // Ctrl+A selects the whole text of an edit, as in the system's newer
    // edit controls and in the Linux program.
    if (msg.message == WM_KEYDOWN && msg.wParam == 'A' && (GetKeyState(VK_CONTROL) & 0x8000) &&
        !(GetKeyState(VK_MENU) & 0x8000) && (msg.hwnd == URLEdit || msg.hwnd == ProxyEdit)) {
        SendMessageW(msg.hwnd, EM_SETSEL, 0, -1);
        return true;
    }
    // Tab and Shift+Tab step through the controls; Alt with a letter presses
    // the control whose caption marks it ("&Go").
    if ((msg.message == WM_KEYDOWN && msg.wParam == VK_TAB) || msg.message == WM_SYSCHAR) {
        const bool taken = IsDialogMessageW(Handle, &msg) != FALSE;
        // The dialog manager moves the default frame as if this were a
        // dialog whose buttons are its own children; ours sit on the panel.
        HWND focus = GetFocus();
        MarkDefaultButton(focus == Button1 || focus == Button2 ? focus : GoButton);
        return taken;
    }
    return false;
}

// Enter presses the focused button; anywhere else it presses Go.
void TForm1::PressDefaultButton()
{
    HWND focus = GetFocus();
    HWND button = focus == GoButton || focus == Button1 || focus == Button2 ? focus : GoButton;
    if (IsWindowEnabled(button))
        PostMessageW(Handle, CommandMessage, static_cast<WPARAM>(GetDlgCtrlID(button)), 0);
}

// The default button wears the thick frame: the focused button, else Go.
void TForm1::MarkDefaultButton(HWND button)
{
    for (HWND each : {GoButton, Button1, Button2}) {
        const LONG_PTR style = each == button ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
        SendMessageW(each, BM_SETSTYLE, static_cast<WPARAM>(style | BS_NOTIFY), TRUE);
    }
}

void TForm1::SetEnabled(HWND control, bool enabled)
{
    // A control that loses its enabled state while it has the focus would
    // leave the window without one; the next control takes it.
    if (!enabled && GetFocus() == control) {
        HWND next = GetNextDlgTabItem(Handle, control, FALSE);
        SetFocus(next && next != control ? next : Handle);
    }
    EnableWindow(control, enabled ? TRUE : FALSE);
}

std::string TForm1::Caption() const
{
    return WindowText(Handle);
}

void TForm1::SetCaption(const std::string& text)
{
    SetWindowTextW(Handle, WideFromUtf8(text).c_str());
}

std::string TForm1::URLText() const
{
    return WindowText(URLEdit);
}

std::string TForm1::ProxyText() const
{
    return WindowText(ProxyEdit);
}

void TForm1::SetGoEnabled(bool enabled)
{
    SetEnabled(GoButton, enabled);
}

void TForm1::SetDisplayEnabled(bool enabled)
{
    SetEnabled(Button1, enabled);
}

void TForm1::SetPurgeEnabled(bool enabled)
{
    SetEnabled(Button2, enabled);
}

bool TForm1::GoHasFocus() const
{
    return GetFocus() == GoButton;
}

void TForm1::FocusGo()
{
    SetFocus(GoButton);
}

int TForm1::Left() const
{
    return WindowRect(Handle).left;
}

int TForm1::Top() const
{
    return WindowRect(Handle).top;
}

void TForm1::SetLeft(int value)
{
    SetWindowPos(Handle, nullptr, value, Top(), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm1::SetTop(int value)
{
    SetWindowPos(Handle, nullptr, Left(), value, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm1::ShowMessage(const std::string& text)
{
    ::ShowMessage(text, Handle);
}
