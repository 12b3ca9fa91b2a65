// The program in a folder its user cannot write: a commit (Purge, or a Fetch
// that has its document) cannot make the temporary copy. The error box keeps
// the system's text and adds a line that says what to do; the program goes
// on, its image as it was. Run by test_unwritable_folder.sh, which starts a
// copy of this test in a folder made read-only.
#include "Application.h"
#include "Dialogs.h"
#include "SelfImage.h"
#include "Streams.h"
#include "Files.h"
#include "ProgramFile.h"
#include "TBoxAnswerer.h"
#include "TForm1.h"
#include "support/TScriptedServer.h"
#include "TWSocket.h"

#include <QApplication>
#include <QTest>

#include <string>

namespace {

std::string ImageWithDocument()
{
    std::string image("\x7f" "ELF stand-in executable\0\x01\x02", 28);
    AppendBlock("HTMLData", "stored before", image);
    return image;
}

} // namespace

class TestUnwritableFolder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const std::string probe = System::ProgramDir() + "written.tmp";
        bool written = true;
        try {
            TFileStream file(probe, TFileMode::Create);
        } catch (const EStreamError&) {
            written = false;
        }
        if (written) {
            System::DeleteFile(probe);
            QFAIL("the test's folder can be written: run it through test_unwritable_folder.sh");
        }
        Application::SetExceptionHandler(ShowException);
    }

    void commitShowsWhatToDo_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("Purge") << "Purge";
        QTest::newRow("Fetch") << "Fetch";
    }

    void commitShowsWhatToDo()
    {
        QFETCH(QString, command);
        TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\nfetched"));
        const std::string image = ImageWithDocument();
        SelfImage = image;
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        TBoxAnswerer answerer;
        if (command == "Purge") {
            QTest::mouseClick(&form.Button2, Qt::LeftButton);
        } else {
            form.URLEdit.setText(QString::fromStdString(server.Url("/page")));
            QTest::mouseClick(&form.GoButton, Qt::LeftButton);
        }
        QTRY_COMPARE(answerer.Shown.size(), size_t(1));
        const TShownBox& box = answerer.Shown[0];
        QCOMPARE(box.Kind, QString("QMessageBox"));
        QCOMPARE(box.Text, "Cannot create file temp0a0.exe\n" + QString(UnwritableFolderAdvice));
        QCOMPARE(box.Icon, QMessageBox::Critical);
        QVERIFY(!Application::Terminated());
        QVERIFY(form.isVisible());
        QVERIFY(form.Button2.isEnabled());
        QVERIFY(!System::FileExists(System::ProgramDir() + "temp0a0.exe"));
    }
};

int main(int argc, char** argv)
{
    System::Init(argc, argv);
    if (UpperCase(System::ProgramFileName()) == "TEMP0A0.EXE")
        return 0;
    TWSocket::SetResolver([](const std::string&, std::string&) { return 11001; });
    QApplication app(argc, argv);
    TestUnwritableFolder test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_unwritable_folder.moc"
