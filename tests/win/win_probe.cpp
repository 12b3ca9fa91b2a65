// A small program that the system tests start: it writes what it was given
// (its first argument, its own path, its current directory) into "out" in
// its own folder, one per line, and with the argument "wait" it stays running
// until a file "stop" appears beside it (at most 20 seconds).
#include "Streams.h"
#include "Files.h"
#include "ProgramFile.h"
#include "win/WinText.h"

#include <windows.h>

int main(int argc, char** argv)
{
    System::Init(argc, argv);
    const std::string dir = System::ProgramDir();
    wchar_t cwd[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    const std::string text =
        System::ParamStr(1) + "\n" + System::ProgramPath() + "\n" + Utf8FromWide(cwd, static_cast<int>(n)) + "\n";
    {
        // Written under another name and renamed, so that the test never
        // reads half of it.
        TFileStream out(System::ProgramPath() + ".tmp", TFileMode::Create);
        out.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    }
    MoveFileExW(WideFromUtf8(System::ProgramPath() + ".tmp").c_str(), WideFromUtf8(dir + "out").c_str(),
                MOVEFILE_REPLACE_EXISTING);
    if (System::ParamStr(1) == "wait") {
        for (int i = 0; i < 2000 && !System::FileExists(dir + "stop"); ++i)
            Sleep(10);
    }
    return 0;
}
