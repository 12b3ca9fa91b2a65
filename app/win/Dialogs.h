// The program's message boxes on Win32: the plain box of the Display command
// and the error box that reports an exception escaping an event handler.
#pragma once

#include "MessageText.h"

#include <windows.h>

#include <exception>
#include <string>

// The boxes' title: the program's file name without its extension, as the
// system's own boxes carry the program's title.
std::wstring MessageTitle();

// Shows a text as it stands with a single OK button and no icon. A text too
// long or too wide for a box is shown in a scrolling, read-only view of a
// size that fits on the screen.
void ShowMessage(const std::string& text, HWND owner = nullptr);

// The scrolling view itself: a modal window with the text in a multi-line,
// read-only edit control ("Edit", identifier MessageViewText) and OK.
constexpr int MessageViewText = 100;
void ShowScrollingMessage(const std::string& text, HWND owner);

// The error box: the exception's message, a stop icon and OK; a message too
// long or too wide for a box is shown in the scrolling view. This is the
// handler the program installs for Application::HandleException.
void ShowException(std::exception_ptr e);
