// What the form's commands need of a window: its caption, the texts of the
// URL and proxy edits, the enabled state of the three buttons, the focus of
// Go, the window's position and a plain message box. The Qt window and the
// Win32 window each implement it; the commands themselves (TForm1Logic) are
// written once, over this face.
#pragma once

#include <string>

class TForm1View {
public:
    virtual ~TForm1View() = default;

    // Texts are UTF-8.
    virtual std::string Caption() const = 0;
    virtual void SetCaption(const std::string& text) = 0;
    virtual std::string URLText() const = 0;
    virtual std::string ProxyText() const = 0;

    virtual void SetGoEnabled(bool enabled) = 0;
    virtual void SetDisplayEnabled(bool enabled) = 0; // Button1
    virtual void SetPurgeEnabled(bool enabled) = 0; // Button2
    virtual bool GoHasFocus() const = 0;
    virtual void FocusGo() = 0;

    // The window's outer (frame) position in screen pixels: what the stored
    // "Left" and "Top" blocks hold.
    virtual int Left() const = 0;
    virtual int Top() const = 0;
    virtual void SetLeft(int value) = 0;
    virtual void SetTop(int value) = 0;

    // The system's plain box: the text as it stands, no icon, one OK button
    // (a scrolling view for a text too long or too wide for a box).
    virtual void ShowMessage(const std::string& text) = 0;
};
