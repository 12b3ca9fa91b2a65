// The program's one window: the URL and proxy inputs with the Go button, and
// the two buttons that show and purge the document stored in the program's
// own file. The creation handler reads the stored blocks back; Go fetches a
// document with the window's HTTP client and stores it in the file.
#pragma once

#include "TWindowHttpCli.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

class TForm1 : public QWidget {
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
    // Not a control: the Fetch command's HTTP client, with the settings the
    // form gives it.
    TWindowHttpCli HttpCli1;

    void FormCreate(QObject* Sender);
    void GoButtonClick(QObject* Sender); // Fetch
    void Button1Click(QObject* Sender); // Display
    void Button2Click(QObject* Sender); // Purge

    // The window's outer (frame) position in screen pixels: what the stored
    // "Left" and "Top" blocks hold.
    int Left() const;
    int Top() const;
    void SetLeft(int value);
    void SetTop(int value);

    // True from Go until the Fetch command has ended.
    bool Fetching() const { return FetchStream != nullptr; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FitOuterSize();
    void ShowFetchProgress(bool now);
    bool FrameFitted = false;

    // The running Fetch: its memory stream, the caption it came with, and
    // whether the window was closed while it waited.
    TMemoryStream* FetchStream = nullptr;
    QString FetchCaption;
    QElapsedTimer ProgressShown;
    qint64 ProgressShownBytes = 0;
    bool FetchAbandoned = false;
};

// The main window; set as soon as its construction starts.
extern TForm1* Form1;
