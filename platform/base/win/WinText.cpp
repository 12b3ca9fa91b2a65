// UTF-8 <-> UTF-16 with the system's converters; invalid sequences become
// U+FFFD, as the system itself does with them.
#include "WinText.h"

#include <windows.h>

// Converts between UTF-8 and UTF-16, and builds long file names and system error texts on that.
// Each conversion asks the system for the length first, then fills a string of that size. Empty
// text returns early, because the converters treat a length of 0 as an error.
std::wstring WideFromUtf8(const std::string& text)
{
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::wstring WideFileName(const std::string& name)
{
    const std::wstring wide = WideFromUtf8(name);
    if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0)
        return wide;
    // The full path's length counts, whatever the name's own: a relative
    // name lies in the current directory. The length given back counts the
    // terminating NUL.
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    // n includes the NUL: with MAX_PATH at 260, a path of 259 characters stays as it is and one of
    // 260 gets the prefix. On failure (0) the name goes back unchanged.
    if (n == 0 || n - 1 < MAX_PATH)
        return wide;
    std::wstring full(n, L'\0');
    // On success the second call returns the length without the NUL, so the resize cuts the
    // terminator off.
    full.resize(GetFullPathNameW(wide.c_str(), n, full.data(), nullptr));
    // A network path swaps its two leading backslashes for the UNC form: \\server\share becomes
    // \\?\UNC\server\share.
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2); // \\server\share\...
    return L"\\\\?\\" + full;
}

std::string Utf8FromWide(const wchar_t* text, int length)
{
    if (length <= 0)
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), n, nullptr, nullptr);
    return narrow;
}

std::string Utf8FromWide(const std::wstring& text)
{
    return Utf8FromWide(text.data(), static_cast<int>(text.size()));
}

std::string SystemErrorMessage(unsigned long error)
{
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, which LocalFree must release. Inserts such as %1 stay as
    // text, since no arguments are supplied for them.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                       | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message = n > 0 ? Utf8FromWide(buffer, static_cast<int>(n)) : std::string();
    LocalFree(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    if (message.empty())
        message = "error " + std::to_string(error);
    return message;
}
