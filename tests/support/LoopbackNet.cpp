// Loopback addresses, free ports and listener ownership.
#include "LoopbackNet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <system_error>
#include <unistd.h>

// Builds loopback socket addresses for both families, has the kernel choose free ports by binding
// to port 0, and finds out from /proc whether a process listens on a port. The probes bind a
// temporary socket to such an address and close it before they return, so a port found this way is
// not reserved. The listener check works in two steps: the kernel's TCP tables give the inodes
// listening on the port, and the process's descriptor links must name one of them.
TLoopbackAddress::TLoopbackAddress(bool ipv6, std::uint16_t port)
{
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&Storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        Length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&Storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Length = sizeof(sockaddr_in);
    }
}

std::string LoopbackHost(bool ipv6)
{
    return ipv6 ? "::1" : "127.0.0.1";
}

std::string LoopbackHostPort(bool ipv6, std::uint16_t port)
{
    return (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

bool IPv6LoopbackAvailable()
{
    // A kernel may create IPv6 sockets while ::1 is not configured on any interface, so only a
    // successful bind counts as available.
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const TLoopbackAddress address(true, 0);
    const bool bound = bind(fd, address.Get(), address.Length) == 0;
    close(fd);
    return bound;
}

std::uint16_t BoundPort(int fd)
{
    // sockaddr_storage has room for either family; the family the kernel fills in then decides
    // which port field is read.
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        throw std::system_error(errno, std::generic_category(), "getsockname");
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::uint16_t FreeLoopbackPort(bool ipv6)
{
    const TLoopbackAddress address(ipv6, 0);
    const int fd = socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    if (bind(fd, address.Get(), address.Length) != 0) {
        // close may overwrite errno, so the bind error is saved first.
        const int error = errno;
        close(fd);
        throw std::system_error(error, std::generic_category(), "bind " + LoopbackHost(ipv6));
    }
    // Binding to port 0 made the kernel assign a real port, which has to be read back while the
    // socket is still open.
    const std::uint16_t port = BoundPort(fd);
    close(fd);
    return port;
}

namespace {

// Inodes of sockets in LISTEN state (0A) on the local port, from one of
// /proc/net/tcp and /proc/net/tcp6.
void CollectListeners(const char* table, std::uint16_t port, std::set<std::string>& inodes)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A")
            continue;
        // The table writes ports in hexadecimal after the address: a local field of 0100007F:1F90
        // has port 0x1F90, which is 8080.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port)
            inodes.insert(inode);
    }
}

} // namespace

bool ProcessListensOn(pid_t pid, std::uint16_t port)
{
    // Several sockets can listen on one port at different addresses, so the inodes are gathered in
    // a set and a match with one is enough.
    std::set<std::string> inodes;
    CollectListeners("/proc/net/tcp", port, inodes);
    CollectListeners("/proc/net/tcp6", port, inodes);
    if (inodes.empty())
        return false;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        char target[128];
        const std::string link = fdDir + "/" + entry->d_name;
        // readlink adds no terminating null, so one byte of the buffer is kept free for it.
        // Entries that are no links, such as "." and "..", fail here and are skipped.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        // The link reads "socket:[inode]".
        if (std::strncmp(target, "socket:[", 8) == 0) {
            // For "socket:[48213]" the text after the eight-character prefix is "48213]"; dropping
            // the bracket leaves the inode as the table prints it.
            std::string inode(target + 8);
            if (!inode.empty() && inode.back() == ']')
                inode.pop_back();
            if (inodes.count(inode)) {
                found = true;
                break;
            }
        }
    }
    closedir(dir);
    return found;
}
