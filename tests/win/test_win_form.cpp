// The main window of Win32 controls, under wine without a display (the null
// graphics driver creates and lays out windows and paints into memory): its
// controls as designed, their colours and font, tab order and the default
// button through the dialog keys, what the creation handler makes of the
// stored blocks, the boxes of Display and of errors, and the Fetch command
// against a server of the test's own on loopback, in the window's nested
// wait: progress in the caption, Purge refused meanwhile, a closed window
// that ends it and stores nothing.
//
// A commit is always made to fail once its image is complete (a directory
// stands where the temporary copy would go), so that no copy of the test
// program is ever started; the image it would have written is SelfImage.
#include "Application.h"
#include "Dialogs.h"
#include "SelfImage.h"
#include "ProgramFile.h"
#include "TForm1.h"
#include "support/TLoopbackServer.h"
#include "support/SocketTestHelpers.h"
#include "TWSocket.h"
#include "WinControls.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using TBlocks = std::vector<std::pair<std::string, std::string>>;

// An image as the program's file would hold it: some executable bytes, then
// the blocks in order.
std::string ImageWith(const TBlocks& blocks)
{
    std::string image("MZ stand-in executable\0\x01\x02", 25);
    for (const auto& [name, payload] : blocks)
        AppendBlock(name, payload, image);
    return image;
}

bool IsDefaultButton(HWND button)
{
    return (GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
}

void PressKey(HWND focus, WPARAM key)
{
    PostMessageW(focus, WM_KEYDOWN, key, 1);
    PostMessageW(focus, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
    Application::ProcessMessages();
}

// Shift held as far as the thread's key state tells (what the dialog keys
// read), for Shift+Tab.
void HoldShift(bool down)
{
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_SHIFT] = down ? 0x80 : 0;
    SetKeyboardState(keys);
}

// What a modal box of this thread showed before it was answered.
struct TShownBox {
    std::string Kind; // "MessageBox" or "MessageView"
    std::string Title;
    std::string Text;
    bool StopIcon = false;
    bool AnyIcon = false;
    int ButtonCount = 0;
    bool ReadOnly = false;
    int FirstVisibleLine = -1; // of the scrolling view
    RECT Geometry{};
};

// Answers every box that opens on this thread while it lives (a timer that
// fires inside the box's own modal loop) and records what each one showed.
class TBoxAnswerer {
public:
    TBoxAnswerer()
    {
        Current = this;
        Timer = SetTimer(nullptr, 0, 10, Tick);
    }
    ~TBoxAnswerer()
    {
        KillTimer(nullptr, Timer);
        Current = nullptr;
    }
    TBoxAnswerer(const TBoxAnswerer&) = delete;
    TBoxAnswerer& operator=(const TBoxAnswerer&) = delete;

    std::vector<TShownBox> Shown;

private:
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD)
    {
        if (Current)
            Current->Answer();
    }

    static BOOL CALLBACK FindBox(HWND window, LPARAM found)
    {
        if (ClassOf(window) == "#32770" && IsWindowVisible(window)) {
            *reinterpret_cast<HWND*>(found) = window;
            return FALSE;
        }
        return TRUE;
    }

    static BOOL CALLBACK Look(HWND child, LPARAM into)
    {
        auto& shown = *reinterpret_cast<TShownBox*>(into);
        const std::string cls = ClassOf(child);
        const LONG style = GetWindowLongW(child, GWL_STYLE);
        if (cls == "Button" && IsWindowVisible(child)) {
            ++shown.ButtonCount;
        } else if (cls == "Static" && (style & SS_TYPEMASK) == SS_ICON) {
            const auto icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
            if (icon && IsWindowVisible(child)) {
                shown.AnyIcon = true;
                shown.StopIcon = shown.StopIcon || icon == LoadIconW(nullptr, IDI_HAND);
            }
        } else if (cls == "Static" && shown.Kind == "MessageBox" && GetDlgCtrlID(child) == 0xFFFF) {
            shown.Text = TextOf(child);
        } else if (cls == "Edit" && GetDlgCtrlID(child) == MessageViewText) {
            shown.Kind = "MessageView";
            shown.Text = TextOf(child);
            shown.ReadOnly = (style & ES_READONLY) != 0;
            shown.FirstVisibleLine = static_cast<int>(SendMessageW(child, EM_GETFIRSTVISIBLELINE, 0, 0));
        }
        return TRUE;
    }

    void Answer()
    {
        HWND box = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), FindBox, reinterpret_cast<LPARAM>(&box));
        if (!box || box == Answered)
            return;
        Answered = box;
        TShownBox shown;
        shown.Kind = "MessageBox";
        shown.Title = TextOf(box);
        GetWindowRect(box, &shown.Geometry);
        EnumChildWindows(box, Look, reinterpret_cast<LPARAM>(&shown));
        Shown.push_back(shown);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    }

    static inline TBoxAnswerer* Current = nullptr;
    UINT_PTR Timer = 0;
    HWND Answered = nullptr;
};

