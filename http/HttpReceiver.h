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

    // How a body ends, told by the caller once the header is read.
    enum class TBodyEnd : uint8_t {
        // By the close (HTTP/1.0, and a response that says nothing else):
        // each arrival goes on as one block, and the close ends the body.
        AtClose,
        // After exactly the count of bytes given to StartBody. What comes
        // behind the end is no part of this response: it stays held.
        Length,
        // In chunks, each a line with its size in hexadecimal (extensions
        // after a ';' are ignored), its bytes, and exactly CR LF; a chunk of
        // size 0 ends them, and the trailer lines behind it, up to an empty
        // line, are dropped. Lines end as in a header (LF, or CR LF) and must
        // fit the room. A chunk's bytes go on as blocks of their own, never
        // with framing in them. Bytes behind the empty line stay held.
        Chunked,
        // No body at all (an answer to HEAD, 1xx, 204, 304): its end comes at
        // once, and whatever is held stays held.
        None,
    };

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
        Body,       // (Body) bytes of the body as they came (of chunks: a
                    // chunk's bytes without the framing), at most Room
        BodyEnd,    // (Body) the body is complete
        Failed,     // (Body) the bytes do not end the body as it must end: a
                    // length or chunks cut short by the close, or chunk
                    // framing that is broken. Text is the reason. The
                    // receiver drops what it holds, and whatever arrives
                    // after, until it is told what to read next
    };

    // ---- Bytes in --------------------------------------------------------------
    // Free room behind the bytes held; 0 when a line fills the whole room
    // without its end (such a line is too long ever to be cut), or when
    // bytes behind a body's end fill it.
    int Free() const { return Room - FLength; }
    // Where the next bytes go (Free() of them). The memory is taken at the
    // first use and held until Release.
    char* Space();
    // Count bytes were written at Space().
    void Commit(int Count);
    // Copies what fits of Data; returns how many bytes it took.
    size_t Feed(const char* Data, size_t Size);
    // The peer has closed: nothing more comes. For a body that ends at the
    // close, the body is complete; for one that ends otherwise and has not
    // ended, it has failed.
    void Close();

    // ---- Events out ------------------------------------------------------------
    // The next event, its bytes in Text (empty for those that carry none;
    // untouched for None). Whatever an event carries has left the receiver
    // before it is returned.
    TEvent Next(std::string& Text);

    // ---- What the bytes are read as ------------------------------------------
    void ExpectLines();
    void ExpectHeader();
    // The header has ended: what follows is its body, ended as End says
    // (Length: the byte count for TBodyEnd::Length). The bytes already held
    // are its first.
    void StartBody(TBodyEnd End, int64_t Length = 0);
    TMode Mode() const { return FMode; }

    // ---- Held bytes ------------------------------------------------------------
    // Bytes received and not yet handed on: the start of a line, or, in a
    // header, the lines behind the one being handled, or, once a body of a
    // length or of chunks has ended, bytes that came behind the response.
    const int32_t& Length() const { return FLength; }
    // Drops the bytes held: nothing more of this response is handed on.
    // The next response starts with ExpectHeader, which forgets how the last
    // body ended.
    void Discard();
    // Frees the memory when nothing is held.
    void Release();
    // Back to a fresh receiver: nothing held, no memory, lines expected.
    void Reset();
    // Body bytes handed on since the body started.
    int64_t BodyBytes() const { return FBodyBytes; }
    // The body's end has been handed out (BodyEnd).
    bool BodyDone() const { return FEndGiven; }

    // The event a line of a header is, by its text (the Headerless marker is
    // looked for in the first six bytes, in any letter case).
    static TEvent HeaderLineKind(const std::string& Line);

private:
    // Where a body of chunks stands: the size line, the chunk's bytes, the
    // CR LF behind them, the trailer lines after the last chunk.
    enum class TChunkStep : uint8_t { Size, Data, DataEnd, Trailer };

    TEvent NextOfBody(std::string& Text);
    TEvent NextChunk(std::string& Text);
    TEvent HandOn(std::string& Text, size_t Count);
    TEvent End(std::string& Text);
    TEvent Fail(std::string& Text, std::string Reason);
    // The length of the held line and of its line end (LF, or CR LF);
    // false when no LF is held yet.
    bool HeldLine(size_t& Size, size_t& EndSize) const;
    TEvent ReadChunkSize(std::string& Text, const char* Line, size_t Size);
    void Consume(size_t Count);
    void Forget();

    std::unique_ptr<char[]> FBuffer;
    int32_t FHead = 0;   // where the held bytes begin in FBuffer
    int32_t FLength = 0; // how many bytes are held from there
    TMode FMode = TMode::Lines;
    TBodyEnd FBodyEnd = TBodyEnd::AtClose;
    TChunkStep FChunkStep = TChunkStep::Size;
    bool FClosed = false;
    bool FEndGiven = false;
    bool FFailed = false;
    size_t FFirstBlock = 0; // a document without a header: its first line, given alone
    int64_t FLeft = 0;      // bytes still to come: of a Length body, or of the chunk
    int64_t FBodyBytes = 0;
};
