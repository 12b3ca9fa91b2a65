// Message boxes on Win32: MessageBoxW for the boxes, and a dialog made from a
// template in memory for the scrolling view (no resource file to keep beside
// the code).
#include "Dialogs.h"

#include "Application.h"
#include "Dpi.h"
#include "ProgramFile.h"
#include "win/WinText.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// A document as the system's boxes can show it: they end a text at its first
// NUL, so a NUL byte shows as the sign for it ("\u2400") and the rest of the
// document still follows.
std::wstring DisplayText(const std::string& text)
{
    std::wstring shown = WideFromUtf8(text);
    for (wchar_t& c : shown)
        if (c == L'\0')
            c = L'\x2400';
    return shown;
}

// The multi-line edit control breaks lines at CR LF only.
std::wstring WithCrLf(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r'))
            out.push_back(L'\r');
        out.push_back(text[i]);
    }
    return out;
}

// The template of the view: its size is set when it opens, so only styles
// and the font are given here.
class TDialogTemplate {
public:
    void Dword(DWORD value)
    {
        Words.push_back(LOWORD(value));
        Words.push_back(HIWORD(value));
    }
    void Word(WORD value) { Words.push_back(value); }
    void Text(const wchar_t* text)
    {
        for (; *text; ++text)
            Words.push_back(static_cast<WORD>(*text));
        Words.push_back(0);
    }
    void AlignDword()
    {
        if (Words.size() % 2)
            Words.push_back(0);
    }
    void Item(DWORD style, DWORD exStyle, WORD id, WORD classAtom)
    {
        AlignDword();
        Dword(style);
        Dword(exStyle);
        for (int i = 0; i < 4; ++i)
            Word(0); // x, y, cx, cy: laid out in WM_SIZE
        Word(id);
        Word(0xFFFF);
        Word(classAtom);
        Word(0); // no text
        Word(0); // no creation data
    }
    const DLGTEMPLATE* Data() const { return reinterpret_cast<const DLGTEMPLATE*>(Words.data()); }

private:
    std::vector<WORD> Words;
};

constexpr WORD ButtonAtom = 0x0080;
constexpr WORD EditAtom = 0x0081;

// The view's DPI, kept with the dialog: its screen's, or the one the last
// move to another screen gave.
UINT ViewDpi(HWND dialog)
{
    const auto dpi = static_cast<UINT>(GetWindowLongPtrW(dialog, DWLP_USER));
    return dpi ? dpi : WinDpi::Designed;
}

// The font the view made for itself at a DPI other than its first, freed
// with the view.
const wchar_t* const ViewFontProperty = L"TavelkViewFont";

// Lengths in pixels at 96 DPI, scaled to the view's.
void LayOut(HWND dialog)
{
    RECT client{};
    GetClientRect(dialog, &client);
    const UINT dpi = ViewDpi(dialog);
    const int margin = WinDpi::Scale(8, dpi);
    const int buttonWidth = WinDpi::Scale(75, dpi);
    const int buttonHeight = WinDpi::Scale(23, dpi);
    MoveWindow(GetDlgItem(dialog, MessageViewText), margin, margin, client.right - 2 * margin,
               client.bottom - 3 * margin - buttonHeight, TRUE);
    MoveWindow(GetDlgItem(dialog, IDOK), client.right - margin - buttonWidth, client.bottom - margin - buttonHeight,
               buttonWidth, buttonHeight, TRUE);
}

