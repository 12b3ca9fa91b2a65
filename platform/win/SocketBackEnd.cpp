// TWSocket's back end on WinSock, the model the component was designed on: a
// non-blocking socket whose events (FD_CONNECT, FD_READ, FD_WRITE, FD_CLOSE)
// WSAAsyncSelect posts to a message-only window of the back end's own, which
// also carries the posted work. Error numbers are the system's own
// (WSAGetLastError, the error word of a notification): no mapping. Where the
// system reports differently from what the core expects, it is made up here:
// - WinSock reports a readable socket once, and again only after the next
//   recv, so whether reading is watched is a flag of ours; a report that
//   comes while it is down is remembered and handed on once it is up again.
// - The peer's close is a report of its own (FD_CLOSE) that always comes, also
//   while received data still waits; the core offers that data first.
// - A send that meets a full socket is followed by FD_WRITE; WantWriting
//   posts a message of ours instead when the socket has room.
// Closing the socket removes the reports still queued for it, since the
// system may give the next socket the same handle.
#include "SocketBackEnd.h"

#include "Application.h"
#include "HiddenWindow.h"
#include "SocketErrors.h"
#include "SystemAddress.h"
#include "WinsockStart.h"

#include <algorithm>
#include <climits>

namespace {

// The window's messages. The first three belong to the open socket and are
// removed when it closes.
constexpr UINT SocketMessage = WM_USER + 1;     // WSAAsyncSelect's reports
constexpr UINT SendNowMessage = WM_USER + 2;    // WantWriting's
constexpr UINT ReadAgainMessage = WM_USER + 3;  // a report that came while reading was not watched
constexpr UINT PostedMessage = WM_USER + 4;     // Post's: wParam connection, lParam what

class TWinSocket final : public TSocketBackEnd {
public:
    explicit TWinSocket(TEvents& events)
        : Events(events),
          Window([this](UINT message, WPARAM wParam, LPARAM lParam) { Dispatch(message, wParam, lParam); })
    {
    }
    ~TWinSocket() override { Close(); }

    TOpened Open(const TIpAddress& ip, uint16_t port) override
    {
        sockaddr_storage address;
        socklen_t length = 0;
        ToSockaddr(ip, port, address, length);
        const SOCKET socket = ::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
        if (socket == INVALID_SOCKET)
            return {WSAGetLastError(), "socket", 0};
        // Not inherited by the programs we start.
        SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
        // Makes the socket non-blocking too.
        if (WSAAsyncSelect(socket, Window.Handle(), SocketMessage, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            const int error = WSAGetLastError();
            closesocket(socket);
            return {error, "WSAAsyncSelect", 0};
        }
        int connectError = 0;
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            const int error = WSAGetLastError();
            if (error != WSAEWOULDBLOCK)
                connectError = error;
        }
        Close();
        Socket = socket;
        return {0, "", connectError};
    }

    void Close() override
    {
        if (Socket == INVALID_SOCKET)
            return;
        WSAAsyncSelect(Socket, Window.Handle(), 0, 0);
        closesocket(Socket);
        // The system may reuse the handle for the next socket: reports of
        // this one still queued must not be taken for the next one's.
        MSG msg;
        while (PeekMessageW(&msg, Window.Handle(), SocketMessage, ReadAgainMessage, PM_REMOVE)) {
        }
        Socket = INVALID_SOCKET;
        ReadWatched = false;
        ReadPending = false;
        ReadAgainPosted = false;
        SendPosted = false;
        WriteBlocked = false;
    }

