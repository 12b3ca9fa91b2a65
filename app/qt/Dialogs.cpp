// Message boxes on Qt Widgets. Titles are the application's name, as the
// system's own boxes carry the program's title.
#include "Dialogs.h"

#include "Application.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString Title()
{
    return QCoreApplication::applicationName();
}

QString ToDisplayText(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void ShowScrollingMessage(const QString& text, QWidget* parent)
{
    QDialog dialog(parent);
    dialog.setObjectName("MessageView");
    dialog.setWindowTitle(Title());
    QVBoxLayout layout(&dialog);
    QPlainTextEdit view(&dialog);
    view.setReadOnly(true);
    view.setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view.setPlainText(text);
    QDialogButtonBox buttons(QDialogButtonBox::Ok, &dialog);
    QObject::connect(&buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout.addWidget(&view);
    layout.addWidget(&buttons);
    buttons.button(QDialogButtonBox::Ok)->setFocus();

    // At most 90% of the screen the box opens on, never more than a
    // comfortable reading size.
    QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    dialog.resize(std::min(640, available.width() * 9 / 10), std::min(480, available.height() * 9 / 10));
    dialog.exec();
}

} // namespace

void ShowMessage(const std::string& text, QWidget* parent)
{
    const QString shown = ToDisplayText(text);
    if (!FitsMessageBox(text)) {
        ShowScrollingMessage(shown, parent);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, Title(), shown, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void ShowException(std::exception_ptr e)
{
    // A message may quote what it could not read, and that can be a stored
    // document of thousands of lines (a position block that begins inside
    // it): such a message is shown whole in the scrolling view too.
    const std::string message = Application::ExceptionMessage(e);
    if (!FitsMessageBox(message)) {
        ShowScrollingMessage(ToDisplayText(message), QApplication::activeWindow());
        return;
    }
    QMessageBox box(QMessageBox::Critical, Title(), ToDisplayText(message), QMessageBox::Ok, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