// A directory where a commit would write the temporary copy: the commit
// fails with "Cannot create file temp0a0.exe" once its image is complete.
class TCommitBlocker {
public:
    TCommitBlocker() : Path(WideFromUtf8(System::ProgramDir() + "temp0a0.exe"))
    {
        Made = CreateDirectoryW(Path.c_str(), nullptr) != FALSE;
    }
    ~TCommitBlocker()
    {
        if (Made)
            RemoveDirectoryW(Path.c_str());
    }
    TCommitBlocker(const TCommitBlocker&) = delete;
    TCommitBlocker& operator=(const TCommitBlocker&) = delete;
    bool Made = false;
    bool StillThere() const
    {
        const DWORD a = GetFileAttributesW(Path.c_str());
        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
    }

private:
    std::wstring Path;
};

// The message of such a commit; the system's reason may follow it.
const std::string CommitBlockedMessage = "Cannot create file temp0a0.exe";

bool IsCommitBlocked(const std::string& message)
{
    return message.rfind(CommitBlockedMessage, 0) == 0;
}

// Calls a function every few milliseconds in whatever loop runs, the Fetch's
// nested wait included.
class TTicker {
public:
    explicit TTicker(std::function<void()> action) : Action(std::move(action))
    {
        Current = this;
        Timer = SetTimer(nullptr, 0, 5, Tick);
    }
    ~TTicker()
    {
        KillTimer(nullptr, Timer);
        Current = nullptr;
    }
    TTicker(const TTicker&) = delete;
    TTicker& operator=(const TTicker&) = delete;

private:
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD)
    {
        if (Current)
            Current->Action();
    }
    static inline TTicker* Current = nullptr;
    std::function<void()> Action;
    UINT_PTR Timer = 0;
};

// The request header as the server sees it, up to its empty line.
std::string ReadRequestHeader(SOCKET s)
{
    std::string header;
    char c;
    while (header.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1)
        header.push_back(c);
    return header;
}

