#include "TLoopbackListener.h"

#include "LoopbackNet.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

TLoopbackListener::TLoopbackListener(bool ipv6, int backlog)
{
    const TLoopbackAddress address(ipv6, 0);
    FFd = socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FFd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    if (bind(FFd, address.Get(), address.Length) != 0 || listen(FFd, backlog) != 0) {
        const int error = errno;
        close(FFd);
        throw std::system_error(error, std::generic_category(), "listen on " + LoopbackHost(ipv6));
    }
    FPort = BoundPort(FFd);
    FWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWakeFd < 0) {
        const int error = errno;
        close(FFd);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
}

TLoopbackListener::~TLoopbackListener()
{
    Stop();
}

void TLoopbackListener::Start(std::function<void()> serve)
{
    FThread = std::thread(std::move(serve));
}

bool TLoopbackListener::Stop()
{
    if (FFd < 0)
        return false;
    if (FThread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(FWakeFd, &one, sizeof one);
        FThread.join();
    }
    close(FFd);
    close(FWakeFd);
    FFd = FWakeFd = -1;
    return true;
}
