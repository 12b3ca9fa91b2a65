// The output's place on POSIX: stat tells a plain file from a device or a
// pipe; a plain file keeps its permissions and a link its target.
#include "OutputPlace.h"

#include "Exception.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string SystemText(const std::string& name, int error)
{
    return name + ": " + std::strerror(error);
}

mode_t CurrentUmask()
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

} // namespace

TOutputPlace LookAtOutputPlace(const std::string& name)
{
    TOutputPlace place;
    place.FinalName = name;
    place.Mode = 0666 & ~CurrentUmask();
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            throw Exception(SystemText(name, EISDIR));
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe: there is nothing to replace, only to write to.
            place.DirectFd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (place.DirectFd < 0)
                throw Exception(SystemText(name, errno));
            return place;
        }
        // Replace what a symbolic link points at, not the link, and keep the
        // permissions the file had.
        char real[PATH_MAX];
        if (::realpath(name.c_str(), real))
            place.FinalName = real;
        place.Mode = st.st_mode & 07777;
        if (::access(name.c_str(), W_OK) != 0)
            throw Exception(SystemText(name, errno));
    }
    return place;
}

void CloseOutputPlace(int fd)
{
    ::close(fd);
}
