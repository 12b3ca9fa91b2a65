// A small program built from the store's own code, for the tests of the whole
// exchange and for the benchmark. It runs the hand-off like the real program,
// then, in the normal role and when "probe-commit" lies in its directory,
// stores that file's content with the position 323, -4 (as a Fetch does) and
// commits; otherwise it prints the failure of a hand-off that it was started
// to show, if any, and its blocks, and ends. The command-line argument belongs
// to the protocol, so the control comes through that file and the environment:
//   TAVELK_PROBE_DELAY_MS    a run without argument looks for "probe-commit"
//                            only this long after its hand-off
//   TAVELK_PROBE_LINGER_MS   stay this long after the loop has ended
//   TAVELK_PROBE_TIMEOUT_MS  bound of the hand-off's waits
//   TAVELK_PROBE_LOG_DIR     the log's folder (ending with '/'), where the
//                            program's own cannot take appends (fusefat)
//   TAVELK_PROBE_RETRIES     the temporary copy that cannot start the program
//                            again is told to try once more this many times
//                            (each ask logged as "asked"); none by default
// Every step is recorded in "probe.log" in the program's directory as
//   <event> <process id> <monotonic ns> <first argument or -> <own file name>
// with each blank and "%" of the argument written as "%20" and "%25".
#include "Application.h"
#include "SelfImage.h"
#include "SelfReplace.h"
#include "Streams.h"
#include "Files.h"
#include "ProgramFile.h"

#ifdef _WIN32
#include "win/WinText.h"
#include <windows.h>
#undef DeleteFile
#else
#include <QCoreApplication>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

long long ProcessId()
{
#ifdef _WIN32
    return static_cast<long long>(GetCurrentProcessId());
#else
    return static_cast<long long>(getpid());
#endif
}

// One write per line, appended by the system: the lines of the processes
// stay whole.
void Append(const std::string& path, const std::string& line)
{
#ifdef _WIN32
    const HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD written;
        WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(h);
    }
#else
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line.data(), line.size()) < 0) {
        }
        close(fd);
    }
#endif
}

void Log(const std::string& event)
{
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::string arg = System::ParamStr(1).empty() ? "-" : "";
    for (char c : System::ParamStr(1))
        arg += c == ' ' ? std::string("%20") : c == '%' ? std::string("%25") : std::string(1, c);
    const char* logDir = std::getenv("TAVELK_PROBE_LOG_DIR");
    Append((logDir && *logDir ? std::string(logDir) : System::ProgramDir()) + "probe.log", event + " " + std::to_string(ProcessId()) + " " + std::to_string(ns)
                                                   + " " + arg + " " + System::ProgramFileName() + "\n");
}

int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

} // namespace

int main(int argc, char** argv)
{
#ifndef _WIN32
    QCoreApplication app(argc, argv);
#endif
    System::Init(argc, argv);
    HandOffTimeoutMs = EnvInt("TAVELK_PROBE_TIMEOUT_MS", HandOffTimeoutMs);
    if (const int retries = EnvInt("TAVELK_PROBE_RETRIES", 0); retries > 0)
        AskToRetryStart = [left = retries](const std::string&) mutable {
            Log("asked");
            return left-- > 0;
        };
    Log("enter");
    if (!StartupHandOff()) {
        Log("failed");
        return 3;
    }
    Log("handoff-done");

    // A run that looks for its commit only a while after its start, pumping
    // events meanwhile as the program's window would.
    if (System::ParamCount() == 0)
        WaitPumping(EnvInt("TAVELK_PROBE_DELAY_MS", 0));
    const std::string control = System::ProgramDir() + "probe-commit";
    if (System::ParamCount() == 0 && System::FileExists(control)) {
        std::string payload;
        {
            TFileStream f(control, TFileMode::OpenRead);
            payload = StreamToText(f);
        }
        System::DeleteFile(control); // consumed: the next runs only read
        Log("commit");
        try {
            StoreDocument(std::move(payload), 323, -4);
        } catch (const std::exception& e) {
            // As the program's box would: said, and the run goes on to its end.
            Log("refused");
            std::printf("refused: %s\n", e.what());
            std::fflush(stdout);
            SelfImage.clear();
            Application::Terminate();
        }
    } else if (!Application::Terminated()) {
        // What the program shows in a box: a hand-off that failed.
        if (!HandOffFailure().empty())
            std::printf("shown: %s\n", HandOffFailure().c_str());
        const std::string doc = ReadBlock("HTMLData");
        std::printf("HTMLData %zu Left %s Top %s\n", doc.size(), ReadBlock("Left").c_str(), ReadBlock("Top").c_str());
        std::fflush(stdout);
        SelfImage.clear();
        Application::Terminate();
    }
    Application::Run();
    std::this_thread::sleep_for(std::chrono::milliseconds(EnvInt("TAVELK_PROBE_LINGER_MS", 0)));
    Log("exit");
    return 0;
}
