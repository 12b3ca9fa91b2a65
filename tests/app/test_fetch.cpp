// The Fetch command on the offscreen platform, against servers the test starts
// on loopback: what a Fetch stores (read from the image its commit would
// write), what it shows, the window while it waits, and a window closed while
// it waits. The commit itself is made to fail after the image is complete (a
// directory stands where the temporary copy would go), so that no copy of the
// test binary is ever started; the whole program's tests make real commits.
#include "Application.h"
#include "SelfImage.h"
#include "ProgramFile.h"
#include "TBoxAnswerer.h"
#include "TForm1.h"
#include "TWSocket.h"

#include "support/TClosedPort.h"
#include "support/TNginx.h"
#include "support/TScriptedServer.h"
#include "support/TTinyProxy.h"
#include "support/TestData.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const QString PlainCaption = "Tavelk HTML DEMO";
const std::string CommitBlockedMessage = "Cannot create file temp0a0.exe";

std::string TempCopyPath()
{
    return System::ProgramDir() + "temp0a0.exe";
}

// The image a Fetch commits: the program's file (the test binary, which holds
// no blocks) and then the three blocks in their order.
std::string ExpectedImage(const std::string& document, QPoint position)
{
    std::string image = ReadTestFile(System::ProgramPath());
    AppendBlock("HTMLData", document, image);
    AppendBlock("Left", std::to_string(position.x()), image);
    AppendBlock("Top", std::to_string(position.y()), image);
    return image;
}

// Where two images first differ, for a failure message that says more than "not equal".
QByteArray FirstDifference(const std::string& actual, const std::string& expected)
{
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    return QString("sizes %1 and %2, first difference at byte %3")
        .arg(actual.size()).arg(expected.size()).arg(i).toUtf8();
}

// A name lookup that answers after a while, off the loop, as a slow name
// server would; every other name is unknown. No query leaves the process.
TWSocket::TResolver SlowResolver(std::string name, int delayMs)
{
    return [name, delayMs](const std::string& host, std::string& address) {
        if (host != name)
            return 11001;
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        address = "127.0.0.1";
        return 0;
    };
}

int FailingResolver(const std::string&, std::string&)
{
    return 11001;
}

// 127.0.0.1:80 taken without listening, so that a connect there is refused
// and reaches nobody else's server. Needs the right to bind port 80.
class TClosedPort80 {
public:
    TClosedPort80()
    {
        Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(80);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (Fd >= 0 && ::bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(Fd);
            Fd = -1;
        }
    }
    ~TClosedPort80()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
    TClosedPort80(const TClosedPort80&) = delete;
    TClosedPort80& operator=(const TClosedPort80&) = delete;
    bool Taken() const { return Fd >= 0; }

private:
    int Fd = -1;
};

// Replaces "{nginx}" and "{proxy}" in a text of the test table.
QString Fill(QString text, const TNginx& nginx, const TTinyProxy& proxy)
{
    return text.replace("{nginx}", QString::fromStdString(nginx.HostPort()))
        .replace("{proxy}", QString::fromStdString(proxy.HostPort()));
}

} // namespace