// Waits (bounded) until the flag is set, for a server that holds back the
// rest of a document.
void WaitFor(const std::atomic<bool>& flag, int limitMs = 10000)
{
    for (int waited = 0; !flag && waited < limitMs; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace

class Form1Window : public ::testing::Test {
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
    }

    // Clicks a button as the mouse does (its notification to the window),
    // then lets the window run the command.
    static void Click(HWND button)
    {
        SendMessageW(button, BM_CLICK, 0, 0);
        Application::ProcessMessages();
    }

    std::vector<std::string> Messages;
};

struct TControlCase {
    const char* Name;
    HWND TForm1::*Control;
    int Id;
    const char* Class;
    RECT Designed; // left, top, width, height
    const char* Text;
    bool TabStop;
};

TEST_F(Form1Window, ControlsAsDesigned)
{
    const TControlCase cases[] = {
        {"Label1", &TForm1::Label1, IdLabel1, "Static", {4, 3, 25, 13}, "URL:", false},
        {"Label2", &TForm1::Label2, IdLabel2, "Static", {4, 24, 26, 13}, "Proxy", false},
        {"URLEdit", &TForm1::URLEdit, IdURLEdit, "Edit", {33, 3, 320, 21}, "http://info.cern.ch/", true},
        {"ProxyEdit", &TForm1::ProxyEdit, IdProxyEdit, "Edit", {33, 24, 320, 21}, "", true},
        {"GoButton", &TForm1::GoButton, IdGoButton, "Button", {366, 3, 21, 16}, "&Go", true},
        {"Button1", &TForm1::Button1, IdButton1, "Button", {33, 48, 212, 18}, "Display HTML code that was added to Exe", true},
        {"Button2", &TForm1::Button2, IdButton2, "Button", {250, 48, 104, 18}, "Purge data from Exe", true},
    };
    SelfImage = ImageWith({});
    TForm1 form;
    for (const TControlCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const HWND control = form.*c.Control;
        ASSERT_TRUE(IsWindow(control));
        EXPECT_EQ(GetParent(control), form.Panel1);
        EXPECT_EQ(GetDlgItem(form.Panel1, c.Id), control);
        EXPECT_EQ(ClassOf(control), c.Class);
        EXPECT_EQ(TextOf(control), c.Text);
        EXPECT_EQ((GetWindowLongW(control, GWL_STYLE) & WS_TABSTOP) != 0, c.TabStop);
        const RECT r = RectInParent(control);
        EXPECT_EQ(r.left, c.Designed.left);
        EXPECT_EQ(r.top, c.Designed.top);
        EXPECT_EQ(r.bottom - r.top, c.Designed.bottom);
        if (std::string(c.Class) == "Static") {
            // A label may grow to its caption, but never under the edit beside it.
            EXPECT_GE(r.right - r.left, c.Designed.right);
            EXPECT_LE(r.right, RectInParent(form.URLEdit).left);
        } else {
            EXPECT_EQ(r.right - r.left, c.Designed.right);
        }
    }
}

TEST_F(Form1Window, WindowAsDesigned)
{
    SelfImage = ImageWith({});
    TForm1 form;
    EXPECT_EQ(Form1, &form);
    EXPECT_EQ(ClassOf(form.Handle), "TForm1");
    EXPECT_EQ(TextOf(form.Handle), "Tavelk HTML DEMO");
    EXPECT_EQ(ClassOf(form.Panel1), "TPanel");
    EXPECT_EQ(GetParent(form.Panel1), form.Handle);
    EXPECT_EQ(GetDlgCtrlID(form.Panel1), IdPanel1);
    EXPECT_NE(GetWindowLongW(form.Panel1, GWL_EXSTYLE) & WS_EX_CONTROLPARENT, 0) << "the dialog keys reach into the panel";
    form.Show();
    Application::ProcessMessages();

    RECT outer{};
    GetWindowRect(form.Handle, &outer);
    EXPECT_EQ(outer.left, 323);
    EXPECT_EQ(outer.top, 127);
    EXPECT_EQ(outer.right - outer.left, 404);
    EXPECT_EQ(outer.bottom - outer.top, 98);
    // The panel fills the client area's top, across its whole width, and the
    // client area holds the whole panel.
    RECT client{};
    GetClientRect(form.Handle, &client);
    const RECT panel = RectInParent(form.Panel1);
    EXPECT_EQ(panel.left, 0);
    EXPECT_EQ(panel.top, 0);
    EXPECT_EQ(panel.right, client.right);
    EXPECT_EQ(panel.bottom, 71);
    EXPECT_GE(client.right, 396);
    EXPECT_GE(client.bottom, 71);

    EXPECT_FALSE(IsWindowEnabled(form.Button1));
    EXPECT_TRUE(IsWindowEnabled(form.Button2));
    EXPECT_TRUE(IsWindowEnabled(form.GoButton));
    EXPECT_TRUE(IsDefaultButton(form.GoButton));
    EXPECT_FALSE(IsDefaultButton(form.Button1) || IsDefaultButton(form.Button2));
    EXPECT_EQ(SendMessageW(form.Handle, DM_GETDEFID, 0, 0), MAKELRESULT(IdGoButton, DC_HASDEFID));
    EXPECT_EQ(GetFocus(), form.URLEdit);

    // A wider window keeps the panel across its whole client width.
    SetWindowPos(form.Handle, nullptr, 0, 0, 600, 120, SWP_NOMOVE | SWP_NOZORDER);
    GetClientRect(form.Handle, &client);
    EXPECT_EQ(RectInParent(form.Panel1).right, client.right);
}

// Colours as the controls are given them when they paint: the panel's
// background, and each edit's through WM_CTLCOLOREDIT, which the edit sends
// to its parent, the panel.
TEST_F(Form1Window, Colours)
{
    SelfImage = ImageWith({});
    TForm1 form;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 400, 80);
    const HGDIOBJ old = SelectObject(dc, bitmap);
    SendMessageW(form.Panel1, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    EXPECT_EQ(GetPixel(dc, 375, 40), RGB(170, 172, 191));

    struct TEditCase {
        HWND Edit;
        COLORREF Colour;
    };
    for (const TEditCase& c : {TEditCase{form.URLEdit, RGB(210, 194, 189)}, TEditCase{form.ProxyEdit, RGB(155, 193, 151)}}) {
        SetBkColor(dc, RGB(1, 2, 3));
        const auto brush = reinterpret_cast<HBRUSH>(
            SendMessageW(form.Panel1, WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(c.Edit)));
        ASSERT_NE(brush, nullptr);
        LOGBRUSH info{};
        GetObjectW(brush, sizeof info, &info);
        EXPECT_EQ(info.lbColor, c.Colour);
        EXPECT_EQ(GetBkColor(dc), c.Colour) << "the text's background too";
    }
    // Labels show the panel through.
    const auto labelBrush = reinterpret_cast<HBRUSH>(
        SendMessageW(form.Panel1, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(form.Label1)));
    LOGBRUSH info{};
    GetObjectW(labelBrush, sizeof info, &info);
    EXPECT_EQ(info.lbColor, RGB(170, 172, 191));

    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
}

// The dialog font at the designed height, and every caption whole in its
// control in it.
TEST_F(Form1Window, CaptionsFitTheirControls)
{
    SelfImage = ImageWith({});
    TForm1 form;
    LOGFONTW font{};
    ASSERT_NE(GetObjectW(form.Font(), sizeof font, &font), 0);
    EXPECT_EQ(font.lfHeight, -11);
    EXPECT_EQ(Utf8FromWide(font.lfFaceName), "MS Shell Dlg");
    HDC dc = GetDC(form.Handle);
    const HGDIOBJ old = SelectObject(dc, form.Font());
    for (HWND control : {form.Label1, form.Label2, form.GoButton, form.Button1, form.Button2}) {
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), form.Font());
        std::wstring caption = WideFromUtf8(TextOf(control));
        if (ClassOf(control) == "Button")
            std::erase(caption, L'&');
        SIZE size{};
        GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &size);
        RECT r{};
        GetClientRect(control, &r);
        const int room = ClassOf(control) == "Button" ? r.right - 2 : r.right; // a button's edge takes a pixel a side
        EXPECT_LE(size.cx, room) << TextOf(control);
        EXPECT_LE(size.cy, r.bottom) << TextOf(control);
    }
    SelectObject(dc, old);
    ReleaseDC(form.Handle, dc);
}

