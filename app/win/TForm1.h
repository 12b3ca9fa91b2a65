// The program's one window on the Win32 API, made of the system's own
// controls: a panel with two STATIC labels, two EDIT controls and three
// BUTTONs, laid out, coloured and ordered as the form resource gives them.
// The form is designed at 96 DPI; the window lays itself out at the DPI of
// the screen it stands on, and again when it moves to a screen of another.
// The creation handler and the commands are the form's logic (TForm1Logic);
// this class is the view the logic works on.
//
// Window classes: "TForm1" (the main window) and "TPanel" (Panel1); the
// controls are the system's "Static", "Edit" and "Button" with the
// identifiers below, all children of Panel1.
#pragma once

#include "TForm1Logic.h"
#include "TForm1View.h"

#include <windows.h>

#include <string>

enum TForm1ControlId : int {
    IdPanel1 = 100,
    IdLabel1 = 101,
    IdLabel2 = 102,
    IdURLEdit = 103,
    IdProxyEdit = 104,
    IdGoButton = 105,
    IdButton1 = 106,
    IdButton2 = 107,
};

class TForm1 : public TForm1View, public TForm1Logic {
public:
    // Creates the window hidden, with its controls, and runs the creation
    // handler (its errors are reported, and the window is still created).
    TForm1();
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // Makes the window visible and gives the URL edit the keyboard focus.
    void Show();

    // The window and its controls; a handle is stale once the window is gone.
    HWND Handle = nullptr;
    HWND Panel1 = nullptr;
    HWND Label1 = nullptr;
    HWND Label2 = nullptr;
    HWND URLEdit = nullptr;
    HWND ProxyEdit = nullptr;
    HWND GoButton = nullptr;
    HWND Button1 = nullptr;
    HWND Button2 = nullptr;

    // The font every control shows its caption in: the one Windows programs
    // use for dialogs, at the window's DPI.
    HFONT Font() const { return ControlFont; }

    // The DPI the window is laid out at: its screen's.
    UINT Dpi() const { return LayoutDpi; }

    // The view.
    std::string Caption() const override;
    void SetCaption(const std::string& text) override;
    std::string URLText() const override;
    std::string ProxyText() const override;
    void SetGoEnabled(bool enabled) override;
    void SetDisplayEnabled(bool enabled) override;
    void SetPurgeEnabled(bool enabled) override;
    bool GoHasFocus() const override;
    void FocusGo() override;
    int Left() const override;
    int Top() const override;
    void SetLeft(int value) override;
    void SetTop(int value) override;
    void ShowMessage(const std::string& text) override;

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK PanelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK KeyHook(int code, WPARAM wParam, LPARAM lParam);

    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void CreateControls();
    void ApplyDpi(UINT dpi, const RECT* suggested);
    void LayOut();
    void SetIcons();
    void KeepOnScreen();
    int Scaled(int designed) const;
    void RunCommand(int id);
    bool TakeKey(MSG& msg);
    void PressDefaultButton();
    void MarkDefaultButton(HWND button);
    void SetEnabled(HWND control, bool enabled);

    UINT LayoutDpi = USER_DEFAULT_SCREEN_DPI;
    HFONT ControlFont = nullptr;
    bool OwnFont = false;
    // The program's own icons at the window's DPI (none in a program without
    // the icon resource: the class's then).
    HICON BigIcon = nullptr;
    HICON SmallIcon = nullptr;
    HBRUSH PanelBrush = nullptr;
    HBRUSH URLBrush = nullptr;
    HBRUSH ProxyBrush = nullptr;
    HHOOK Keys = nullptr;
    // The control that had the focus when the window was last deactivated.
    HWND LastFocus = nullptr;
    bool Closed = false;
};

// The main window; set as soon as its construction starts.
extern TForm1* Form1;
