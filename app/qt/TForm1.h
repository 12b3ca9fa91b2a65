// The program's one window on Qt Widgets: the URL and proxy inputs with the
// Go button, and the two buttons that show and purge the document stored in
// the program's own file. The creation handler and the commands are the
// form's logic (TForm1Logic); this class lays the controls out as the form
// resource does and is the view the logic works on.
#pragma once

#include "TForm1Logic.h"
#include "TForm1View.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

class TForm1 : public QWidget, public TForm1View, public TForm1Logic {
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // Controls, in creation and tab order. Members by value: each one is
    // destroyed before its parent, which then finds it already gone.
    QFrame Panel1;
    QLabel Label1;
    QLabel Label2;
    QLineEdit URLEdit;
    QLineEdit ProxyEdit;
    QPushButton GoButton;
    QPushButton Button1;
    QPushButton Button2;

    // The view: the window's outer (frame) position in screen pixels is what
    // the stored "Left" and "Top" blocks hold.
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

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FitOuterSize();
    void KeepOnScreen();
    bool FrameFitted = false;
};

// The main window; set as soon as its construction starts.
extern TForm1* Form1;