// Tab and Shift+Tab walk URL, proxy, Go, Display, Purge and round again; the
// focused button wears the default frame, and Go again once an edit has the
// focus.
TEST_F(Form1Window, TabOrder)
{
    SelfImage = ImageWith({{"HTMLData", "x"}}); // Button1 enabled, so it takes focus too
    TForm1 form;
    form.Show();
    Application::ProcessMessages();
    ASSERT_EQ(GetFocus(), form.URLEdit);
    const std::vector<HWND> forward{form.ProxyEdit, form.GoButton, form.Button1, form.Button2, form.URLEdit};
    for (HWND next : forward) {
        PressKey(GetFocus(), VK_TAB);
        ASSERT_EQ(GetFocus(), next) << TextOf(next);
        if (next == form.Button1 || next == form.Button2) {
            EXPECT_TRUE(IsDefaultButton(next));
            EXPECT_FALSE(IsDefaultButton(form.GoButton));
        } else {
            EXPECT_TRUE(IsDefaultButton(form.GoButton));
        }
    }
    HoldShift(true);
    const std::vector<HWND> backward{form.Button2, form.Button1, form.GoButton, form.ProxyEdit, form.URLEdit};
    for (HWND previous : backward) {
        PressKey(GetFocus(), VK_TAB);
        EXPECT_EQ(GetFocus(), previous) << TextOf(previous);
    }
    HoldShift(false);
}

