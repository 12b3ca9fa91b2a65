// The main window on Qt Widgets as its form resource lays it out, and the
// view its commands work on.
#include "TForm1.h"

#include "Application.h"
#include "Dialogs.h"
#include "ScreenPlacement.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QStyle>
#include <QWindow>

#include <algorithm>
#include <cstdint>
#include <string>

TForm1* Form1 = nullptr;

namespace {

// The form resource's size: outer size of the window, and the panel that
// fills the client area across the top.
constexpr int DesignedWidth = 404;
constexpr int DesignedHeight = 98;
constexpr int PanelWidth = 396;
constexpr int PanelHeight = 71;

// Colours as the form resource holds them: blue, green and red from the high
// byte down.
QColor ColorFromTColor(uint32_t color)
{
    return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

void SetBackground(QWidget& widget, QPalette::ColorRole role, uint32_t color)
{
    QPalette palette = widget.palette();
    palette.setColor(role, ColorFromTColor(color));
    widget.setPalette(palette);
}

} // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent)
    , TForm1Logic(static_cast<TForm1View&>(*this))
    , Panel1(this)
    , Label1(&Panel1)
    , Label2(&Panel1)
    , URLEdit(&Panel1)
    , ProxyEdit(&Panel1)
    , GoButton(&Panel1)
    , Button1(&Panel1)
    , Button2(&Panel1)
{
    Form1 = this;
    setObjectName("Form1");
    setWindowTitle("Tavelk HTML DEMO");

    // An 11-pixel "MS Sans Serif" as designed; Liberation Sans has the metrics
    // of the classic Windows sans faces, so the captions fit their controls.
    QFont font;
    font.setFamilies({"Liberation Sans", "Arimo", "Arial", "Helvetica"});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);

    Panel1.setObjectName("Panel1");
    Panel1.setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1.setLineWidth(1);
    Panel1.setAutoFillBackground(true);
    SetBackground(Panel1, QPalette::Window, 12561578);
    Panel1.setGeometry(0, 0, PanelWidth, PanelHeight);

    // Labels size themselves to their caption, as the designer's did: the
    // stand-in font may be a pixel or two wider than the designed one.
    const auto placeLabel = [](QLabel& label, const char* name, const char* text, QRect designed) {
        label.setObjectName(name);
        label.setText(text);
        designed.setWidth(std::max(designed.width(), label.fontMetrics().horizontalAdvance(label.text())));
        label.setGeometry(designed);
    };
    placeLabel(Label1, "Label1", "URL:", QRect(4, 3, 25, 13));
    placeLabel(Label2, "Label2", "Proxy", QRect(4, 24, 26, 13));

    URLEdit.setObjectName("URLEdit");
    URLEdit.setGeometry(33, 3, 320, 21);
    URLEdit.setText("http://info.cern.ch/");
    SetBackground(URLEdit, QPalette::Base, 12436178);

    ProxyEdit.setObjectName("ProxyEdit");
    ProxyEdit.setGeometry(33, 24, 320, 21);
    SetBackground(ProxyEdit, QPalette::Base, 9945499);

    GoButton.setObjectName("GoButton");
    GoButton.setGeometry(366, 3, 21, 16);
    GoButton.setText("&Go");
    GoButton.setDefault(true);

    Button1.setObjectName("Button1");
    Button1.setGeometry(33, 48, 212, 18);
    Button1.setText("Display HTML code that was added to Exe");
    Button1.setEnabled(false);

    Button2.setObjectName("Button2");
    Button2.setGeometry(250, 48, 104, 18);
    Button2.setText("Purge data from Exe");

    setTabOrder(&URLEdit, &ProxyEdit);
    setTabOrder(&ProxyEdit, &GoButton);
    setTabOrder(&GoButton, &Button1);
    setTabOrder(&Button1, &Button2);
    URLEdit.setFocus();

    connect(&GoButton, &QPushButton::clicked, this, [this] { Application::Guarded([this] { GoButtonClick(); }); });
    connect(&Button1, &QPushButton::clicked, this, [this] { Application::Guarded([this] { Button1Click(); }); });
    connect(&Button2, &QPushButton::clicked, this, [this] { Application::Guarded([this] { Button2Click(); }); });

