// A FAT32 file system of the test's own, as a USB stick carries one: an image
// file made with mkfs.vfat and mounted read-write through FUSE (fusefat) on a
// folder. It keeps no permission bits: chmod fails with "Function not
// implemented" and every file shows as 0700. (fusefat also refuses to make a
// file longer once it has been closed, "Operation not permitted" for an
// append, and its truncation of a file can damage the file system: tests
// write their files anew.)
//
// The FUSE daemon is a child of the test's, in a process group of its own,
// and gets SIGTERM when the test's thread dies, which unmounts the file
// system: a test that fails or is killed leaves no mount behind.
#pragma once

#include "support/TChildProcess.h"

#include <memory>
#include <string>
#include <sys/types.h>

class TFatMount {
public:
    // Makes an image of sizeMiB (sparse) at imagePath and mounts it on
    // mountPoint, an existing empty folder. When it returns the file system
    // is mounted, or SkipReason() says why this machine cannot mount one
    // (no /dev/fuse, no fusefat, mkfs.vfat or fusermount, mounting refused),
    // or Failure() says what else went wrong.
    TFatMount(std::string imagePath, std::string mountPoint, int sizeMiB = 64);
    ~TFatMount();
    TFatMount(const TFatMount&) = delete;
    TFatMount& operator=(const TFatMount&) = delete;

    bool Mounted() const { return FMounted; }
    const std::string& SkipReason() const { return FSkip; }
    const std::string& Failure() const { return FFailure; }
    // The daemon's process id (0 when none runs), for tests that wait for
    // every child of theirs but this one.
    pid_t DaemonPid() const;

    // Unmounts, lazily when files are still open there after a bounded wait,
    // and ends the daemon. The mount point is an empty folder again.
    void Unmount();

private:
    std::string FImage, FMountPoint, FLog, FFusermount;
    std::unique_ptr<TChildProcess> FDaemon;
    bool FMounted = false;
    std::string FSkip, FFailure;
};