// Enter in either edit presses Go; a focused button takes Enter itself; Alt+G
// presses Go from anywhere.
TEST_F(Form1Window, EnterPressesTheDefaultButton)
{
    SelfImage = ImageWith({{"HTMLData", "doc"}});
    TForm1 form;
    form.Show();
    Application::ProcessMessages();
    // Go runs a Fetch; an empty URL makes it fail at once, without any
    // network, with one error each time.
    SetWindowTextW(form.URLEdit, L"");
    SetFocus(form.URLEdit);
    PressKey(form.URLEdit, VK_RETURN);
    EXPECT_EQ(Messages.size(), 1u) << "Enter in the URL edit ran Go";
    SetFocus(form.ProxyEdit);
    PressKey(form.ProxyEdit, VK_RETURN);
    EXPECT_EQ(Messages.size(), 2u) << "Enter in the proxy edit ran Go";
    PostMessageW(form.ProxyEdit, WM_SYSCHAR, 'g', static_cast<LPARAM>(0x20000001));
    Application::ProcessMessages();
    EXPECT_EQ(Messages.size(), 3u) << "Alt+G ran Go";

    SelfImage = ImageWith({{"HTMLData", "doc"}});
    TBoxAnswerer answerer;
    SetFocus(form.Button1);
    PressKey(form.Button1, VK_RETURN);
    EXPECT_EQ(Messages.size(), 3u) << "Go stayed still";
    ASSERT_EQ(answerer.Shown.size(), 1u);
    EXPECT_EQ(answerer.Shown[0].Text, "doc");
}

struct TStoredCase {
    const char* Name;
    TBlocks Blocks;
    const char* Caption;
    bool DisplayEnabled;
    POINT Position;
};

TEST_F(Form1Window, StoredBlocks)
{
    const TStoredCase cases[] = {
        {"no blocks", {}, "Tavelk HTML DEMO", false, {323, 127}},
        {"document and position",
         {{"HTMLData", std::string(1234, 'h')}, {"Left", "57"}, {"Top", "33"}},
         "Tavelk HTML DEMO ->1234 Bytes Added To Exe",
         true,
         {57, 33}},
        {"document with zero bytes", {{"HTMLData", std::string("a\0b", 3)}}, "Tavelk HTML DEMO ->3 Bytes Added To Exe", true, {323, 127}},
        {"empty document", {{"HTMLData", ""}, {"Left", "10"}, {"Top", "20"}}, "Tavelk HTML DEMO", false, {10, 20}},
        {"left -4 only", {{"Left", "-4"}}, "Tavelk HTML DEMO", false, {-4, 127}},
        // Its title bar above the screen: it comes back at the screen's top edge.
        {"top only", {{"Top", "-30"}}, "Tavelk HTML DEMO", false, {323, 0}},
    };
    for (const TStoredCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SelfImage = ImageWith(c.Blocks);
        TForm1 form;
        EXPECT_TRUE(Messages.empty());
        EXPECT_TRUE(SelfImage.empty());
        EXPECT_EQ(TextOf(form.Handle), c.Caption);
        EXPECT_EQ(IsWindowEnabled(form.Button1) != FALSE, c.DisplayEnabled);
        form.Show();
        Application::ProcessMessages();
        RECT outer{};
        GetWindowRect(form.Handle, &outer);
        EXPECT_EQ(outer.left, c.Position.x);
        EXPECT_EQ(outer.top, c.Position.y);
        EXPECT_EQ(form.Left(), c.Position.x);
        EXPECT_EQ(form.Top(), c.Position.y);
    }
}

// A position that is no integer: the error is reported, the rest of the
// creation handler is skipped and the window still opens.
TEST_F(Form1Window, PositionThatIsNoInteger)
{
    SelfImage = ImageWith({{"HTMLData", "doc"}, {"Left", "40"}, {"Top", "x"}});
    TForm1 form;
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0], "'x' is not a valid integer value");
    EXPECT_EQ(TextOf(form.Handle), "Tavelk HTML DEMO ->3 Bytes Added To Exe");
    EXPECT_TRUE(IsWindowEnabled(form.Button1));
    EXPECT_FALSE(SelfImage.empty());
    EXPECT_EQ(form.Left(), 40);
    EXPECT_EQ(form.Top(), 127);
}