    int Receive(char* buffer, size_t size, int& error) override
    {
        // Every recv lets the system report the socket readable again.
        ReadPending = false;
        const int n = ::recv(Socket, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
        if (n < 0)
            error = WSAGetLastError();
        return n;
    }

    int Send(const char* data, size_t size, int& error) override
    {
        const int n = ::send(Socket, data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
        if (n < 0) {
            error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK)
                WriteBlocked = true; // FD_WRITE comes when there is room again
        }
        return n;
    }

    void WatchReading(bool on) override
    {
        ReadWatched = on;
        if (on && ReadPending && !ReadAgainPosted) {
            ReadAgainPosted = true;
            PostMessageW(Window.Handle(), ReadAgainMessage, 0, 0);
        }
    }

    void WantWriting() override
    {
        if (SendPosted || WriteBlocked)
            return; // a report is on its way
        SendPosted = true;
        PostMessageW(Window.Handle(), SendNowMessage, 0, 0);
    }

    // FD_WRITE comes only after a send met a full socket: nothing to stop.
    void StopWriting() override {}

    // FD_CLOSE always comes.
    void WatchClose(bool) override {}

    void Post(unsigned connection, int what) override
    {
        PostMessageW(Window.Handle(), PostedMessage, connection, what);
    }

private:
    void Dispatch(UINT message, WPARAM wParam, LPARAM lParam)
    {
        try {
            switch (message) {
            case SocketMessage:
                if (static_cast<SOCKET>(wParam) == Socket) // else a socket closed since
                    SocketEvent(WSAGETSELECTEVENT(lParam), static_cast<uint16_t>(WSAGETSELECTERROR(lParam)));
                break;
            case SendNowMessage:
                SendPosted = false;
                if (!WriteBlocked)
                    Events.Writable();
                break;
            case ReadAgainMessage:
                ReadAgainPosted = false;
                if (ReadWatched && ReadPending)
                    Events.Readable();
                break;
            case PostedMessage:
                Events.Posted(static_cast<unsigned>(wParam), static_cast<int>(lParam));
                break;
            default:
                break;
            }
        } catch (...) {
            // Handlers' exceptions are dealt with where they are fired; this
            // is for the socket's own failures (memory), which must not cross
            // the system's dispatcher.
            Application::HandleException();
        }
    }

    void SocketEvent(WORD event, uint16_t error)
    {
        switch (event) {
        case FD_CONNECT:
            Events.ConnectDone(error);
            break;
        case FD_WRITE:
            WriteBlocked = false;
            Events.Writable();
            break;
        case FD_READ:
            if (ReadWatched)
                Events.Readable();
            else
                ReadPending = true;
            break;
        case FD_CLOSE:
            Events.PeerClosed(error != 0 ? error : ResetSeenBySend());
            break;
        default:
            break;
        }
    }

    // Wine reports a reset that arrives while nothing is being read as an
    // orderly close (FD_CLOSE with 0, then recv 0); Windows gives the reset's
    // number with FD_CLOSE. A send of nothing meets the reset still, and
    // sends nothing on a connection that is merely half closed.
    uint16_t ResetSeenBySend()
    {
        if (::send(Socket, "", 0, 0) == 0)
            return 0;
        const int err = WSAGetLastError();
        return err == WSAEWOULDBLOCK ? 0 : static_cast<uint16_t>(err);
    }

    TEvents& Events;
    // Destroyed after the socket is closed (members go in reverse).
    THiddenWindow Window;
    SOCKET Socket = INVALID_SOCKET;
    // Reading watched: an FD_READ is handed on. While it is not, an FD_READ
    // only sets ReadPending, and watching again hands it on from the loop.
    bool ReadWatched = false;
    bool ReadPending = false;
    bool ReadAgainPosted = false;
    bool SendPosted = false;
    bool WriteBlocked = false; // a send met WSAEWOULDBLOCK: FD_WRITE will follow
};

} // namespace

std::unique_ptr<TSocketBackEnd> TSocketBackEnd::Create(TEvents& events)
{
    return std::make_unique<TWinSocket>(events);
}

int TSocketBackEnd::StartSocketService()
{
    return StartWinsock();
}

int TSocketBackEnd::ThreadStartError(const std::system_error&)
{
    return static_cast<int>(GetLastError());
}
