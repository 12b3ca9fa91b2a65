// The output's place on Windows: the file's attributes tell a folder and a
// read-only file; a name that opens as something other than a disk file is a
// device, written through a C runtime descriptor of its own. Names go to the
// system through WideFileName, so that a long path is reached too.
#include "OutputPlace.h"

#include "Exception.h"
#include "win/WinText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

std::string SystemText(const std::string& name, int error)
{
    return name + ": " + std::strerror(error);
}

} // namespace

TOutputPlace LookAtOutputPlace(const std::string& name)
{
    TOutputPlace place;
    place.FinalName = name;
    // Of the permission bits, only "nobody may write" (the read-only
    // attribute) has a counterpart here.
    place.Mode = 0666;
    const std::wstring wide = WideFileName(name);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw Exception(SystemText(name, EISDIR));
    // A device (NUL, CON, a named pipe): there is nothing to replace, only to
    // write to.
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        if (GetFileType(h) != FILE_TYPE_DISK) {
            place.DirectFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
            if (place.DirectFd < 0) {
                CloseHandle(h);
                throw Exception(SystemText(name, EMFILE));
            }
            return place;
        }
        CloseHandle(h);
    } else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        throw Exception(SystemText(name, EACCES));
    }
    return place;
}

void CloseOutputPlace(int fd)
{
    ::_close(fd);
}