// Display shows the stored document as it stands in the plain box, a long
// or wide one whole in the scrolling view (a NUL byte as the sign for it),
// and leaves the image unloaded.
TEST_F(Form1Window, Display)
{
    std::string lines;
    for (int i = 0; i < 5000; ++i)
        lines += "<p>line " + std::to_string(i) + " of a long document</p>\n";
    struct TDisplayCase {
        const char* Name;
        std::string Document;
        const char* Kind;
        std::string Shown; // the text as the box holds it
    };
    const std::string crlf = "<html><b>Hello</b>\r\n<i>world</i></html>";
    std::string linesShown;
    for (const char c : lines) {
        if (c == '\n')
            linesShown += '\r';
        linesShown += c;
    }
    const TDisplayCase cases[] = {
        {"short", crlf, "MessageBox", crlf},
        {"many lines", lines, "MessageView", linesShown},
        {"one wide line", std::string(20000, 'w'), "MessageView", std::string(20000, 'w')},
        {"letters beyond ASCII", "gr\xC3\xBC\xC3\x9F" "e", "MessageBox", "gr\xC3\xBC\xC3\x9F" "e"},
        // The system's boxes end a text at its first NUL; the rest of the
        // document must still be shown, so a NUL shows as the sign for it.
        {"a NUL byte", std::string("<b>a\0b</b>", 10), "MessageBox", "<b>a\xE2\x90\x80" "b</b>"},
        {"a NUL in a long one", std::string(20000, 'w') + std::string("\0z", 2), "MessageView",
         std::string(20000, 'w') + "\xE2\x90\x80" "z"},
    };
    SelfImage = ImageWith({{"HTMLData", "doc"}});
    TForm1 form;
    form.Show();
    Application::ProcessMessages();
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    for (const TDisplayCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SelfImage = ImageWith({{"HTMLData", c.Document}, {"Left", "1"}});
        TBoxAnswerer answerer;
        Click(form.Button1);
        ASSERT_EQ(answerer.Shown.size(), 1u);
        const TShownBox& box = answerer.Shown[0];
        EXPECT_EQ(box.Kind, c.Kind);
        EXPECT_TRUE(box.Text == c.Shown) << box.Text.size() << " bytes shown";
        EXPECT_FALSE(box.AnyIcon);
        EXPECT_EQ(box.ButtonCount, 1);
        EXPECT_EQ(box.Title, "test_win_form");
        EXPECT_LE(box.Geometry.right - box.Geometry.left, work.right - work.left);
        EXPECT_LE(box.Geometry.bottom - box.Geometry.top, work.bottom - work.top);
        if (box.Kind == "MessageView") {
            EXPECT_TRUE(box.ReadOnly);
            EXPECT_EQ(box.FirstVisibleLine, 0) << "the view opens at the document's start";
        }
        EXPECT_TRUE(SelfImage.empty());
        EXPECT_TRUE(Messages.empty());
    }
}

// An exception that escapes a command reaches the error box (stop icon, OK)
// with its message, and the window carries on. Here Purge cannot write the
// temporary copy.
TEST_F(Form1Window, FailingCommandIsReported)
{
    TCommitBlocker blocker;
    ASSERT_TRUE(blocker.Made);
    Application::SetExceptionHandler(ShowException);
    SelfImage = ImageWith({});
    TForm1 form;
    form.Show();
    Application::ProcessMessages();
    TBoxAnswerer answerer;
    Click(form.Button2);
    ASSERT_EQ(answerer.Shown.size(), 1u);
    const TShownBox& box = answerer.Shown[0];
    EXPECT_EQ(box.Kind, "MessageBox");
    EXPECT_TRUE(IsCommitBlocked(box.Text)) << box.Text;
    EXPECT_TRUE(box.StopIcon);
    EXPECT_EQ(box.ButtonCount, 1);
    EXPECT_FALSE(Application::Terminated());
    EXPECT_TRUE(IsWindowVisible(form.Handle));
    EXPECT_TRUE(blocker.StillThere());
}

