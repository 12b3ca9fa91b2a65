// The main window on the offscreen platform: its layout as designed, what the
// creation handler makes of the stored blocks, Display, and how errors of the
// handlers are reported.
#include "Application.h"
#include "Dialogs.h"
#include "SelfImage.h"
#include "ProgramFile.h"
#include "TBoxAnswerer.h"
#include "TForm1.h"
#include "TWSocket.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using TBlocks = std::vector<std::pair<std::string, std::string>>;

// An image as the program's file would hold it: some executable bytes, then
// the blocks in order.
std::string ImageWith(const TBlocks& blocks)
{
    std::string image("\x7f" "ELF stand-in executable\0\x01\x02", 28);
    for (const auto& [name, payload] : blocks)
        AppendBlock(name, payload, image);
    return image;
}

QString Caption(const QAbstractButton& button)
{
    return button.text().remove('&');
}

} // namespace

class TestForm1 : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        SelfImage.clear();
        Messages.clear();
        Application::SetExceptionHandler(
            [this](std::exception_ptr e) { Messages.push_back(Application::ExceptionMessage(e)); });
    }

    void cleanup()
    {
        Application::SetExceptionHandler(nullptr);
        SelfImage.clear();
    }

    void controlsAsDesigned_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::newRow("Label1") << "Label1" << QRect(4, 3, 25, 13) << "URL:";
        QTest::newRow("Label2") << "Label2" << QRect(4, 24, 26, 13) << "Proxy";
        QTest::newRow("URLEdit") << "URLEdit" << QRect(33, 3, 320, 21) << "http://info.cern.ch/";
        QTest::newRow("ProxyEdit") << "ProxyEdit" << QRect(33, 24, 320, 21) << "";
        QTest::newRow("GoButton") << "GoButton" << QRect(366, 3, 21, 16) << "&Go";
        QTest::newRow("Button1") << "Button1" << QRect(33, 48, 212, 18) << "Display HTML code that was added to Exe";
        QTest::newRow("Button2") << "Button2" << QRect(250, 48, 104, 18) << "Purge data from Exe";
    }

    void controlsAsDesigned()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        SelfImage = ImageWith({});
        TForm1 form;
        auto* control = form.findChild<QWidget*>(name);
        QVERIFY(control);
        QCOMPARE(control->parentWidget(), &form.Panel1);
        if (auto* label = qobject_cast<QLabel*>(control)) {
            // A label may grow to its caption, but never under the edit beside it.
            QCOMPARE(label->pos(), geometry.topLeft());
            QCOMPARE(label->height(), geometry.height());
            QVERIFY(label->width() >= geometry.width());
            QVERIFY(label->geometry().right() < form.URLEdit.x());
        } else {
            QCOMPARE(control->geometry(), geometry);
        }
        QCOMPARE(control->property("text").toString(), text);
    }

    void windowAsDesigned()
    {
        SelfImage = ImageWith({});
        TForm1 form;
        QCOMPARE(Form1, &form);
        QCOMPARE(form.windowTitle(), QString("Tavelk HTML DEMO"));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.frameGeometry(), QRect(323, 127, 404, 98));
        // The panel fills the client area's top, across its whole width.
        QCOMPARE(form.Panel1.geometry(), QRect(0, 0, form.width(), 71));
        QCOMPARE(form.font().pixelSize(), 11);

        QVERIFY(!form.Button1.isEnabled());
        QVERIFY(form.Button2.isEnabled());
        QVERIFY(form.GoButton.isEnabled());
        QVERIFY(form.GoButton.isDefault());
        QVERIFY(!form.Button1.isDefault() && !form.Button2.isDefault());
    }

    // Colours as they are painted, not only as they are set.
    void colours()
    {
        SelfImage = ImageWith({});
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const QImage panel = form.Panel1.grab().toImage();
        QCOMPARE(QColor(panel.pixel(375, 40)), QColor(170, 172, 191));
        QCOMPARE(QColor(form.URLEdit.grab().toImage().pixel(300, 10)), QColor(210, 194, 189));
        QCOMPARE(QColor(form.ProxyEdit.grab().toImage().pixel(300, 10)), QColor(155, 193, 151));
    }

    // An 11-pixel "MS Sans Serif" has no exact match here; what stands in for
    // it must leave every caption whole in its control.
    void captionsFitTheirControls()
    {
        SelfImage = ImageWith({});
        TForm1 form;
        QCOMPARE(QFontInfo(form.font()).family(), QString("Liberation Sans"));
        const QFontMetrics metrics(form.font());
        for (const QAbstractButton* button : {static_cast<QAbstractButton*>(&form.GoButton), static_cast<QAbstractButton*>(&form.Button1), static_cast<QAbstractButton*>(&form.Button2)}) {
            QVERIFY2(metrics.horizontalAdvance(Caption(*button)) <= button->width() - 2, qPrintable(button->objectName()));
            QVERIFY2(metrics.height() <= button->height(), qPrintable(button->objectName()));
        }
        for (const QLabel* label : {&form.Label1, &form.Label2})
            QVERIFY2(metrics.horizontalAdvance(label->text()) <= label->width(), qPrintable(label->objectName()));
    }

    void tabOrder()
    {
        SelfImage = ImageWith({{"HTMLData", "x"}}); // Button1 enabled, so it takes focus too
        TForm1 form;
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(QApplication::focusWidget(), &form.URLEdit);
        const std::vector<QWidget*> expected{&form.ProxyEdit, &form.GoButton, &form.Button1, &form.Button2, &form.URLEdit};
        for (QWidget* next : expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
    }

    // Enter in either edit presses the default button; a focused button takes
    // Enter itself.
    void enterPressesTheDefaultButton()
    {
        SelfImage = ImageWith({{"HTMLData", "doc"}});
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Go runs a Fetch; an empty URL makes it fail at once, without any network.
        form.URLEdit.clear();
        QSignalSpy go(&form.GoButton, &QPushButton::clicked);
        QTest::keyClick(&form.URLEdit, Qt::Key_Return);
        QCOMPARE(go.count(), 1);
        QTest::keyClick(&form.ProxyEdit, Qt::Key_Enter);
        QCOMPARE(go.count(), 2);

        SelfImage = ImageWith({{"HTMLData", "doc"}});
        TBoxAnswerer answerer;
        form.Button1.setFocus();
        QTest::keyClick(&form.Button1, Qt::Key_Return);
        QCOMPARE(go.count(), 2);
        QCOMPARE(answerer.Shown.size(), size_t(1));
        QCOMPARE(answerer.Shown[0].Text, QString("doc"));
    }

    void storedBlocks_data()
    {
        QTest::addColumn<TBlocks>("blocks");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("displayEnabled");
        QTest::addColumn<QPoint>("position");
        const QString plain = "Tavelk HTML DEMO";
        QTest::newRow("no blocks") << TBlocks{} << plain << false << QPoint(323, 127);
        QTest::newRow("document and position")
            << TBlocks{{"HTMLData", std::string(1234, 'h')}, {"Left", "57"}, {"Top", "33"}}
            << "Tavelk HTML DEMO ->1234 Bytes Added To Exe" << true << QPoint(57, 33);
        QTest::newRow("document with zero bytes")
            << TBlocks{{"HTMLData", std::string("a\0b", 3)}} << "Tavelk HTML DEMO ->3 Bytes Added To Exe" << true << QPoint(323, 127);
        QTest::newRow("empty document") << TBlocks{{"HTMLData", ""}, {"Left", "10"}, {"Top", "20"}} << plain << false << QPoint(10, 20);
        QTest::newRow("left -4 only") << TBlocks{{"Left", "-4"}} << plain << false << QPoint(-4, 127);
        QTest::newRow("top only") << TBlocks{{"Top", "-6"}} << plain << false << QPoint(323, -6);
        QTest::newRow("empty position") << TBlocks{{"Left", ""}, {"Top", ""}} << plain << false << QPoint(323, 127);
        // Where no screen shows the title bar (the offscreen screen is
        // 800 x 800, the window 404 x 98): the window opens whole on the
        // screen, nearby, or centred when the position is far away.
        QTest::newRow("title bar above the screen") << TBlocks{{"Top", "-30"}} << plain << false << QPoint(323, 0);
        QTest::newRow("just off the right") << TBlocks{{"Left", "900"}, {"Top", "40"}} << plain << false << QPoint(396, 40);
        QTest::newRow("far away") << TBlocks{{"Left", "5000"}, {"Top", "4000"}} << plain << false << QPoint(198, 351);
        QTest::newRow("far away, negative") << TBlocks{{"Left", "-5000"}, {"Top", "-4000"}} << plain << false << QPoint(198, 351);
    }

    void storedBlocks()
    {
        QFETCH(TBlocks, blocks);
        QFETCH(QString, caption);
        QFETCH(bool, displayEnabled);
        QFETCH(QPoint, position);
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 800, 800));
        SelfImage = ImageWith(blocks);
        TForm1 form;
        QVERIFY(Messages.empty());
        QVERIFY(SelfImage.empty());
        QCOMPARE(form.windowTitle(), caption);
        QCOMPARE(form.Button1.isEnabled(), displayEnabled);
        QCOMPARE(QPoint(form.Left(), form.Top()), position);

        // The stored position is the frame's, and stays so once the window
        // has its frame.
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.frameGeometry().topLeft(), position);
        QCOMPARE(QPoint(form.Left(), form.Top()), position);
    }

    // A position that is no integer: the error is reported, the rest of the
    // creation handler is skipped and the window still opens.
    void positionThatIsNoInteger_data()
    {
        QTest::addColumn<TBlocks>("blocks");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QPoint>("position");
        QTest::newRow("left") << TBlocks{{"HTMLData", "doc"}, {"Left", "12px"}, {"Top", "40"}}
                              << "'12px' is not a valid integer value" << QPoint(323, 127);
        QTest::newRow("top") << TBlocks{{"HTMLData", "doc"}, {"Left", "40"}, {"Top", "x"}}
                             << "'x' is not a valid integer value" << QPoint(40, 127);
        QTest::newRow("out of range") << TBlocks{{"HTMLData", "doc"}, {"Left", "99999999999"}}
                                      << "'99999999999' is not a valid integer value" << QPoint(323, 127);
    }

    void positionThatIsNoInteger()
    {
        QFETCH(TBlocks, blocks);
        QFETCH(QString, message);
        QFETCH(QPoint, position);
        SelfImage = ImageWith(blocks);
        TForm1 form;
        QCOMPARE(Messages.size(), size_t(1));
        QCOMPARE(QString::fromStdString(Messages[0]), message);
        QCOMPARE(form.windowTitle(), QString("Tavelk HTML DEMO ->3 Bytes Added To Exe"));
        QVERIFY(form.Button1.isEnabled());
        QVERIFY(!SelfImage.empty());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.frameGeometry().topLeft(), position);
    }

    // A document that quotes the start marker of "Top", stored before the
    // position: "Top" then begins inside the document and runs over its long
    // rest, which the error quotes. The error shows once, whole, in the
    // scrolling view, and the window opens.
    void positionInsideALongDocument()
    {
        QString rest;
        for (int i = 0; i < 3000; ++i)
            rest += QString("<p>line %1 after the quote</p>\n").arg(i);
        const std::string document = "<p>quoting " + StartMarker("Top") + "</p>" + rest.toStdString();
        SelfImage = ImageWith({{"HTMLData", document}, {"Left", "40"}, {"Top", "50"}});
        const std::string unreadable = SelfImage.substr(SelfImage.find(StartMarker("Top")) + StartMarker("Top").size());
        Application::SetExceptionHandler(ShowException);
        TBoxAnswerer answerer;
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(answerer.Shown.size(), size_t(1));
        const TShownBox& box = answerer.Shown[0];
        QCOMPARE(box.Kind, QString("MessageView"));
        const std::string expected = "'" + unreadable.substr(0, unreadable.find(EndMarker("Top"))) + "' is not a valid integer value";
        QVERIFY(box.Text == QString::fromUtf8(expected.data(), static_cast<qsizetype>(expected.size())));
        const QRect screen = form.screen()->availableGeometry();
        QVERIFY(box.Geometry.width() <= screen.width() && box.Geometry.height() <= screen.height());
        QCOMPARE(form.frameGeometry().topLeft(), QPoint(40, 127));
    }

    // Display shows the stored document as it stands, never as markup, and
    // leaves the image unloaded.
    void displayShowsTheDocument()
    {
        SelfImage = ImageWith({{"HTMLData", "doc"}});
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const std::string document = "<html><b>Hello</b>\r\n<i>world</i></html>";
        SelfImage = ImageWith({{"HTMLData", document}, {"Left", "1"}});
        TBoxAnswerer answerer;
        QTest::mouseClick(&form.Button1, Qt::LeftButton);
        QCOMPARE(answerer.Shown.size(), size_t(1));
        const TShownBox& box = answerer.Shown[0];
        QCOMPARE(box.Kind, QString("QMessageBox"));
        QCOMPARE(box.Text, QString::fromStdString(document));
        QCOMPARE(box.Format, Qt::PlainText);
        QCOMPARE(box.Icon, QMessageBox::NoIcon);
        QCOMPARE(box.ButtonCount, 1);
        QCOMPARE(box.Title, QCoreApplication::applicationName());
        QVERIFY(SelfImage.empty());
    }

    // A long or wide document is shown whole in a view that scrolls, in a box
    // that fits on the screen.
    void displayLongDocument_data()
    {
        QTest::addColumn<QString>("document");
        QString lines;
        for (int i = 0; i < 5000; ++i)
            lines += QString("<p>line %1 of a long document</p>\n").arg(i);
        QTest::newRow("many lines") << lines;
        QTest::newRow("one wide line") << QString(20000, 'w');
    }

    void displayLongDocument()
    {
        QFETCH(QString, document);
        SelfImage = ImageWith({{"HTMLData", "doc"}});
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        SelfImage = ImageWith({{"HTMLData", document.toStdString()}});
        TBoxAnswerer answerer;
        QTest::mouseClick(&form.Button1, Qt::LeftButton);
        QCOMPARE(answerer.Shown.size(), size_t(1));
        const TShownBox& box = answerer.Shown[0];
        QCOMPARE(box.Kind, QString("MessageView"));
        QCOMPARE(box.Text, document);
        QCOMPARE(box.ButtonCount, 1);
        QCOMPARE(box.Title, QCoreApplication::applicationName());
        const QRect screen = form.screen()->availableGeometry();
        QVERIFY2(box.Geometry.width() <= screen.width() && box.Geometry.height() <= screen.height(),
                 qPrintable(QString("%1x%2").arg(box.Geometry.width()).arg(box.Geometry.height())));
    }

    // An exception that escapes a command reaches the error box with its
    // message, and the window carries on. Here Purge cannot write the
    // temporary copy because a directory stands in its place.
    void failingCommandIsReported()
    {
        const QString blocker = QString::fromStdString(System::ProgramDir()) + "temp0a0.exe";
        QVERIFY2(QDir().mkdir(blocker), qPrintable(blocker));
        const auto removeBlocker = qScopeGuard([&] { QDir().rmdir(blocker); });
        Application::SetExceptionHandler(ShowException);

        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        TBoxAnswerer answerer;
        QTest::mouseClick(&form.Button2, Qt::LeftButton);
        QCOMPARE(answerer.Shown.size(), size_t(1));
        const TShownBox& box = answerer.Shown[0];
        QCOMPARE(box.Kind, QString("QMessageBox"));
        QCOMPARE(box.Text, QString("Cannot create file temp0a0.exe"));
        QCOMPARE(box.Icon, QMessageBox::Critical);
        QCOMPARE(box.ButtonCount, 1);
        QVERIFY(!Application::Terminated());
        QVERIFY(form.isVisible());
        QVERIFY(QFileInfo(blocker).isDir());
    }

private:
    std::vector<std::string> Messages;
};

int main(int argc, char** argv)
{
    System::Init(argc, argv);
    // Should a command ever start a copy of this binary as the temporary
    // copy, it must not run the tests again.
    if (UpperCase(System::ProgramFileName()) == "TEMP0A0.EXE")
        return 0;
    // No test here may make the system resolver ask a name server: a name
    // that a Fetch should ever look up is not found.
    TWSocket::SetResolver([](const std::string&, std::string&) { return 11001; });
    QApplication app(argc, argv);
    TestForm1 test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_form1.moc"