class TestFetch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The commit stops where it would write the temporary copy.
        QVERIFY2(!QFileInfo::exists(QString::fromStdString(TempCopyPath())), "a temporary copy is left from an earlier run");
        QVERIFY(QDir().mkdir(QString::fromStdString(TempCopyPath())));
        Nginx = std::make_unique<TNginx>();
        Proxy = std::make_unique<TTinyProxy>();
        Documents["page"] = TextPageOfSize(1234);
        Documents["binary"] = RandomTestBytes(5 << 20, 7);
        Nginx->WriteFile("page.html", Documents["page"]);
        Nginx->WriteFile("data.bin", Documents["binary"]);
    }

    void cleanupTestCase()
    {
        Proxy.reset();
        Nginx.reset();
        QDir().rmdir(QString::fromStdString(TempCopyPath()));
    }

    void init()
    {
        SelfImage.clear();
        Messages.clear();
        Application::SetExceptionHandler(
            [this](std::exception_ptr e) { Messages.push_back(Application::ExceptionMessage(e)); });
        TWSocket::SetResolver(FailingResolver);
    }

    void cleanup()
    {
        Application::SetExceptionHandler(nullptr);
        SelfImage.clear();
        QVERIFY2(QFileInfo(QString::fromStdString(TempCopyPath())).isDir(), "the commit wrote a temporary copy");
    }

    // A document that arrives is stored with the window's position, the
    // blocks in the order HTMLData, Left, Top, byte for byte.
    void storesTheDocument_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<QString>("document");
        QTest::newRow("page") << "http://{nginx}/page.html" << "" << "page";
        QTest::newRow("url without a scheme") << "{nginx}/page.html" << "" << "page";
        QTest::newRow("301 to the page") << "http://{nginx}/redirect/301/page.html" << "" << "page";
        QTest::newRow("relative 302 to the page") << "http://{nginx}/redirect/relative/page.html" << "" << "page";
        QTest::newRow("5 MB of binary bytes") << "http://{nginx}/data.bin" << "" << "binary";
        QTest::newRow("through a proxy with its port") << "http://{nginx}/page.html" << "{proxy}" << "page";
        QTest::newRow("through a proxy, binary") << "http://{nginx}/data.bin" << "http://{proxy}" << "binary";
    }

    void storesTheDocument()
    {
        QFETCH(QString, url);
        QFETCH(QString, proxy);
        QFETCH(QString, document);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.move(150, 210);
        form.URLEdit.setText(Fill(url, *Nginx, *Proxy));
        form.ProxyEdit.setText(Fill(proxy, *Nginx, *Proxy));
        form.HttpCli1.ProxyPort = "1"; // what an earlier command might have left

        QTest::keyClick(&form.URLEdit, Qt::Key_Return);

        QCOMPARE(Messages, std::vector<std::string>{CommitBlockedMessage});
        const std::string expected = ExpectedImage(Documents[document.toStdString()], QPoint(150, 210));
        QVERIFY2(SelfImage == expected, FirstDifference(SelfImage, expected).constData());
        if (!proxy.isEmpty())
            QCOMPARE(form.HttpCli1.ServerPort, std::to_string(Proxy->Port()));
        ExpectIdle(form, PlainCaption);
    }

    // Nothing stored and, for a failure, its message in a box: the reason
    // phrase of the server, the socket layer's text for a local failure.
    void storesNothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("404") << "nginx /missing.html" << "Not Found";
        QTest::newRow("404 through the proxy") << "proxy /missing.html" << "Not Found";
        QTest::newRow("zero-byte document") << "nginx /empty" << "";
        QTest::newRow("redirect to a zero-byte document") << "nginx /redirect/302/empty" << "";
        QTest::newRow("closed without a reply") << "closes" << "";
        QTest::newRow("header without a body") << "header only" << "";
        QTest::newRow("unknown host") << "unknown host" << "can't resolve hostname to IP address";
        QTest::newRow("connect refused")
            << "refused" << QString::fromStdString(SocketErrorText(10061) + " (Error #10061)");
        QTest::newRow("empty URL") << "empty url" << QString::fromStdString(LookupMessageForAnEmptyName());
    }

    void storesNothing()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        TScriptedServer closes(TScript().ReadHeader().Close());
        TScriptedServer headerOnly(TScript::Respond("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n"));
        TClosedPort refused;
        std::string url, proxy;
        if (kind.startsWith("nginx "))
            url = Nginx->Url(kind.mid(6).toStdString());
        else if (kind.startsWith("proxy "))
            url = Nginx->Url(kind.mid(6).toStdString()), proxy = Proxy->HostPort();
        else if (kind == "closes")
            url = closes.Url("/");
        else if (kind == "header only")
            url = headerOnly.Url("/");
        else if (kind == "unknown host")
            url = "http://nosuch.invalid/";
        else if (kind == "refused")
            url = refused.Url("/");

        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.URLEdit.setText(QString::fromStdString(url));
        form.ProxyEdit.setText(QString::fromStdString(proxy));
        QTest::mouseClick(&form.GoButton, Qt::LeftButton);

        const std::vector<std::string> expected = message.isEmpty() ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{message.toStdString()};
        QCOMPARE(Messages, expected);
        QVERIFY2(SelfImage.empty(), "the program's file was loaded for a commit");
        ExpectIdle(form, PlainCaption);
    }

    // A proxy named without a port is reached on port 80, whatever ProxyPort
    // held before.
    void proxyWithoutAPortIsOnPort80()
    {
        TClosedPort80 port80;
        if (!port80.Taken())
            QSKIP("127.0.0.1:80 cannot be taken here (in use, or no right to bind it)");
        TForm1 form;
        form.URLEdit.setText(QString::fromStdString(Nginx->Url("/page.html")));
        form.ProxyEdit.setText("127.0.0.1");
        form.HttpCli1.ProxyPort = "3128";
        QTest::mouseClick(&form.GoButton, Qt::LeftButton);
        QCOMPARE(form.HttpCli1.ServerHost, std::string("127.0.0.1"));
        QCOMPARE(form.HttpCli1.ServerPort, std::string("80"));
        QCOMPARE(Messages, std::vector<std::string>{SocketErrorText(10061) + " (Error #10061)"});
        QVERIFY(SelfImage.empty());
    }

    // While the document comes in slowly: Go and Purge are disabled (Enter
    // and clicks start nothing), the caption tells the progress, Display
    // works, and the window can be moved; the position stored is where the
    // window stands when the document is in.
    void theWindowWhileItWaits()
    {
        const std::string body = TextPageOfSize(40000);
        TScriptedServer server(TScript()
                                   .ReadHeader()
                                   .Send("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n")
                                   .SendInPieces(body, 4000, 60)
                                   .Close());
        SelfImage.clear();
        AppendBlock("HTMLData", "stored before", SelfImage);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const QString caption = PlainCaption + " ->13 Bytes Added To Exe";
        QCOMPARE(form.windowTitle(), caption);
        form.URLEdit.setText(QString::fromStdString(server.Url("/slow.html")));

        struct TSample {
            bool Go, Purge;
            QString Caption;
        };
        std::vector<TSample> samples;
        bool acted = false;
        TBoxAnswerer answerer;
        QTimer sampler;
        sampler.setInterval(20);
        connect(&sampler, &QTimer::timeout, [&] {
            if (!form.Fetching())
                return;
            samples.push_back({form.GoButton.isEnabled(), form.Button2.isEnabled(), form.windowTitle()});
            if (acted || !form.windowTitle().contains("bytes received"))
                return;
            acted = true;
            form.move(200, 150);
            form.URLEdit.setFocus();
            QTest::keyClick(&form.URLEdit, Qt::Key_Return);
            QTest::mouseClick(&form.GoButton, Qt::LeftButton);
            QTest::mouseClick(&form.Button2, Qt::LeftButton);
            SelfImage.clear();
            AppendBlock("HTMLData", "stored before", SelfImage);
            QTest::mouseClick(&form.Button1, Qt::LeftButton);
        });
        sampler.start();
        QTest::mouseClick(&form.GoButton, Qt::LeftButton);
        sampler.stop();

        QVERIFY(acted);
        QCOMPARE(Messages, std::vector<std::string>{CommitBlockedMessage});
        const std::string expected = ExpectedImage(body, QPoint(200, 150));
        QVERIFY2(SelfImage == expected, FirstDifference(SelfImage, expected).constData());
        QCOMPARE(server.ConnectionCount(), size_t(1));
        QCOMPARE(server.Failures(), std::string());

        QVERIFY(samples.size() >= 3);
        qint64 lastCount = 0;
        for (const TSample& sample : samples) {
            QVERIFY(!sample.Go);
            QVERIFY(!sample.Purge);
            QVERIFY2(sample.Caption.startsWith(caption + " - fetching"), qPrintable(sample.Caption));
            const QString count = sample.Caption.section(", ", 1).section(' ', 0, 0);
            if (!count.isEmpty()) {
                QVERIFY2(count.toLongLong() >= lastCount && count.toLongLong() <= qint64(body.size()), qPrintable(sample.Caption));
                lastCount = count.toLongLong();
            }
        }
        QVERIFY2(lastCount > 0, "no byte count in the caption");
        QCOMPARE(answerer.Shown.size(), size_t(1));
        QCOMPARE(answerer.Shown[0].Text, QString("stored before"));
        ExpectIdle(form, caption);
    }

    // Closing the window while a Fetch waits ends the request at once, in
    // whatever phase it is, and nothing is stored or shown.
    void closingTheWindowEndsTheFetch_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::newRow("name lookup") << "lookup";
        QTest::newRow("waiting for the header") << "header";
        QTest::newRow("in the body") << "body";
        QTest::newRow("at a relocation") << "relocation";
    }

    void closingTheWindowEndsTheFetch()
    {
        QFETCH(QString, phase);
        // The servers hold the connection for 20 s, and the client's own time
        // limit is switched off below: within that time only the window's
        // close can end the request, and the server sees who closed.
        TScriptedServerOptions options;
        options.HoldLimitMs = 20000;
        std::vector<TScript> scripts;
        if (phase == "lookup")
            scripts = {TScript::Respond("HTTP/1.0 200 OK\r\n\r\ndocument")};
        else if (phase == "header")
            scripts = {TScript().ReadHeader().HoldOpen()};
        else if (phase == "body")
            scripts = {TScript().ReadHeader().Send("HTTP/1.0 200 OK\r\n\r\npartial document").HoldOpen()};
        else
            scripts = {TScript::Respond("HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n"), TScript().ReadHeader().HoldOpen()};
        TScriptedServer server(scripts, options);
        std::string url = server.Url("/a");
        if (phase == "lookup") {
            TWSocket::SetResolver(SlowResolver("slow.test", 300));
            url = "http://slow.test:" + std::to_string(server.Port()) + "/a";
        }

        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.URLEdit.setText(QString::fromStdString(url));
        form.HttpCli1.Timeout = 0;
        // The user's close arrives as the next event, as a click on the close box would.
        const auto closeSoon = [&form] { QTimer::singleShot(0, &form, [&form] { form.close(); }); };
        const HttpState closeIn = phase == "lookup" ? HttpState::ResolvingHost
                                : phase == "header" ? HttpState::AwaitingHeader
                                                    : HttpState::AwaitingBody;
        if (phase == "relocation") {
            form.HttpCli1.OnLocationChange = [&](THttpCli*) { closeSoon(); };
        } else {
            form.HttpCli1.OnStateChange = [&](THttpCli* sender) {
                if (sender->State == closeIn)
                    closeSoon();
            };
        }
        QTest::mouseClick(&form.GoButton, Qt::LeftButton);

        QVERIFY(!form.isVisible());
        QCOMPARE(form.HttpCli1.State, HttpState::Ready);
        QCOMPARE(Messages, std::vector<std::string>{});
        QVERIFY2(SelfImage.empty(), "the program's file was loaded for a commit");
        QVERIFY(!Application::Terminated());
        // The server saw the client end the connection it held.
        QVERIFY(server.WaitForConnections(scripts.size() == 2 ? 2 : 1, 10000));
        const std::vector<TConnectionRecord> connections = server.Connections();
        QVERIFY(connections.back().ClientClosed);
        // After a lookup or a relocation, the connection is closed as soon as it is made.
        if (phase == "lookup" || phase == "relocation")
            QCOMPARE(connections.back().Received, std::string());
    }

    // A Fetch whose request cannot start leaves the window as it was.
    void goIsEnabledAgainAfterEachCommand()
    {
        TForm1 form;
        form.GoButton.setFocus();
        for (int i = 0; i < 3; ++i) {
            form.URLEdit.setText("");
            QTest::mouseClick(&form.GoButton, Qt::LeftButton);
            ExpectIdle(form, PlainCaption);
        }
        QCOMPARE(Messages.size(), size_t(3));
    }

    // Once a commit has posted the terminate request, neither Go nor Purge
    // starts anything: the program's file belongs to the temporary copy on
    // its way. (Last: the request cannot be taken back.)
    void noCommandAfterACommit()
    {
        TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\n\r\ndocument"));
        TForm1 form;
        form.URLEdit.setText(QString::fromStdString(server.Url("/a")));
        Application::Terminate();
        QTest::mouseClick(&form.GoButton, Qt::LeftButton);
        QTest::mouseClick(&form.Button2, Qt::LeftButton);
        QCOMPARE(server.ConnectionCount(), size_t(0));
        QVERIFY(SelfImage.empty());
        QCOMPARE(Messages, std::vector<std::string>{});
    }

private:
    static std::string LookupMessageForAnEmptyName()
    {
        try {
            TWSocket socket;
            socket.DnsLookup("");
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no exception)";
    }

    // The window after a command: as before Go, and the client holds no stream.
    static void ExpectIdle(TForm1& form, const QString& caption)
    {
        QVERIFY(!form.Fetching());
        QVERIFY(form.GoButton.isEnabled());
        QVERIFY(form.Button2.isEnabled());
        QCOMPARE(form.windowTitle(), caption);
        QCOMPARE(form.HttpCli1.ResponseStream, nullptr);
        QCOMPARE(form.HttpCli1.ProxyPort, std::string("80"));
        QCOMPARE(form.HttpCli1.State, HttpState::Ready);
    }

    std::unique_ptr<TNginx> Nginx;
    std::unique_ptr<TTinyProxy> Proxy;
    std::map<std::string, std::string> Documents;
    std::vector<std::string> Messages;
};

int main(int argc, char** argv)
{
    System::Init(argc, argv);
    // Should a commit ever get through, the copy it starts must not run the tests.
    if (UpperCase(System::ProgramFileName()) == "TEMP0A0.EXE")
        return 0;
    QApplication app(argc, argv);
    TestFetch test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_fetch.moc"
