// The program's message boxes: the plain box of the Display command and the
// error box that reports an exception escaping an event handler.
#pragma once

#include "MessageText.h"

#include <exception>
#include <string>

class QWidget;

// Shows a text as it stands (never as markup) with a single OK button and no
// icon. A text too long or too wide for a box is shown in a scrolling,
// read-only view of a size that fits on the screen.
void ShowMessage(const std::string& text, QWidget* parent = nullptr);

// The error box: the exception's message, a stop icon and OK; a message too
// long or too wide for a box is shown in the scrolling view. This is the
// handler the program installs for Application::HandleException.
void ShowException(std::exception_ptr e);
