// The part of TWSocket that each system writes for itself: one TCP socket of
// the system, the bytes into and out of it, the readiness reports that the
// event loop brings, and work posted to the loop. Every rule of the component
// (states, events, read-ahead, send queue, TLS) lives in TWSocket.cpp and the
// units it is made of (SocketTls, ReadAheadPool), which drive a back end
// through this face; it names no type of any system.
// Error numbers are in the Windows Sockets numbering on every system.
#pragma once

#include "SocketAddress.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

class TSocketBackEnd {
public:
    // What a back end reports, always from the loop, never inside one of its
    // own calls. The receiver may destroy the back end inside any of them.
    class TEvents {
    public:
        // The outcome of the connect that Open started (0: connected).
        virtual void ConnectDone(int error) = 0;
        // While reading is watched: bytes, or the stream's end, wait in the
        // system. Also for bytes that came while it was not watched.
        virtual void Readable() = 0;
        // The socket takes bytes again, after a Send met a full socket or
        // after WantWriting.
        virtual void Writable() = 0;
        // While the close is watched (always, where the system reports it by
        // itself): the peer has closed or reset the connection.
        virtual void PeerClosed(int error) = 0;
        // A Post of this connection coming back from the loop.
        virtual void Posted(unsigned connection, int what) = 0;

    protected:
        ~TEvents() = default;
    };

    // The back end that sockets use: the system's (CreateSystem), unless a
    // test has put a factory of its own in its place.
    static std::unique_ptr<TSocketBackEnd> Create(TEvents& events);
    static std::unique_ptr<TSocketBackEnd> CreateSystem(TEvents& events);
    // For tests only, which wrap the system's back end to hold a connect up
    // without leaving loopback; empty restores the system's. Set it on the
    // loop's thread while no socket is being made.
    using TFactory = std::function<std::unique_ptr<TSocketBackEnd>(TEvents& events)>;
    static void SetFactory(TFactory factory);
    virtual ~TSocketBackEnd() = default;

    // Every later report goes to events: a connect that tried several
    // addresses hands the one that connected on to the socket.
    void Retarget(TEvents& events) { Events = &events; }

    // Brings up the system's socket service for the process: 0, or its error.
    static int StartSocketService();
    // The TCP port of a service name ("http"); false when the system has none.
    static bool LookupService(const std::string& name, uint16_t& port);
    // The error number to report when no thread could be started for a lookup.
    static int ThreadStartError(const std::system_error& e);

    struct TOpened {
        int Error = 0;           // a socket call failed: nothing is open
        const char* Call = "";   // the call that failed, for the message
        int ConnectError = 0;    // connect() failed at once; the socket is open
    };
    // Opens a non-blocking socket and starts connecting it. Without an error,
    // ConnectDone follows from the loop; with a ConnectError it does not, and
    // the caller decides (a refusal is reported later, anything else closes).
    virtual TOpened Open(const TIpAddress& address, uint16_t port) = 0;
    // Closes the socket without any report; reports still queued for it are
    // dropped. Nothing happens when none is open.
    virtual void Close() = 0;

    // Bytes read (> 0), 0 at the stream's end, or -1 with error set
    // (WsaError::WouldBlock when nothing waits).
    virtual int Receive(char* buffer, size_t size, int& error) = 0;
    // Bytes the socket took (>= 0), or -1 with error set. WsaError::WouldBlock
    // means the socket is full: Writable follows when it takes bytes again.
    virtual int Send(const char* data, size_t size, int& error) = 0;
    // Hands bytes offset.. of data to the socket as far as it takes them now.
    // Returns 0 when all have gone (data is then emptied), WouldBlock when
    // the socket is full (Writable comes when it takes more), or the send's
    // error.
    int SendFrom(std::string& data, size_t& offset)
    {
        while (offset < data.size()) {
            int error = 0;
            const int n = Send(data.data() + offset, data.size() - offset, error);
            if (n < 0)
                return error;
            offset += static_cast<size_t>(n);
        }
        data.clear();
        offset = 0;
        return 0;
    }

    virtual void WatchReading(bool on) = 0;
    // Writable is wanted from the loop, as soon as the socket takes bytes.
    virtual void WantWriting() = 0;
    // Writable is not wanted unless a Send meets a full socket.
    virtual void StopWriting() = 0;
    // Whether the peer's close is reported while reading is not watched.
    virtual void WatchClose(bool on) = 0;

    // Posted comes back with both numbers, from the loop; destroying the back
    // end drops what is still queued.
    virtual void Post(unsigned connection, int what) = 0;

protected:
    explicit TSocketBackEnd(TEvents& events) : Events(&events) {}

    TEvents* Events;
};
