// TWSocket: an asynchronous TCP client socket on non-blocking POSIX sockets and
// the event loop. Every event arrives on the loop's thread with the sender and a
// 16-bit error word in the Windows Sockets numbering (0 = success).
#pragma once

#include "Exception.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

class ESocketException : public Exception {
public:
    using Exception::Exception;
};

// Fixed English text for an error number; "Not a WinSock error" for unknown ones.
std::string SocketErrorText(int errorCode);

class TWSocket {
public:
    using TSocketEvent = std::function<void(TWSocket* Sender, uint16_t Error)>;
    using TBgExceptionEvent = std::function<void(TWSocket* Sender, std::exception_ptr E)>;

    // Name resolution seam: returns 0 and the first address's text, or a
    // Windows Sockets error number (11001 for an unknown host). Runs off the
    // event loop thread. Tests replace it to make a lookup fail without any
    // query leaving the machine.
    using TResolver = std::function<int(const std::string& host, std::string& address)>;
    static void SetResolver(TResolver resolver); // empty restores the system resolver

    TWSocket();
    ~TWSocket();
    TWSocket(const TWSocket&) = delete;
    TWSocket& operator=(const TWSocket&) = delete;

    // Settings that may change only while the socket is closed
    // ("Cannot change Addr if not closed", likewise Port and Proto).
    const std::string& Addr() const;
    void SetAddr(const std::string& value);
    const std::string& Port() const;
    void SetPort(const std::string& value);
    const std::string& Proto() const;
    void SetProto(const std::string& value);

    const std::string& DnsResult() const;
    int LastError() const;
    bool MultiThreaded() const;
    void SetMultiThreaded(bool value);

    void DnsLookup(const std::string& hostName);
    void Connect();
    void Close();
    // Up to size bytes; 0 when the peer closed; -1 when nothing can be read
    // (LastError 10035 when simply nothing is waiting).
    int Receive(void* buffer, int size);
    void Send(const void* data, int length);
    void PumpMessages();

    TSocketEvent OnDnsLookupDone;
    TSocketEvent OnSessionConnected;
    TSocketEvent OnDataAvailable;
    TSocketEvent OnDataSent;
    TSocketEvent OnSessionClosed;
    TBgExceptionEvent OnBgException;

private:
    struct TImpl;
    std::unique_ptr<TImpl> Impl;
};
