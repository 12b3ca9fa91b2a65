// For the widget tests: answers every modal box that opens while it lives and
// records what each one showed, so that a command that shows a box can run to
// its end without a user.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <vector>

// What a modal box showed before it was closed.
struct TShownBox {
    QString Kind; // "QMessageBox" or "MessageView"
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    Qt::TextFormat Format = Qt::AutoText;
    int ButtonCount = 0;
    QRect Geometry;
};

class TBoxAnswerer {
public:
    TBoxAnswerer()
    {
        Timer.setInterval(10);
        QObject::connect(&Timer, &QTimer::timeout, [this] { Answer(); });
        Timer.start();
    }

    std::vector<TShownBox> Shown;

private:
    void Answer()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        TShownBox shown;
        shown.Title = modal->windowTitle();
        shown.Geometry = modal->frameGeometry();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            shown.Kind = "QMessageBox";
            shown.Text = box->text();
            shown.Icon = box->icon();
            shown.Format = box->textFormat();
            shown.ButtonCount = static_cast<int>(box->buttons().size());
        } else if (auto* view = modal->findChild<QPlainTextEdit*>()) {
            shown.Kind = modal->objectName();
            shown.Text = view->toPlainText();
            shown.Format = Qt::PlainText;
            shown.ButtonCount = static_cast<int>(modal->findChildren<QPushButton*>().size());
            QTEST_ASSERT(view->isReadOnly());
        }
        Shown.push_back(shown);
        static_cast<QDialog*>(modal)->accept();
    }

    QTimer Timer;
};
