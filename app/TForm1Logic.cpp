// The creation handler and the three commands of the main window: what they
// read from and store in the program's own file, and what the window shows
// meanwhile. Nothing here knows which window system draws the window.
#include "TForm1Logic.h"

#include "Application.h"
#include "Exception.h"
#include "SelfImage.h"
#include "SelfReplace.h"
#include "Streams.h"
#include "Files.h"
#include "ProgramFile.h"

#include <string_view>
#include <utility>

namespace {

// The caption shows a Fetch's progress at most this often: each change is a
// round trip to the window system, and a few a second tell the user enough.
constexpr auto ProgressInterval = std::chrono::milliseconds(100);

// Runs an action when the scope is left, whichever way.
template <class Action>
class TAtScopeEnd {
public:
    explicit TAtScopeEnd(Action action) : Run(std::move(action)) {}
    ~TAtScopeEnd() { Run(); }
    TAtScopeEnd(const TAtScopeEnd&) = delete;
    TAtScopeEnd& operator=(const TAtScopeEnd&) = delete;

private:
    Action Run;
};

// Whether a file can be made in the program's folder, as every commit makes
// its temporary copy there. The probe's name is the program's own; a file
// already under it is left alone, and the answer is then yes.
bool ProgramFolderWritable()
{
    const std::string probe = System::ProgramDir() + System::ProgramFileName() + ".tavelk-probe";
    if (System::FileExists(probe))
        return true;
    try {
        TFileStream created(probe, TFileMode::Create);
    } catch (const EStreamError&) {
        return false;
    }
    System::DeleteFile(probe);
    return true;
}

// A commit: the document (empty for none) and the window's position replace
// the program's file. A program in a folder its user cannot write (one where
// the system keeps programs) can never commit: the system's words say what
// failed, and a second line says what to do about it.
void Store(std::string document, int left, int top)
{
    try {
        StoreDocument(std::move(document), left, top);
    } catch (EFCreateError& e) {
        if (!ProgramFolderWritable())
            e.Message += "\n" + std::string(UnwritableFolderAdvice);
        throw;
    }
}

} // namespace

TForm1Logic::TForm1Logic(TForm1View& view) : View(view)
{
    // The HTTP client's settings as the form resource gives them; the rest
    // keep the component's defaults. Not multi-threaded: the Fetch waits by
    // serving the application's own events, so the window stays live.
    HttpCli1.ProxyPort = "80";
    HttpCli1.Agent = "Mozilla/3.0 (compatible)";
    HttpCli1.Accept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
    HttpCli1.NoCache = false;
    HttpCli1.ContentTypePost = "application/x-www-form-urlencoded";
    HttpCli1.SetMultiThreaded(false);
    HttpCli1.OnDocData = [this](THttpCli*, const void*, int) {
        // The caption is a courtesy: a failure to show it costs the Fetch nothing.
        Application::Guarded([this] { ShowFetchProgress(false); });
    };
}

void TForm1Logic::FormCreate()
{
    // Only the document's size is shown: a view, not a second copy of what
    // may be a document of hundreds of megabytes.
    const std::string_view document = ReadBlockView("HTMLData");
    if (!document.empty()) {
        View.SetDisplayEnabled(true);
        View.SetCaption(View.Caption() + " ->" + std::to_string(document.size()) + " Bytes Added To Exe");
    }
    const std::string left = ReadBlock("Left");
    if (!left.empty())
        View.SetLeft(StrToInt(left));
    const std::string top = ReadBlock("Top");
    if (!top.empty())
        View.SetTop(StrToInt(top));
    SelfImage.clear();
}

void TForm1Logic::GoButtonClick()
{
    // Once a commit has posted the terminate request, the program's file
    // belongs to the temporary copy on its way: no second commit may follow.
    if (Application::Terminated() || Fetching())
        return;

    const bool goHadFocus = View.GoHasFocus();
    View.SetGoEnabled(false);
    // Purge commits too: inside the wait it would race the Fetch's own commit.
    View.SetPurgeEnabled(false);
    TMemoryStream document;
    FetchStream = &document;
    FetchAbandoned = false;
    FetchCaption = View.Caption();

    // Whatever way the command ends, the client lets go of the stream before
    // it is freed, and the window is as it was before Go.
    const TAtScopeEnd end([&] {
        HttpCli1.ResponseStream = nullptr;
        FetchStream = nullptr;
        View.SetCaption(FetchCaption);
        View.SetGoEnabled(true);
        View.SetPurgeEnabled(true);
        if (goHadFocus)
            View.FocusGo();
    });

    HttpCli1.URL = View.URLText();
    HttpCli1.Proxy = View.ProxyText();
    // Whatever an earlier command left in it: a proxy named without a port is
    // reached on port 80.
    HttpCli1.ProxyPort = "80";
    HttpCli1.ResponseStream = &document;
    ShowFetchProgress(true);
    try {
        HttpCli1.Get();
    } catch (...) {
        // The window was closed meanwhile: nobody is left to tell.
        if (FetchAbandoned)
            return;
        throw;
    }
    // A window closed during the wait ends the program as it was: whatever
    // arrived is not stored.
    if (FetchAbandoned)
        return;

    // The document moves from the stream into the image: at no time are there
    // two whole copies of it, whatever its size.
    std::string text = StreamToText(std::move(document));
    if (text.empty())
        return;
    Store(std::move(text), View.Left(), View.Top());
}

// The caption tells that a Fetch runs and how much of the document is in.
void TForm1Logic::ShowFetchProgress(bool now)
{
    if (!FetchStream)
        return;
    const int64_t received = FetchStream->Size();
    const auto time = std::chrono::steady_clock::now();
    // The first bytes are shown at once; after them, a few updates a second.
    if (!now && ProgressShownBytes > 0 && time - ProgressShown < ProgressInterval)
        return;
    ProgressShown = time;
    ProgressShownBytes = received;
    if (received == 0)
        View.SetCaption(FetchCaption + " - fetching");
    else
        View.SetCaption(FetchCaption + " - fetching, " + std::to_string(received) + " bytes received");
}

void TForm1Logic::Button1Click()
{
    const std::string document = ReadBlock("HTMLData");
    View.ShowMessage(document);
    SelfImage.clear();
}

void TForm1Logic::Button2Click()
{
    // Not during a Fetch (its button is disabled then), and never after a
    // commit already made: two commits must not race for the program's file.
    if (Application::Terminated() || Fetching())
        return;
    Store("", View.Left(), View.Top());
}

void TForm1Logic::FormClose()
{
    // The request is ended now, so that the wait returns at once; the Fetch
    // then stores nothing.
    if (Fetching()) {
        FetchAbandoned = true;
        HttpCli1.Shutdown();
    }
}
