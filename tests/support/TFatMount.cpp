// A FAT32 image mounted through fusefat; see TFatMount.h.
#include "TFatMount.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The mount point as /proc/self/mountinfo writes it: blank, tab, newline and
// backslash as octal escapes.
std::string MountInfoPath(const std::string& path)
{
    std::string escaped;
    for (const char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            escaped += octal;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Whether a FUSE file system is mounted on the folder. Read from the mount
// table rather than by a look at the folder, which would wait on a daemon
// that hangs.
bool FuseMountedOn(const std::string& path)
{
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string wanted = MountInfoPath(folder);
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        const size_t dash = line.find(" - ");
        if (mountPoint == wanted && dash != std::string::npos && line.compare(dash + 3, 4, "fuse") == 0)
            return true;
    }
    return false;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TFatMount::TFatMount(std::string imagePath, std::string mountPoint, int sizeMiB)
    : FImage(std::move(imagePath)), FMountPoint(std::move(mountPoint)), FLog(FImage + ".log")
{
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        FSkip = "/dev/fuse cannot be opened here (" + std::string(std::strerror(errno))
            + "): no FUSE file system can be mounted";
        return;
    }
    for (const char* tool : {"fusefat", "mkfs.vfat"}) {
        if (TChildProcess::FindProgram(tool).empty()) {
            FSkip = std::string(tool) + " is not installed (Debian packages fusefat, dosfstools)";
            return;
        }
    }
    // fusefat takes FUSE 2's tools or FUSE 3's, whichever is installed.
    FFusermount = TChildProcess::FindProgram("fusermount").empty() ? "fusermount3" : "fusermount";
    if (TChildProcess::FindProgram(FFusermount).empty()) {
        FSkip = "neither fusermount nor fusermount3 is installed (Debian package fuse or fuse3)";
        return;
    }
    const int fd = ::open(FImage.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(sizeMiB) << 20) != 0) {
        FFailure = "cannot make the image " + FImage + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return;
    }
    ::close(fd);
    const TRunResult made = TChildProcess::Run({"mkfs.vfat", "-F", "32", FImage}, 60000);
    if (made.ExitCode != 0) {
        FFailure = "mkfs.vfat failed: " + made.Out + made.Err;
        return;
    }
    // In the foreground, so that the daemon stays our child and its end is ours.
    FDaemon = std::make_unique<TChildProcess>(
        std::vector<std::string>{"fusefat", "-f", "-o", "rw+", FImage, FMountPoint}, FLog);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!FuseMountedOn(FMountPoint)) {
        if (!FDaemon->Running()) {
            const std::string log = ReadText(FLog);
            FDaemon.reset();
            if (log.find("ermission denied") != std::string::npos || log.find("not permitted") != std::string::npos)
                FSkip = "mounting a FUSE file system was refused: " + log;
            else
                FFailure = "fusefat ended before it mounted the image: " + log;
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            FFailure = "fusefat did not mount the image within 30 s: " + ReadText(FLog);
            Unmount();
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    FMounted = true;
}

TFatMount::~TFatMount()
{
    Unmount();
    ::unlink(FImage.c_str());
    ::unlink(FLog.c_str());
}

pid_t TFatMount::DaemonPid() const
{
    return FDaemon ? FDaemon->Pid() : 0;
}

void TFatMount::Unmount()
{
    if (!FDaemon)
        return;
    // A file still open there (a process of the test that has not quite
    // ended) makes the unmount busy for a moment; after the bound the mount
    // is detached and goes once the last file is closed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (FuseMountedOn(FMountPoint) && TChildProcess::Run({FFusermount, "-u", FMountPoint}, 10000).ExitCode != 0
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    if (FuseMountedOn(FMountPoint))
        TChildProcess::Run({FFusermount, "-u", "-z", FMountPoint}, 10000);
    // Unmounted, the daemon ends by itself; SIGTERM makes it unmount too.
    FDaemon->Stop(SIGTERM, 10000);
    FDaemon.reset();
    if (FuseMountedOn(FMountPoint))
        TChildProcess::Run({FFusermount, "-u", "-z", FMountPoint}, 10000);
    FMounted = false;
}