    // The frame is not known yet; until it is, the whole outer size is client
    // area, which is also what a window without a frame gets.
    resize(DesignedWidth, DesignedHeight);
    move(323, 127);

    // An error in the creation handler is reported, and the window is still
    // created and shown; the rest of the handler is skipped.
    Application::Guarded([this] { FormCreate(); });
    KeepOnScreen();
}

TForm1::~TForm1()
{
    if (Form1 == this)
        Form1 = nullptr;
}

std::string TForm1::Caption() const
{
    return windowTitle().toStdString();
}

void TForm1::SetCaption(const std::string& text)
{
    setWindowTitle(QString::fromStdString(text));
}

std::string TForm1::URLText() const
{
    return URLEdit.text().toStdString();
}

std::string TForm1::ProxyText() const
{
    return ProxyEdit.text().toStdString();
}

void TForm1::SetGoEnabled(bool enabled)
{
    GoButton.setEnabled(enabled);
}

void TForm1::SetDisplayEnabled(bool enabled)
{
    Button1.setEnabled(enabled);
}

void TForm1::SetPurgeEnabled(bool enabled)
{
    Button2.setEnabled(enabled);
}

bool TForm1::GoHasFocus() const
{
    return GoButton.hasFocus();
}

void TForm1::FocusGo()
{
    GoButton.setFocus();
}

void TForm1::ShowMessage(const std::string& text)
{
    ::ShowMessage(text, this);
}

int TForm1::Left() const
{
    return pos().x();
}

int TForm1::Top() const
{
    return pos().y();
}

void TForm1::SetLeft(int value)
{
    move(value, pos().y());
}

void TForm1::SetTop(int value)
{
    move(pos().x(), value);
}

void TForm1::keyPressEvent(QKeyEvent* event)
{
    // Enter that no control took: a focused button is pressed, anything else
    // presses the default button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()))
            button->click();
        else
            GoButton.click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // Closing the window during a Fetch ends the program with its file as it
    // was.
    Application::Guarded([this] { FormClose(); });
    QWidget::closeEvent(event);
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    // The panel is aligned to the top edge: it follows the client width.
    Panel1.setGeometry(0, 0, width(), PanelHeight);
    QWidget::resizeEvent(event);
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    FitOuterSize();
}

void TForm1::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    FitOuterSize();
}

// Once the window manager has put its frame around the window, the client
// area shrinks so that the outer size stays as designed, but never below the
// panel's designed size, so no control is cut off by a thick frame. Done once:
// later sizes are the user's.
void TForm1::FitOuterSize()
{
    if (FrameFitted || !isVisible())
        return;
    const int frameWidth = frameGeometry().width() - geometry().width();
    const int frameHeight = frameGeometry().height() - geometry().height();
    if (frameWidth == 0 && frameHeight == 0)
        return;
    FrameFitted = true;
    const QPoint framePosition = pos();
    resize(std::max(PanelWidth, DesignedWidth - frameWidth), std::max(PanelHeight, DesignedHeight - frameHeight));
    // Some platforms take a resize as a chance to pull a window that stands
    // partly off the screen back onto it (and tell so only later); the stored
    // position is the user's, so the frame is put back where it stood.
    if (windowHandle())
        windowHandle()->setFramePosition(framePosition);
}

// A stored position whose title bar no screen shows any more (a screen
// unplugged, a smaller one in its place) would open the window where nobody
// can reach it. The window is not framed yet: its outer size is the designed
// one, which FitOuterSize keeps, and the title bar is taken to be the
// style's. The stored blocks stay as they are; the next commit stores where
// the window stands.
void TForm1::KeepOnScreen()
{
    TScreenLayout screens;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen == primary)
            screens.Primary = screens.WorkAreas.size();
        const QRect area = screen->availableGeometry();
        screens.WorkAreas.push_back({area.left(), area.top(), area.left() + area.width(), area.top() + area.height()});
    }
    const TScreenPoint stored{pos().x(), pos().y()};
    const int titleBar = style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
    const TScreenPoint place = PlaceWindowOnScreen(stored, DesignedWidth, DesignedHeight, titleBar, screens);
    if (place != stored)
        move(place.Left, place.Top);
}
