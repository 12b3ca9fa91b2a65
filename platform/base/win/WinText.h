// Text at the border to the Win32 API: our texts are UTF-8 bytes, the
// system's wide-character calls take UTF-16, so that file and program names
// with any letters (and blanks) reach the system as they are.
#pragma once

#include <string>

std::wstring WideFromUtf8(const std::string& text);

// A file's name for the system's file calls: WideFromUtf8, and where the
// full path is MAX_PATH characters or longer, that path with the "\\?\"
// prefix, which every Windows takes for a long path (without it, only a
// process that takes long paths on a system with the long-path setting on).
// A name that has a prefix already stays as it is.
std::wstring WideFileName(const std::string& name);
std::string Utf8FromWide(const std::wstring& text);
std::string Utf8FromWide(const wchar_t* text, int length);

// The system's own message for a Win32 error number, in English where the
// system has it, without the line end it appends.
std::string SystemErrorMessage(unsigned long error);
