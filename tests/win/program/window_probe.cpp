// Where a running program's windows stand and what they show, for the
// whole-program tests under wine. The tests drive the program through the X
// server as a user does (mouse and keyboard); this helper, run in the same
// wine prefix, tells them what only the system knows: which process owns a
// window, where its client area begins on the screen (wine draws the frame of
// an unmanaged window itself), where each control stands, what it holds and
// whether the program waits for input, so that no click is sent before the
// window can take it.
//
// Usage:
//   window_probe find SECONDS TITLE [IMAGE]   waits for a visible top-level
//       window whose whole caption matches TITLE (a regular expression) and,
//       with IMAGE, whose process runs that file (a Windows path, compared
//       without regard to case), and for its process to wait for input;
//       then describes it (below). Exit status 1 when none came in time.
//   window_probe gone SECONDS TITLE [IMAGE]   waits until no such window is
//       left. Exit status 1 when one still shows.
//   window_probe processes                    one line per process:
//       "process PID IMAGE".
//
// A description is one "window" line, then one "control" line per child
// window in the order the system keeps them (the tab order):
//   window PID LEFT TOP WIDTH HEIGHT CLIENTLEFT CLIENTTOP CLIENTWIDTH CLIENTHEIGHT ENABLED IMAGE
//   caption TEXT
//   control CLASS LEFT TOP WIDTH HEIGHT ENABLED TABSTOP DEFAULT FOCUS TEXT
// Positions of the window and its client area are on the screen; those of
// the controls are in the window's client area. Texts are UTF-8, with CR
// and LF written as \r and \n, so that each stays on its line.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

bool SameIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    return true;
}

// The text a window holds, asked of its own thread: a control of another
// process keeps its text to itself, GetWindowText would give the caption it
// was created with.
std::wstring TextOf(HWND window)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length))
        return {};
    std::wstring text(length + 1, L'\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                             2000, &got))
        return {};
    text.resize(std::min<size_t>(got, length));
    return text;
}

std::wstring ImageOf(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return {};
    wchar_t path[MAX_PATH * 4];
    DWORD size = static_cast<DWORD>(std::size(path));
    std::wstring image;
    if (QueryFullProcessImageNameW(process, 0, path, &size))
        image.assign(path, size);
    CloseHandle(process);
    return image;
}

// Whether the process has taken all its input so far and waits for more.
bool WaitsForInput(DWORD pid)
{
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!process)
        return false;
    const bool idle = WaitForInputIdle(process, 0) == 0;
    CloseHandle(process);
    return idle;
}

struct TMatch {
    std::wregex Title;
    std::wstring Image; // empty: any process
    std::vector<HWND> Found;
};

BOOL CALLBACK Collect(HWND window, LPARAM data)
{
    TMatch& match = *reinterpret_cast<TMatch*>(data);
    if (!IsWindowVisible(window))
        return TRUE;
    // The caption as the window manager sees it; a top-level window keeps it
    // where any process can read it.
    wchar_t caption[1024];
    const int n = GetWindowTextW(window, caption, static_cast<int>(std::size(caption)));
    if (!std::regex_match(std::wstring(caption, static_cast<size_t>(std::max(n, 0))), match.Title))
        return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (!match.Image.empty() && !SameIgnoringCase(ImageOf(pid), match.Image))
        return TRUE;
    match.Found.push_back(window);
    return TRUE;
}

std::vector<HWND> Matching(TMatch& match)
{
    match.Found.clear();
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&match));
    return match.Found;
}

BOOL CALLBACK CollectChild(HWND window, LPARAM data)
{
    reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
    return TRUE;
}

