// The receive path of a response as a value: bytes go in as the socket hands
// them over, events come out: the lines of a header (the status line first),
// its end, the start of a document that came without a header, body bytes,
// and the end of the body. No I/O, no event loop: the component reads into
// Space(), commits what it read, and takes the events one by one with Next(),
// so that a handler that raises costs only its own event.
//
// What the bytes are read as is the caller's to say, at every change of its
// state: lines (a proxy's answer, or anything outside a response), a header,
// or a body with the way that body ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class THttpReceiver {
public:
    // Room for received bytes: the longest line with its line end, and the
    // largest body block.
    static constexpr int Room = 8192;

    // How a body ends. HTTP/1.0 ends every body by the close, and that is the
    // only way carried out: each arrival goes on as one block, and the close
    // ends the body. A body of Content-Length bytes, the chunked transfer
    // coding and the answers without a body (HEAD, 1xx, 204, 304) join here as
    // further values, with their cases in Next() and Close().
    enum class TBodyEnd : uint8_t { AtClose };

    enum class TMode : uint8_t {
        Lines,  // lines with no meaning to the receiver
        Header, // the lines of a response header
        Body,   // the body, as it came
    };

    enum class TEvent : uint8_t {
        None,       // nothing complete: the start of a line waits for the rest
        Line,       // (Lines) a line, without its line end
        HeaderLine, // (Header) a line that is not empty, without its line end
        HeaderEnd,  // (Header) the empty line that ends the header
        Headerless, // (Header) a line that begins a document without a header
                    // ("<HTML>" in any letter case), without its line end. The
                    // receiver reads a body ended by the close from here on,
                    // and the line, as it came, is its first block
        Body,       // (Body) bytes of the body as they came, at most Room
        BodyEnd,    // (Body) the body is complete
    };

    // ---- Bytes in --------------------------------------------------------------
    // Free room behind the bytes held; 0 when a line fills the whole room
    // without its end: such a line is too long ever to be cut.
    int Free() const { return Room - FLength; }
    // Where the next bytes go (Free() of them). The memory is taken at the
    // first use and held until Release.
    char* Space();
    // Count bytes were written at Space().
    void Commit(int Count);
    // Copies what fits of Data; returns how many bytes it took.
    size_t Feed(const char* Data, size_t Size);
    // The peer has closed: nothing more comes. For a body that ends at the
    // close, the body is complete.
    void Close();

    // ---- Events out ------------------------------------------------------------
    // The next event, its bytes in Text (empty for those that carry none;
    // untouched for None). Whatever an event carries has left the receiver
    // before it is returned.
    TEvent Next(std::string& Text);

    // ---- What the bytes are read as ------------------------------------------
    void ExpectLines();
    void ExpectHeader();
    // The header has ended: what follows is its body, ended as End says. The
    // bytes already held are its first.
    void StartBody(TBodyEnd End);
    TMode Mode() const { return FMode; }

    // ---- Held bytes ------------------------------------------------------------
    // Bytes received and not yet handed on: the start of a line, or, in a
    // header, the lines behind the one being handled.
    const int32_t& Length() const { return FLength; }
    // Drops the bytes held: nothing more of this response is handed on.
    void Discard();
    // Frees the memory when nothing is held.
    void Release();
    // Back to a fresh receiver: nothing held, no memory, lines expected.
    void Reset();
    // Body bytes handed on since the body started.
    int64_t BodyBytes() const { return FBodyBytes; }

    // The event a line of a header is, by its text (the Headerless marker is
    // looked for in the first six bytes, in any letter case).
    static TEvent HeaderLineKind(const std::string& Line);

private:
    void Consume(size_t Count);

    std::unique_ptr<char[]> FBuffer;
    int32_t FLength = 0;
    TMode FMode = TMode::Lines;
    TBodyEnd FBodyEnd = TBodyEnd::AtClose;
    bool FClosed = false;
    bool FEndGiven = false;
    size_t FFirstBlock = 0; // a document without a header: its first line, given alone
    int64_t FBodyBytes = 0;
};
