// TWinSocket's back end on WinSock, the model the component was designed on: a
// non-blocking socket whose events (FD_CONNECT, FD_READ, FD_WRITE, FD_CLOSE)
// WSAAsyncSelect posts to a message-only window; the work the back end posts
// to itself goes through the thread's queue of ours (PostQueue.h). Error
// numbers are the system's own (WSAGetLastError, the error word of a
// notification): no mapping. Where the system reports differently from what
// the core expects, it is made up here:
// - WinSock reports a readable socket once, and again only after the next
//   recv, so whether reading is watched is a flag of ours; a report that
//   comes while it is down is remembered and handed on once it is up again.
// - The peer's close is a report of its own (FD_CLOSE) that always comes, also
//   while received data still waits; the core offers that data first.
// - A send that meets a full socket is followed by FD_WRITE; WantWriting
//   posts a message of ours instead when the socket has room.
//
// The sockets of a thread share one window: a window each would cost a window
// handle per connection (the process has a bounded number of them) and a round
// trip to the window manager at every creation. Each open socket reports with
// a message number of its own, which is its index in the thread's table of
// sockets, so a report finds its back end in one step however many are open.
// A socket's reports still queued when it closes must not reach the next
// socket, which the system may give the same handle: its number rests until a
// fence message posted after the close has come back through the queue (the
// reports, posted before the close, were all ahead of it), and only then
// serves another socket.
#include "SocketBackEnd.h"

#include "Application.h"
#include "win/HiddenWindow.h"
#include "win/PostQueue.h"
#include "SocketErrors.h"
#include "SystemAddress.h"
#include "WinsockStart.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace {

class TWinSocket;

class TSocketWindow {
public:
    static std::shared_ptr<TSocketWindow> ForThisThread()
    {
        thread_local std::shared_ptr<TSocketWindow> window = std::make_shared<TSocketWindow>();
        return window;
    }

    TSocketWindow() : Window([this](UINT message, WPARAM wParam, LPARAM lParam) { Dispatch(message, wParam, lParam); })
    {
    }

    HWND Handle() const { return Window.Handle(); }

    // A message number for the reports of the socket that is about to open,
    // or 0 when all are taken.
    UINT Take(TWinSocket* socket)
    {
        UINT message = 0;
        if (!Free.empty()) {
            message = Free.back();
            Free.pop_back();
        } else if (NextFresh <= LastReport) {
            message = NextFresh++;
            Sockets.push_back(nullptr);
        } else {
            return 0;
        }
        Sockets[message - FirstReport] = socket;
        return message;
    }

    // The socket with this number has closed: its reports still queued are
    // dropped, and the number serves again once the fence is through.
    void Release(UINT message)
    {
        Sockets[message - FirstReport] = nullptr;
        if (FencePending) {
            RestingNext.push_back(message);
        } else {
            Resting.push_back(message);
            PostFence();
        }
    }

private:
    static constexpr UINT FenceMessage = WM_USER;
    // The private range of a window class of our own, up to where the
    // registered message numbers begin: far more than the sockets a process
    // may open.
    static constexpr UINT FirstReport = WM_USER + 16;
    static constexpr UINT LastReport = 0xBFFF;

    void PostFence()
    {
        // When the system queue is full, the numbers rest until a later close
        // posts the fence again.
        FencePending = PostMessageW(Window.Handle(), FenceMessage, 0, 0) != 0;
    }

    void Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

    THiddenWindow Window;
    std::vector<TWinSocket*> Sockets; // by message number, from FirstReport
    UINT NextFresh = FirstReport;
    std::vector<UINT> Free;
    std::vector<UINT> Resting;     // closed before the fence on its way was posted
    std::vector<UINT> RestingNext; // closed after
    bool FencePending = false;
};

// The messages a back end posts to itself, through the thread's queue. The
// first two belong to the open socket and are dropped when it closes.
enum TOwnMessage : UINT {
    SendNowMessage,   // WantWriting's
    ReadAgainMessage, // a report that came while reading was not watched
    PostedMessage,    // Post's: wParam connection, lParam what
};

class TWinSocket final : public TSocketBackEnd {
public:
    explicit TWinSocket(TEvents& events)
        : TSocketBackEnd(events),
          Window(TSocketWindow::ForThisThread()),
          Connection([this](UINT message, WPARAM wParam, LPARAM lParam) { Own(message, wParam, lParam); }),
          Posts([this](UINT message, WPARAM wParam, LPARAM lParam) { Own(message, wParam, lParam); })
    {
    }
    ~TWinSocket() override { Close(); }