// What a Fetch leaves, by the server's answer: a document is stored with the
// window's position (the commit then fails on the blocker), an error status
// shows its reason and stores nothing, an empty document does nothing.
TEST_F(Form1Window, FetchOutcomes)
{
    struct TFetchCase {
        const char* Name;
        std::string Response;
        std::string Message; // empty: none; CommitBlockedMessage: the commit's
        std::string Stored; // the document stored, if any
    };
    const TFetchCase cases[] = {
        {"document", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>stored</html>", CommitBlockedMessage,
         "<html>stored</html>"},
        {"not found", "HTTP/1.0 404 Not Found\r\n\r\ngone", "Not Found", ""},
        {"empty document", "HTTP/1.0 200 OK\r\n\r\n", "", ""},
    };
    TCommitBlocker blocker;
    ASSERT_TRUE(blocker.Made);
    for (const TFetchCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Messages.clear();
        SelfImage = ImageWith({});
        TForm1 form;
        form.Show();
        SetWindowPos(form.Handle, nullptr, 61, 43, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        std::string request;
        TLoopbackServer server("127.0.0.1", [&](SOCKET s) {
            request = ReadRequestHeader(s);
            WriteAll(s, c.Response);
        });
        ASSERT_TRUE(server.Listening());
        SetWindowTextW(form.URLEdit, WideFromUtf8("http://127.0.0.1:" + server.Port() + "/doc").c_str());
        bool started = false;
        TTicker watch([&] { started = started || form.Fetching(); });
        Click(form.GoButton);
        // A fetch over loopback may be over before the ticker's first tick:
        // the server's accept shows that it ran too.
        ASSERT_TRUE(RunUntil([&] { return (started || server.Accepted()) && !form.Fetching(); }, 10000));
        EXPECT_EQ(request.rfind("GET /doc HTTP/1.0\r\n", 0), 0u) << request;
        if (c.Message.empty()) {
            EXPECT_TRUE(Messages.empty());
        } else if (c.Message == CommitBlockedMessage) {
            ASSERT_EQ(Messages.size(), 1u);
            EXPECT_TRUE(IsCommitBlocked(Messages[0])) << Messages[0];
        } else {
            EXPECT_EQ(Messages, std::vector<std::string>{c.Message});
        }
        if (c.Stored.empty()) {
            EXPECT_TRUE(SelfImage.empty());
        } else {
            EXPECT_EQ(ReadBlock("HTMLData"), c.Stored);
            EXPECT_EQ(ReadBlock("Left"), "61");
            EXPECT_EQ(ReadBlock("Top"), "43");
        }
        EXPECT_EQ(TextOf(form.Handle), "Tavelk HTML DEMO");
        EXPECT_TRUE(IsWindowEnabled(form.GoButton));
        EXPECT_TRUE(IsWindowEnabled(form.Button2));
        EXPECT_FALSE(Application::Terminated());
    }
    EXPECT_TRUE(blocker.StillThere());
}

// While the document arrives the window stays live: the caption tells the
// bytes received, Go and Purge are disabled, Tab still moves the focus, and
// a Purge that comes anyway (a click already in the queue) does nothing;
// afterwards all is as before Go, and the document is stored.
TEST_F(Form1Window, WindowDuringAFetch)
{
    TCommitBlocker blocker;
    ASSERT_TRUE(blocker.Made);
    SelfImage = ImageWith({});
    TForm1 form;
    form.Show();
    std::atomic<bool> release = false;
    const std::string first(3000, 'a');
    const std::string rest(2000, 'b');
    TLoopbackServer server("127.0.0.1", [&](SOCKET s) {
        ReadRequestHeader(s);
        WriteAll(s, "HTTP/1.0 200 OK\r\n\r\n" + first);
        WaitFor(release);
        WriteAll(s, rest);
    });
    ASSERT_TRUE(server.Listening());
    SetWindowTextW(form.URLEdit, WideFromUtf8("http://127.0.0.1:" + server.Port() + "/").c_str());

    struct TSample {
        bool Go;
        bool Purge;
        std::string Caption;
    };
    std::vector<TSample> during;
    bool started = false;
    HWND focusBeforeTab = nullptr;
    HWND focusAfterTab = nullptr;
    TTicker watch([&] {
        if (!form.Fetching())
            return;
        started = true;
        if (release)
            return;
        const std::string caption = TextOf(form.Handle);
        during.push_back({IsWindowEnabled(form.GoButton) != FALSE, IsWindowEnabled(form.Button2) != FALSE, caption});
        if (caption.find("bytes received") == std::string::npos)
            return;
        // The keys that walk the window reach it inside the Fetch's wait.
        if (!focusBeforeTab) {
            focusBeforeTab = GetFocus();
            PostMessageW(focusBeforeTab, WM_KEYDOWN, VK_TAB, 1);
            return;
        }
        focusAfterTab = GetFocus();
        // A Purge in the queue, as a click that came before the button
        // was disabled: it must not commit beside the Fetch.
        PostMessageW(form.Panel1, WM_COMMAND, MAKEWPARAM(IdButton2, BN_CLICKED), reinterpret_cast<LPARAM>(form.Button2));
        SendMessageW(form.Button2, BM_CLICK, 0, 0);
        release = true;
    });
    Click(form.GoButton);
    ASSERT_TRUE(RunUntil([&] { return started && !form.Fetching(); }, 15000));
    ASSERT_FALSE(during.empty());
    for (const TSample& s : during) {
        EXPECT_FALSE(s.Go);
        EXPECT_FALSE(s.Purge);
        EXPECT_EQ(s.Caption.rfind("Tavelk HTML DEMO - fetching", 0), 0u) << s.Caption;
    }
    EXPECT_EQ(during.back().Caption, "Tavelk HTML DEMO - fetching, 3000 bytes received");
    EXPECT_EQ(focusBeforeTab, form.URLEdit);
    EXPECT_EQ(focusAfterTab, form.ProxyEdit);
    RunUntil([] { return false; }, 100); // the queued Purge, had it been let through
    ASSERT_EQ(Messages.size(), 1u) << "one commit only: the Fetch's";
    EXPECT_TRUE(IsCommitBlocked(Messages[0])) << Messages[0];
    EXPECT_EQ(ReadBlock("HTMLData"), first + rest);
    EXPECT_EQ(TextOf(form.Handle), "Tavelk HTML DEMO");
    EXPECT_TRUE(IsWindowEnabled(form.GoButton));
    EXPECT_TRUE(IsWindowEnabled(form.Button2));
}

// Closing the window while the document arrives ends the Fetch at once (the
// server still holds the rest back), stores nothing and ends the program's
// loop. Leaves the terminate request made: run on its own (as ctest does).
TEST_F(Form1Window, ClosingDuringAFetchStoresNothing)
{
    TCommitBlocker blocker;
    ASSERT_TRUE(blocker.Made);
    SelfImage = ImageWith({});
    TForm1 form;
    form.Show();
    std::atomic<bool> release = false;
    std::atomic<bool> sentRest = false;
    TLoopbackServer server("127.0.0.1", [&](SOCKET s) {
        ReadRequestHeader(s);
        WriteAll(s, "HTTP/1.0 200 OK\r\n\r\n" + std::string(1000, 'a'));
        WaitFor(release);
        sentRest = true;
        WriteAll(s, std::string(1000, 'b'));
    });
    ASSERT_TRUE(server.Listening());
    SetWindowTextW(form.URLEdit, WideFromUtf8("http://127.0.0.1:" + server.Port() + "/").c_str());
    bool started = false;
    bool closed = false;
    TTicker watch([&] {
        if (!form.Fetching())
            return;
        started = true;
        if (!closed && TextOf(form.Handle).find("bytes received") != std::string::npos) {
            closed = true;
            PostMessageW(form.Handle, WM_CLOSE, 0, 0); // the close box
        }
    });
    Click(form.GoButton);
    const bool ended = RunUntil([&] { return started && !form.Fetching(); }, 8000);
    const bool heldBack = !sentRest;
    release = true;
    ASSERT_TRUE(ended);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(heldBack) << "the Fetch ended before the server sent the rest";
    EXPECT_TRUE(Messages.empty()) << "nothing was committed";
    EXPECT_TRUE(SelfImage.empty());
    EXPECT_FALSE(IsWindow(form.Handle));
    EXPECT_TRUE(Application::Terminated());
}

int main(int argc, char** argv)
{
    System::Init(argc, argv);
    // Should a command ever start a copy of this program as the temporary
    // copy, it must not run the tests again.
    if (UpperCase(System::ProgramFileName()) == "TEMP0A0.EXE")
        return 0;
    // No test here may make the system resolver ask a name server.
    TWSocket::SetResolver([](const std::string&, std::string&) { return 11001; });
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