INT_PTR CALLBACK ViewProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        SetWindowTextW(dialog, MessageTitle().c_str());
        HWND text = GetDlgItem(dialog, MessageViewText);
        SendMessageW(text, EM_SETLIMITTEXT, 0, 0); // as long as memory allows
        SetWindowTextW(text, reinterpret_cast<const wchar_t*>(lParam));
        SetDlgItemTextW(dialog, IDOK, L"OK");
        // At most 90% of the work area of its owner's screen, never more
        // than a comfortable reading size, in the middle of that screen.
        const HWND owner = GetWindow(dialog, GW_OWNER);
        const UINT dpi = WinDpi::OfWindow(owner ? owner : dialog);
        SetWindowLongPtrW(dialog, DWLP_USER, static_cast<LONG_PTR>(dpi));
        const RECT work = WinDpi::WorkAreaOf(owner ? owner : dialog);
        const int width = std::min<int>(WinDpi::Scale(640, dpi), (work.right - work.left) * 9 / 10);
        const int height = std::min<int>(WinDpi::Scale(480, dpi), (work.bottom - work.top) * 9 / 10);
        SetWindowPos(dialog, nullptr, work.left + (work.right - work.left - width) / 2,
                     work.top + (work.bottom - work.top - height) / 2, width, height, SWP_NOZORDER);
        LayOut(dialog);
        // The edit control leaves its caret, and its view, after the text
        // it is given; a reader starts at the top.
        SendMessageW(text, EM_SETSEL, 0, 0);
        SendMessageW(text, EM_SCROLLCARET, 0, 0);
        SetFocus(GetDlgItem(dialog, IDOK));
        return FALSE; // the focus is set
    }
    case WM_SIZE:
        LayOut(dialog);
        return TRUE;
    case WM_DPICHANGED: {
        // Moved to a screen of another DPI: its font and lengths follow, in
        // the rectangle the system suggests.
        const UINT old = ViewDpi(dialog);
        const UINT dpi = HIWORD(wParam);
        SetWindowLongPtrW(dialog, DWLP_USER, static_cast<LONG_PTR>(dpi));
        LOGFONTW font{};
        const auto current = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
        if (current && GetObjectW(current, sizeof font, &font) && old != dpi) {
            font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi), static_cast<int>(old));
            if (const HFONT scaled = CreateFontIndirectW(&font)) {
                SendMessageW(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(scaled), FALSE);
                for (const int item : {MessageViewText, IDOK})
                    SendMessageW(GetDlgItem(dialog, item), WM_SETFONT, reinterpret_cast<WPARAM>(scaled), TRUE);
                if (const auto made = static_cast<HFONT>(RemovePropW(dialog, ViewFontProperty)))
                    DeleteObject(made);
                SetPropW(dialog, ViewFontProperty, scaled);
            }
        }
        const RECT& r = *reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(dialog, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
        LayOut(dialog);
        return TRUE;
    }
    case WM_DESTROY:
        if (const auto made = static_cast<HFONT>(RemovePropW(dialog, ViewFontProperty)))
            DeleteObject(made);
        return FALSE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

void ShowBox(const std::string& text, HWND owner, UINT icon)
{
    const std::wstring shown = DisplayText(text);
    MessageBoxW(owner, shown.c_str(), MessageTitle().c_str(), MB_OK | icon);
}

} // namespace

std::wstring MessageTitle()
{
    std::string name = System::ProgramFileName();
    if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0)
        name.erase(dot);
    return WideFromUtf8(name);
}

void ShowScrollingMessage(const std::string& text, HWND owner)
{
    TDialogTemplate dialog;
    dialog.Dword(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME);
    dialog.Dword(0);
    dialog.Word(2); // items
    for (int i = 0; i < 4; ++i)
        dialog.Word(0);
    dialog.Word(0); // no menu
    dialog.Word(0); // the system's dialog class
    dialog.Text(L""); // title: set when it opens
    dialog.Word(8);
    dialog.Text(L"MS Shell Dlg");
    // Word-wrapped, as a document's long lines are best read; the view
    // scrolls down, never sideways.
    dialog.Item(WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
                WS_EX_CLIENTEDGE, MessageViewText, EditAtom);
    dialog.Item(WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, IDOK, ButtonAtom);
    const std::wstring shown = WithCrLf(DisplayText(text));
    DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialog.Data(), owner, ViewProc,
                            reinterpret_cast<LPARAM>(shown.c_str()));
}

void ShowMessage(const std::string& text, HWND owner)
{
    if (!FitsMessageBox(text)) {
        ShowScrollingMessage(text, owner);
        return;
    }
    ShowBox(text, owner, 0);
}

void ShowException(std::exception_ptr e)
{
    // A message may quote what it could not read, and that can be a stored
    // document of thousands of lines: such a message is shown whole in the
    // scrolling view too.
    const std::string message = Application::ExceptionMessage(e);
    if (!FitsMessageBox(message)) {
        ShowScrollingMessage(message, GetActiveWindow());
        return;
    }
    ShowBox(message, GetActiveWindow(), MB_ICONSTOP);
}