void Describe(HWND window)
{
    DWORD pid = 0;
    const DWORD thread = GetWindowThreadProcessId(window, &pid);
    RECT frame{};
    GetWindowRect(window, &frame);
    RECT client{};
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    std::printf("window %lu %ld %ld %ld %ld %ld %ld %ld %ld %d %s\n", pid, frame.left, frame.top,
                frame.right - frame.left, frame.bottom - frame.top, origin.x, origin.y, client.right, client.bottom,
                IsWindowEnabled(window) ? 1 : 0, Escaped(Utf8(ImageOf(pid))).c_str());
    wchar_t caption[1024];
    const int n = GetWindowTextW(window, caption, static_cast<int>(std::size(caption)));
    std::printf("caption %s\n", Escaped(Utf8(std::wstring(caption, static_cast<size_t>(std::max(n, 0))))).c_str());

    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    GetGUIThreadInfo(thread, &gui);
    std::vector<HWND> children;
    EnumChildWindows(window, CollectChild, reinterpret_cast<LPARAM>(&children));
    for (HWND child : children) {
        wchar_t name[256];
        const int length = GetClassNameW(child, name, static_cast<int>(std::size(name)));
        RECT box{};
        GetWindowRect(child, &box);
        MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&box), 2);
        const LONG style = GetWindowLongW(child, GWL_STYLE);
        const bool button = length > 0 && SameIgnoringCase(std::wstring(name, static_cast<size_t>(length)), L"Button");
        const bool isDefault = button && (style & 0x0F) == BS_DEFPUSHBUTTON;
        std::printf("control %s %ld %ld %ld %ld %d %d %d %d %s\n",
                    Utf8(std::wstring(name, static_cast<size_t>(std::max(length, 0)))).c_str(), box.left, box.top,
                    box.right - box.left, box.bottom - box.top, IsWindowEnabled(child) ? 1 : 0,
                    (style & WS_TABSTOP) ? 1 : 0, isDefault ? 1 : 0, gui.hwndFocus == child ? 1 : 0,
                    Escaped(Utf8(TextOf(child))).c_str());
    }
}

void ListWindows()
{
    TMatch all{std::wregex(L"[^]*"), {}, {}};
    for (HWND window : Matching(all)) {
        wchar_t caption[1024];
        const int n = GetWindowTextW(window, caption, static_cast<int>(std::size(caption)));
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        std::fprintf(stderr, "visible: \"%s\" of process %lu (%s)\n",
                     Escaped(Utf8(std::wstring(caption, static_cast<size_t>(std::max(n, 0))))).c_str(), pid,
                     Escaped(Utf8(ImageOf(pid))).c_str());
    }
}

void ListProcesses()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        std::wstring image = ImageOf(entry.th32ProcessID);
        if (image.empty())
            image = entry.szExeFile;
        std::printf("process %lu %s\n", entry.th32ProcessID, Escaped(Utf8(image)).c_str());
    }
    CloseHandle(snapshot);
}

int Usage()
{
    std::fprintf(stderr, "usage: window_probe find|gone SECONDS TITLE [IMAGE] | window_probe processes\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Lines end in LF alone, as the shell that reads them expects.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc == 2 && std::string(argv[1]) == "processes") {
        ListProcesses();
        return 0;
    }
    if (argc < 4 || argc > 5)
        return Usage();
    const std::string command = argv[1];
    if (command != "find" && command != "gone")
        return Usage();
    const DWORD limit = static_cast<DWORD>(std::atoi(argv[2])) * 1000;
    TMatch match{std::wregex(Wide(argv[3])), argc == 5 ? Wide(argv[4]) : std::wstring(), {}};
    const DWORD start = GetTickCount();
    for (;;) {
        const std::vector<HWND> found = Matching(match);
        if (command == "gone" && found.empty())
            return 0;
        if (command == "find") {
            for (HWND window : found) {
                DWORD pid = 0;
                GetWindowThreadProcessId(window, &pid);
                if (IsWindowEnabled(window) && WaitsForInput(pid)) {
                    Describe(window);
                    return 0;
                }
            }
        }
        if (GetTickCount() - start >= limit)
            break;
        Sleep(20);
    }
    ListWindows();
    return 1;
}