    TOpened Open(const TIpAddress& ip, uint16_t port) override
    {
        sockaddr_storage address;
        socklen_t length = 0;
        ToSockaddr(ip, port, address, length);
        // Taken before the socket, while the previous one (closed below) still
        // holds its own.
        const UINT reports = Window->Take(this);
        if (reports == 0)
            return {WSAENOBUFS, "WSAAsyncSelect", 0};
        const SOCKET socket = ::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
        if (socket == INVALID_SOCKET) {
            const int error = WSAGetLastError();
            Window->Release(reports);
            return {error, "socket", 0};
        }
        // Not inherited by the programs we start.
        SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
        // Makes the socket non-blocking too.
        if (WSAAsyncSelect(socket, Window->Handle(), reports, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            const int error = WSAGetLastError();
            closesocket(socket);
            Window->Release(reports);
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
        Reports = reports;
        return {0, "", connectError};
    }

    void Close() override
    {
        if (Socket == INVALID_SOCKET)
            return;
        WSAAsyncSelect(Socket, Window->Handle(), 0, 0);
        closesocket(Socket);
        // The system may reuse the handle for the next socket: reports of
        // this one still queued must not be taken for the next one's.
        Window->Release(Reports);
        Connection.DropQueued();
        Socket = INVALID_SOCKET;
        Reports = 0;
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
            Connection.Post(ReadAgainMessage);
        }
    }

    void WantWriting() override
    {
        if (SendPosted || WriteBlocked)
            return; // a report is on its way
        SendPosted = true;
        Connection.Post(SendNowMessage);
    }

    // FD_WRITE comes only after a send met a full socket: nothing to stop.
    void StopWriting() override {}

    // FD_CLOSE always comes.
    void WatchClose(bool) override {}

    void Post(unsigned connection, int what) override { Posts.Post(PostedMessage, connection, what); }

    // A report of WSAAsyncSelect for this back end's number.
    void Report(WPARAM wParam, LPARAM lParam)
    {
        if (static_cast<SOCKET>(wParam) != Socket)
            return;
        Guarded([&] { SocketEvent(WSAGETSELECTEVENT(lParam), static_cast<uint16_t>(WSAGETSELECTERROR(lParam))); });
    }

private:
    // Handlers' exceptions are dealt with where they are fired; this is for
    // the socket's own failures (memory), which must not cross the system's
    // dispatcher.
    template <class Handler>
    static void Guarded(Handler&& handler)
    {
        try {
            handler();
        } catch (...) {
            Application::HandleException();
        }
    }

    void Own(UINT message, WPARAM wParam, LPARAM lParam)
    {
        Guarded([&] {
            switch (message) {
            case SendNowMessage:
                SendPosted = false;
                if (!WriteBlocked)
                    Events->Writable();
                break;
            case ReadAgainMessage:
                ReadAgainPosted = false;
                if (ReadWatched && ReadPending)
                    Events->Readable();
                break;
            case PostedMessage:
                Events->Posted(static_cast<unsigned>(wParam), static_cast<int>(lParam));
                break;
            default:
                break;
            }
        });
    }

    void SocketEvent(WORD event, uint16_t error)
    {
        switch (event) {
        case FD_CONNECT:
            Events->ConnectDone(error);
            break;
        case FD_WRITE:
            WriteBlocked = false;
            Events->Writable();
            break;
        case FD_READ:
            if (ReadWatched)
                Events->Readable();
            else
                ReadPending = true;
            break;
        case FD_CLOSE:
            Events->PeerClosed(error != 0 ? error : ResetSeenBySend());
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

    const std::shared_ptr<TSocketWindow> Window;
    // Destroyed after the socket is closed (members go in reverse).
    TPostReceiver Connection; // SendNow and ReadAgain: dropped at every close
    TPostReceiver Posts;      // Post's: dropped only with the back end
    SOCKET Socket = INVALID_SOCKET;
    UINT Reports = 0; // the open socket's message number
    // Reading watched: an FD_READ is handed on. While it is not, an FD_READ
    // only sets ReadPending, and watching again hands it on from the loop.
    bool ReadWatched = false;
    bool ReadPending = false;
    bool ReadAgainPosted = false;
    bool SendPosted = false;
    bool WriteBlocked = false; // a send met WSAEWOULDBLOCK: FD_WRITE will follow
};

void TSocketWindow::Dispatch(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == FenceMessage) {
        // Every report posted before the fence has been dispatched.
        FencePending = false;
        Free.insert(Free.end(), Resting.begin(), Resting.end());
        Resting.clear();
        Resting.swap(RestingNext);
        if (!Resting.empty())
            PostFence();
        return;
    }
    if (message < FirstReport || message >= NextFresh)
        return;
    // The socket may be destroyed inside: nothing of ours is touched after.
    if (TWinSocket* socket = Sockets[message - FirstReport])
        socket->Report(wParam, lParam);
}

} // namespace

std::unique_ptr<TSocketBackEnd> TSocketBackEnd::CreateSystem(TEvents& events)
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
