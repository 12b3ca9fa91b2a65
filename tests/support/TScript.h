// What a TScriptedServer does on one accepted connection, step by step.
//
//   TScript s;
//   s.ReadHeader()                                   // up to the empty line
//    .ReadBytes(20000)                               // then a body of 20000 bytes
//    .SendSplitAt("HTTP/1.0 200 OK\r\n\r\nab", {16, 17}, 50)   // cut between CR and LF
//    .Pause(100)
//    .Send(std::string("x\0y", 3))
//    .Reset();                                       // RST instead of FIN
//
// A script that does not end with Close, Reset or HoldOpen ends with Close.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct TScriptStep {
    enum TKind { ReadHeader, ReadBytes, Send, Pause, Close, Reset, HoldOpen };
    TKind Kind;
    std::string Bytes;                  // Send
    std::vector<std::size_t> Cuts;      // Send: positions where a new piece starts
    std::size_t Count = 0;              // ReadBytes
    int Ms = 0;                         // Pause; Send: pause between pieces; HoldOpen: limit (0: the server's)

    const char* Name() const;
};

class TScript {
public:
    // Waits for the request header: bytes up to and including the first empty
    // line (CR LF CR LF, LF LF, or LF CR LF). Bytes that came with it remain
    // for the next read step.
    TScript& ReadHeader();
    // Waits for n more bytes after everything earlier steps consumed.
    TScript& ReadBytes(std::size_t n);
    // Sends the bytes as they are (zero bytes included; empty sends nothing).
    TScript& Send(std::string bytes);
    // Sends in pieces starting at each cut position, pausing pauseMs between
    // pieces so that each arrives in a read of its own.
    TScript& SendSplitAt(std::string bytes, std::vector<std::size_t> cuts, int pauseMs = 50);
    // Sends in pieces of pieceSize bytes (1: byte by byte), pausing between them.
    TScript& SendInPieces(std::string bytes, std::size_t pieceSize, int pauseMs = 20);
    TScript& Pause(int ms);
    // Orderly close: FIN, then the server reads on until the client closes
    // too (bounded), so that unread request bytes cannot turn it into a reset.
    TScript& Close();
    // Closes with SO_LINGER 0: the client sees a reset.
    TScript& Reset();
    // Answers nothing more and reads on until the client closes, at most
    // limitMs (0: the server's HoldLimitMs); for time-out tests.
    TScript& HoldOpen(int limitMs = 0);

    // The usual exchange: read the header, send the response, close.
    static TScript Respond(std::string response);

    const std::vector<TScriptStep>& Steps() const { return FSteps; }

private:
    TScript& Add(TScriptStep step);
    std::vector<TScriptStep> FSteps;
};
