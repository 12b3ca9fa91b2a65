// The main window's creation handler and its three commands (Fetch, Display,
// Purge), written once for every system over the window's view. Each window
// (app/qt, app/win) derives from TForm1View and from this class, routes its
// controls' clicks to the handlers and tells the logic when it closes.
#pragma once

#include "TForm1View.h"
#include "TWindowHttpCli.h"

#include <chrono>
#include <cstdint>
#include <string>

class TMemoryStream;

// The second line of the error box when a commit fails because the program's
// folder cannot be written (short enough for the plain box's lines).
inline constexpr const char* UnwritableFolderAdvice =
    "Tavelk stores documents in its own file and needs a folder you can write to: move it to one.";

class TForm1Logic {
public:
    explicit TForm1Logic(TForm1View& view);
    TForm1Logic(const TForm1Logic&) = delete;
    TForm1Logic& operator=(const TForm1Logic&) = delete;

    // Not a control: the Fetch command's HTTP client, with the settings the
    // form gives it.
    TWindowHttpCli HttpCli1;

    void FormCreate();
    void GoButtonClick(); // Fetch
    void Button1Click(); // Display
    void Button2Click(); // Purge

    // The window is closing. A Fetch that waits ends at once and stores
    // nothing; the program then ends with its file as it was.
    void FormClose();

    // True from Go until the Fetch command has ended.
    bool Fetching() const { return FetchStream != nullptr; }

private:
    void ShowFetchProgress(bool now);

    TForm1View& View;
    // The running Fetch: its memory stream, the caption it came with, and
    // whether the window was closed while it waited.
    TMemoryStream* FetchStream = nullptr;
    std::string FetchCaption;
    std::chrono::steady_clock::time_point ProgressShown;
    int64_t ProgressShownBytes = 0;
    bool FetchAbandoned = false;
};
