// The many-connection server: non-blocking sockets on one poll loop; each
// connection reads its request header, waits its delay, sends its answer and
// closes.
#include "TManyServer.h"

#include "support/LoopbackNet.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

std::vector<std::string> Segments(const std::string& path)
{
    std::vector<std::string> out;
    size_t pos = 1;
    while (pos <= path.size()) {
        const size_t slash = path.find('/', pos);
        out.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return out;
}

std::string Ok(const std::string& body)
{
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

struct TManyServer::TConnection {
    int Fd = -1;
    std::string In;
    std::string Out;
    size_t Sent = 0;
    bool Answered = false;     // Out holds the whole answer
    bool Hold = false;         // after Out, wait for the client to go
    TClock::time_point SendAt; // when the answer may go
};

std::string TManyServer::DocumentOf(const std::string& name)
{
    std::string text = "<" + name + ">";
    // Lengths differ from name to name, and every byte value shows up.
    const size_t extra = 100 + (name.size() * 37 + static_cast<unsigned char>(name.empty() ? 0 : name.back())) % 900;
    for (size_t i = 0; i < extra; ++i)
        text += static_cast<char>((i * 31 + name.size()) % 256);
    return text + "</" + name + ">\n";
}

std::string TManyServer::SizedDocumentOf(std::size_t n, const std::string& name)
{
    const std::string unit = DocumentOf(name);
    std::string out;
    out.reserve(n);
    while (out.size() < n)
        out.append(unit, 0, std::min(unit.size(), n - out.size()));
    return out;
}

TManyServer::TManyServer() : FListener(false, 4096)
{
    FListener.Start([this] { Run(); });
}

TManyServer::~TManyServer()
{
    Stop();
}

void TManyServer::Stop()
{
    FStopping = true;
    FListener.Stop();
}

std::string TManyServer::Url(const std::string& path) const
{
    return "http://" + LoopbackHostPort(false, FListener.Port()) + path;
}

std::size_t TManyServer::RequestsFor(const std::string& path) const
{
    std::lock_guard lock(FMutex);
    const auto found = FRequests.find(path);
    return found == FRequests.end() ? 0 : found->second;
}

bool TManyServer::WaitForAccepted(std::size_t n, int timeoutMs) const
{
    const auto end = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (FAccepted < n) {
        if (TClock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void TManyServer::Run()
{
    std::vector<std::unique_ptr<TConnection>> connections;
    auto answer = [this](TConnection& c, const std::string& path) {
        {
            std::lock_guard lock(FMutex);
            ++FRequests[path];
        }
        // The query is no part of what is served.
        const std::vector<std::string> s = Segments(path.substr(0, path.find('?')));
        auto at = [&s](size_t i) { return i < s.size() ? s[i] : std::string(); };
        auto number = [&](size_t i) { return std::atoi(at(i).c_str()); };
        c.SendAt = TClock::now();
        const std::string kind = at(0);
        if (kind == "doc") {
            c.Out = Ok(DocumentOf(at(1)));
        } else if (kind == "size") {
            c.Out = Ok(SizedDocumentOf(static_cast<size_t>(number(1)), at(2)));
        } else if (kind == "slow") {
            c.Out = Ok(DocumentOf(at(2)));
            c.SendAt += std::chrono::milliseconds(number(1));
        } else if (kind == "status" || kind == "slowstatus") {
            const size_t k = kind == "status" ? 1 : 2;
            if (kind == "slowstatus")
                c.SendAt += std::chrono::milliseconds(number(1));
            const std::string page = "error page of " + at(k + 1);
            c.Out = "HTTP/1.0 " + at(k) + " Scripted Failure\r\nContent-Length: " + std::to_string(page.size()) +
                    "\r\n\r\n" + page;
        } else if (kind == "silent") {
            c.Out.clear();
        } else if (kind == "partial") {
            c.Out = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789";
            c.Hold = true;
        } else {
            c.Out = "HTTP/1.0 404 Not Found\r\n\r\n";
        }
        c.Answered = true;
    };

    while (!FStopping) {
        std::vector<pollfd> fds;
        fds.push_back({FListener.WakeFd(), POLLIN, 0});
        fds.push_back({FListener.Fd(), POLLIN, 0});
        int timeout = 1000;
        const auto now = TClock::now();
        for (const auto& c : connections) {
            short events = POLLIN;
            if (c->Answered && c->Sent < c->Out.size()) {
                if (c->SendAt <= now)
                    events |= POLLOUT;
                else
                    timeout = std::min<int>(
                        timeout, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(c->SendAt - now).count()) + 1);
            }
            if (c->Answered && !c->Hold && c->Sent >= c->Out.size() && c->SendAt <= now)
                timeout = 0;
            fds.push_back({c->Fd, events, 0});
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if (FStopping || fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int fd = accept4(FListener.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                auto c = std::make_unique<TConnection>();
                c->Fd = fd;
                connections.push_back(std::move(c));
                ++FAccepted;
                const size_t open = ++FOpen;
                size_t seen = FMaxOpen;
                while (open > seen && !FMaxOpen.compare_exchange_weak(seen, open)) {
                }
            }
        }
        const auto later = TClock::now();
        std::vector<std::unique_ptr<TConnection>> kept;
        // Those accepted just now have no poll entry yet: their turn is the next pass.
        const size_t polled = fds.size() - 2;
        for (size_t i = 0; i < connections.size(); ++i) {
            if (i >= polled) {
                kept.push_back(std::move(connections[i]));
                continue;
            }
            TConnection& c = *connections[i];
            const short revents = fds[i + 2].revents;
            bool gone = false;
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                char block[16384];
                const ssize_t n = recv(c.Fd, block, sizeof block, 0);
                if (n > 0) {
                    c.In.append(block, static_cast<size_t>(n));
                    const size_t end = c.In.find("\r\n\r\n");
                    if (!c.Answered && end != std::string::npos) {
                        const size_t sp1 = c.In.find(' ');
                        const size_t sp2 = c.In.find(' ', sp1 + 1);
                        answer(c, c.In.substr(sp1 + 1, sp2 - sp1 - 1));
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    gone = true;
                }
            }
            if (!gone && c.Answered && c.SendAt <= later && c.Sent < c.Out.size()) {
                const ssize_t n = send(c.Fd, c.Out.data() + c.Sent, c.Out.size() - c.Sent, MSG_NOSIGNAL);
                if (n > 0)
                    c.Sent += static_cast<size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    gone = true;
            }
            if (!gone && c.Answered && !c.Hold && c.SendAt <= later && c.Sent >= c.Out.size())
                gone = true;
            if (gone) {
                close(c.Fd);
                --FOpen;
            } else {
                kept.push_back(std::move(connections[i]));
            }
        }
        connections.swap(kept);
    }
    for (const auto& c : connections) {
        close(c->Fd);
        --FOpen;
    }
}
