// The TLS part of a TWSocket connection; see SocketTls.h.
#include "SocketTls.h"

#include "ReadAheadPool.h"
#include "SocketErrors.h"

#include <algorithm>

namespace {

// Plaintext sealed per step of the send queue: the ciphertext buffer never
// holds more than about this much.
constexpr size_t SendChunk = 64 * 1024;

} // namespace

TSocketTls::TSocketTls(TSocketBackEnd& back, const TTlsHostName& host, uint16_t port)
    : Back(&back), Session(host, port)
{
}

int TSocketTls::Pull(int& err)
{
    if (InputEnded) {
        // The session has seen the end and still wants more: it never says
        // so, but a loop must not spin on it.
        err = WsaError::ConnectionReset;
        return -1;
    }
    // Borrowed for this read only: the session keeps what it is given.
    TPooledBuffer cipher;
    const int n = Back->Receive(cipher.Get(), TReadAheadPool::BufferSize, err);
    if (n == 0) {
        Session.PutEndOfInput();
        InputEnded = true;
    } else if (n > 0) {
        Session.PutInput(cipher.Get(), static_cast<size_t>(n));
    }
    return n;
}

int TSocketTls::Flush()
{
    Session.TakeOutput(CipherOut);
    const int error = Back->SendFrom(CipherOut, CipherOffset);
    return error == WsaError::WouldBlock ? 0 : error;
}

TSocketTls::THandshake TSocketTls::Handshake(int& error, std::string& detail)
{
    for (;;) {
        const TTlsSession::TStep step = Session.Handshake();
        const int sendError = Flush(); // a failed handshake's alert goes out too, if it can
        if (step == TTlsSession::TStep::Failed) {
            error = Session.Error();
            detail = Session.ErrorText();
            return THandshake::Failed;
        }
        if (sendError != 0) {
            error = sendError;
            detail.clear();
            return THandshake::Failed;
        }
        if (step == TTlsSession::TStep::Done)
            return THandshake::Done;
        int err = 0;
        if (Pull(err) < 0) {
            if (err == WsaError::WouldBlock)
                return THandshake::NeedInput;
            error = err;
            detail.clear();
            return THandshake::Failed;
        }
    }
}

TSocketTls::TSeal TSocketTls::Seal(const std::string& queue, size_t& offset, int& error)
{
    for (;;) {
        if (const int sendError = Flush()) {
            error = sendError;
            return TSeal::SendFailed;
        }
        if (Pending())
            return TSeal::Waiting;
        if (offset >= queue.size())
            return TSeal::Sent;
        const size_t n = std::min(queue.size() - offset, SendChunk);
        if (!Session.Write(queue.data() + offset, n))
            return TSeal::SessionFailed;
        offset += n;
    }
}

int TSocketTls::Fill(char* buffer, size_t& end, bool& ended, int& error)
{
    const int result = Decrypt(buffer, end, ended, error);
    // For reads, which fire no events: a failed send is met again, and
    // reported, by the send queue.
    if (Flush() != 0)
        Back->WantWriting();
    return result;
}

int TSocketTls::Decrypt(char* buffer, size_t& end, bool& ended, int& error)
{
    const size_t size = TReadAheadPool::BufferSize;
    for (;;) {
        const int r = Session.Read(buffer + end, static_cast<int>(size - end));
        if (r > 0) {
            end += static_cast<size_t>(r);
            if (end == size)
                return 1;
            continue;
        }
        if (r == 0) {
            ended = true; // close_notify
            return end > 0 ? 1 : 0;
        }
        if (end > 0)
            return 1;
        if (r == TTlsSession::Failed)
            return SessionFailed;
        int err = 0;
        if (Pull(err) < 0) {
            if (err != WsaError::WouldBlock)
                error = err;
            return -1;
        }
    }
}

void TSocketTls::SayGoodbye()
{
    Session.Shutdown();
    Session.TakeOutput(CipherOut);
    Back->SendFrom(CipherOut, CipherOffset);
}
