// The TLS part of a TWSocket connection: the glue between the socket's state
// machine and its TTlsSession. The socket moves ciphertext in and out through
// its back end, the session turns it into plaintext and back; this class does
// the moving (the handshake's steps, sealing the send queue, opening received
// records into the read-ahead buffer, our close_notify) and leaves every
// event, and every decision about the connection's state, to TWSocket.cpp.
#pragma once

#include "SocketBackEnd.h"
#include "TlsHostName.h"
#include "TlsSession.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TSocketTls {
public:
    // Raises ESocketException when the session cannot be set up for host;
    // port is the connection's, for the sessions kept (TlsSession.h).
    TSocketTls(TSocketBackEnd& back, const TTlsHostName& host, uint16_t port);
    TSocketTls(const TSocketTls&) = delete;
    TSocketTls& operator=(const TSocketTls&) = delete;

    enum class THandshake { Done, NeedInput, Failed };
    // Moves the handshake on as far as the received bytes allow. NeedInput:
    // nothing more waits in the socket. Failed: error and its detail (the
    // session's; empty for a failed socket call).
    THandshake Handshake(int& error, std::string& detail);

    // Hands the session's ciphertext to the socket as far as it takes it now;
    // Writable carries the rest. Returns 0, or the send's error.
    int Flush();
    // Whether ciphertext waits for the socket to take it.
    bool Pending() const { return CipherOffset < CipherOut.size(); }

    enum class TSeal { Sent, Waiting, SendFailed, SessionFailed };
    // Seals queue from offset on, a chunk at a time, each only once the
    // ciphertext of the one before has gone. Sent: all of it sealed and
    // gone (offset then stands at the queue's end). Waiting: ciphertext is
    // pending, and Writable comes for it. SendFailed: the send's error in
    // error. SessionFailed: Error() tells.
    TSeal Seal(const std::string& queue, size_t& offset, int& error);

    // What Fill returns when the session has failed: Error() tells.
    static constexpr int SessionFailed = -2;
    // Plaintext into buffer (TReadAheadPool::BufferSize bytes) from end on,
    // until it is full or the session needs more ciphertext than has
    // arrived; ciphertext is pulled from the socket only while nothing has
    // been added, so that a fill never waits on a read that finds nothing.
    // 1 when bytes were added, 0 at the end of the stream (ended is set with
    // the peer's close_notify), -1 when nothing waits (error 0) or the socket
    // failed (error set), or SessionFailed. An end or a failure met behind
    // some data is left for the next fill: the session keeps reporting it.
    // What the session produced meanwhile is sent as far as the socket takes
    // it; a failed send is left for the send queue to meet and report.
    int Fill(char* buffer, size_t& end, bool& ended, int& error);

    // Received bytes that the socket read before TLS started: they belong to
    // the session now, as if it had read them from the socket itself.
    void PutInput(const char* data, size_t length) { Session.PutInput(data, length); }
    // Received bytes that the session holds where the socket's readiness
    // cannot show them.
    bool HasBufferedInput() const { return Session.HasBufferedInput(); }

    // The socket's connection runs on another back end from now on: set up
    // before a connect that tries several addresses, the session goes to the
    // one that connected.
    void UseBackEnd(TSocketBackEnd& back) { Back = &back; }

    // Our close_notify, if the socket takes it at once: a close never waits.
    void SayGoodbye();

    int Error() const { return Session.Error(); }
    const std::string& ErrorText() const { return Session.ErrorText(); }
    std::string Protocol() const { return Session.Protocol(); }
    bool Resumed() const { return Session.Resumed(); }

private:
    // One read of ciphertext into the session: > 0 bytes, 0 at the end of
    // the stream, -1 with err set (WsaError::WouldBlock when nothing waits).
    int Pull(int& err);
    int Decrypt(char* buffer, size_t& end, bool& ended, int& error);

    TSocketBackEnd* Back;
    TTlsSession Session;
    std::string CipherOut; // ciphertext the socket has not taken yet
    size_t CipherOffset = 0;
    bool InputEnded = false; // the socket's end has been handed to the session
};
