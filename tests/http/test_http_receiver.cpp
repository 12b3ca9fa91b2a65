// THttpReceiver, the receive path without a connection: received bytes in,
// events out. Each response of the table is fed whole, cut at every position,
// and in pieces of one, two and three bytes, and must give the same events:
// the lines of its header with their line ends taken off as the component
// has always taken them (LF, or CR LF; a CR elsewhere stays), the stop at a
// zero byte, the document without a header, body bytes as they came, and the
// end at the close.
#include "HttpReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;
using TEvent = THttpReceiver::TEvent;

// Plays the component's part: a header is awaited, its end (or a document
// without one) starts a body that ends at the close. Body blocks are joined
// into one entry, since where they are cut follows the arrivals; everything
// else is recorded as it comes. A line that fills the whole room ends the
// run, as "HTTP line too long" ends the component's.
class TDriver {
public:
    // Start and the body's end are fixed here, but the end is used later, when Drain meets the end
    // of a header. A test that wants a body without a header passes Lines and calls StartBody on
    // the public Receiver itself.
    explicit TDriver(THttpReceiver::TMode Start = THttpReceiver::TMode::Header,
                     THttpReceiver::TBodyEnd End = THttpReceiver::TBodyEnd::AtClose, int64_t Length = 0)
        : BodyEnd(End), BodyLength(Length)
    {
        // A fresh receiver is expected to hand out plain lines, so Header is the one mode that
        // needs a call here.
        if (Start == THttpReceiver::TMode::Header)
            Receiver.ExpectHeader();
    }

    // The bytes are taken by value because the loop eats the string from the front. Feed may take
    // less than it is offered: with 20000 bytes of body it stops when its room is full, Drain
    // empties the room, and the next turn offers the rest.
    void Arrive(std::string Bytes)
    {
        // TooLong is not cleared again, so once a line has overflowed, later arrivals are ignored,
        // as on a connection that has been given up.
        while (!Bytes.empty() && !TooLong) {
            const size_t taken = Receiver.Feed(Bytes.data(), Bytes.size());
            Bytes.erase(0, taken);
            Drain();
            // Nothing was taken although bytes were offered: the room was full and the last Drain
            // freed none of it, so it holds a line without an end. With 8191 bytes and CR LF, the
            // room of 8192 is full after the CR and the LF finds no place. A failed body must go
            // on taking what it drops, or this would log "too long" behind the failure.
            if (taken == 0)
                TooLong = true;
        }
    }

    // Close by itself hands out nothing; the end of the body, or its failure, comes from Next, so
    // the events must be drained once more afterwards.
    void Close()
    {
        Receiver.Close();
        Drain();
    }

    // A snapshot that can be asked for at any time. RunBody takes one before the close and one
    // after it, and relies on the first being the beginning of the second.
    Strings Events() const
    {
        // "too long" goes into the copy and not into Log, so asking twice does not record it
        // twice.
        Strings all = Log;
        if (TooLong)
            all.push_back("too long");
        return all;
    }

    // Open to the tests, which start a body on it directly and read what it still holds.
    THttpReceiver Receiver;
    Strings Blocks; // every Body event's bytes, in order

private:
    // Takes events until None, so that after it the receiver holds just what it cannot hand out
    // yet, such as the start of a line or bytes behind a finished response.
    void Drain()
    {
        std::string text;
        // The text is filled by Next on each call, and the same string serves for all events;
        // whatever is to be kept has to be copied before the next turn.
        for (TEvent e = Receiver.Next(text); e != TEvent::None; e = Receiver.Next(text)) {
            switch (e) {
            case TEvent::Line:
                Log.push_back("line " + text);
                break;
            case TEvent::HeaderLine:
                Log.push_back("header " + text);
                break;
            case TEvent::HeaderEnd:
                EXPECT_TRUE(text.empty());
                Log.push_back("end of header");
                // This must come before the next call of Next: the bytes behind the header may be
                // in the room already, and this call decides how they are read, as data up to the
                // close, as a counted length or as chunks.
                Receiver.StartBody(BodyEnd, BodyLength);
                break;
            // No StartBody here: the receiver has gone over to the body on its own, and the end
            // chosen for the driver plays no part. The text is the marker line without its line
            // end; the same line comes once more, whole, as the first body bytes.
            case TEvent::Headerless:
                EXPECT_EQ(Receiver.Mode(), THttpReceiver::TMode::Body) << "a body ended by the close follows";
                Log.push_back("headerless " + text);
                break;
            case TEvent::Body:
                EXPECT_FALSE(text.empty()) << "a block carries bytes";
                EXPECT_LE(text.size(), size_t(THttpReceiver::Room));
                // Even the last block of a body arrives before the body counts as done. For a
                // length of 5 and "hello", the block comes first and BodyDone turns true with the
                // BodyEnd event that follows.
                EXPECT_FALSE(Receiver.BodyDone());
                Blocks.push_back(text);
                // Searching backwards from position 0 tests for a prefix. If the last entry is a
                // body, the block is added to it; otherwise an empty entry is opened first. So
                // "he" and "llo" from two arrivals give the single entry "body hello", the same as
                // one arrival does.
                if (Log.empty() || Log.back().rfind("body ", 0) != 0)
                    Log.push_back("body ");
                Log.back() += text;
                break;
            case TEvent::BodyEnd:
                // For a length or for chunks this comes as soon as the last byte is read, without
                // a close; a body up to the close gets it from Close.
                EXPECT_TRUE(Receiver.BodyDone());
                Log.push_back("end of body");
                break;
            case TEvent::Failed:
                // A failed body is not a finished one. Callers can tell the two apart by BodyDone,
                // even after the event is gone.
                EXPECT_FALSE(Receiver.BodyDone());
                EXPECT_EQ(Receiver.Length(), 0) << "a broken body keeps nothing";
                Log.push_back("failed " + text);
                break;
            // The loop's condition stops at None, so this case just completes the switch.
            case TEvent::None:
                break;
            }
        }
    }

    // How the body behind a header ends, with its length; both wait here until HeaderEnd.
    THttpReceiver::TBodyEnd BodyEnd;
    int64_t BodyLength;
    // Grows at its end, and its last entry may still be extended while that is a body.
    Strings Log;
    // Kept beside Log, since the receiver has no event for it; Events turns it into an entry.
    bool TooLong = false;
};

// Piece must not be 0, or the loop would not advance. The last piece may be shorter, since substr
// stops at the end of the input. An empty input makes no arrival at all, just the close.
Strings FeedInPieces(const std::string& Input, size_t Piece, THttpReceiver::TMode Start)
{
    TDriver d(Start);
    for (size_t at = 0; at < Input.size(); at += Piece)
        d.Arrive(Input.substr(at, Piece));
    d.Close();
    return d.Events();
}

// Cut may be anything from 0 to the size of the input. At both ends one of the two halves is
// empty, and Arrive does nothing with an empty string.
Strings FeedCutAt(const std::string& Input, size_t Cut, THttpReceiver::TMode Start)
{
    TDriver d(Start);
    d.Arrive(Input.substr(0, Cut));
    d.Arrive(Input.substr(Cut));
    d.Close();
    return d.Events();
}

// One input and the whole record expected of it, the close included. The starting mode stands last
// with a default, so a row names it just when it reads lines outside a header.
struct FramingCase {
    const char* why;
    std::string input;
    Strings events;
    THttpReceiver::TMode start = THttpReceiver::TMode::Header;
};

// GoogleTest calls this to show a parameter. The reason says more than a dump of the struct, whose
// input may be thousands of bytes long.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.why; }

// Filler for lines near the size of the room; it holds no line end and no zero byte, so its length
// alone decides the outcome.
const std::string LongText(size_t Size) { return std::string(Size, 'a'); }

// Rows with a zero byte in the input need the s suffix: a plain literal turned into a std::string
// would end at the first zero, and the row would test a shorter input. An event that holds a zero
// byte needs it as well. Events list lines without their line ends, but body bytes with them.
const FramingCase FramingCases[] = {
    {"CR LF lines, then the body up to the close",
     "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nbody\r\nmore",
     {"header HTTP/1.0 200 OK", "header Content-Type: text/plain", "end of header", "body body\r\nmore",
      "end of body"}},
    {"bare LF ends a line; a CR stays unless right before the LF",
     "HTTP/1.0 200 OK\nX-A: b\r\r\nX-B: c\rd\r\n\nbody",
     {"header HTTP/1.0 200 OK", "header X-A: b\r", "header X-B: c\rd", "end of header", "body body",
      "end of body"}},
    {"a CR alone ends nothing", "HTTP/1.0 200 OK\r\nX: a\rb\r\r\n\r\n",
     {"header HTTP/1.0 200 OK", "header X: a\rb\r", "end of header", "end of body"}},
    {"an empty line first ends the header at once", "\r\nHTTP/1.0 200 OK\r\n",
     {"end of header", "body HTTP/1.0 200 OK\r\n", "end of body"}},
    {"a zero byte hides the lines behind it", "HTTP/1.0 200 OK\r\nX-A: a\0b\r\nX-B: c\r\n\r\nbody"s,
     {"header HTTP/1.0 200 OK"}},
    {"zero bytes and line ends in a body go on as they came", "HTTP/1.0 200 OK\r\n\r\na\0b\r\n\n\0"s,
     {"header HTTP/1.0 200 OK", "end of header", "body a\0b\r\n\n\0"s, "end of body"}},
    {"a document without a header keeps every byte",
     "<hTmL>\r\n<body>\n\r\nline\r\r\n\0zero\n</html>"s,
     {"headerless <hTmL>", "body <hTmL>\r\n<body>\n\r\nline\r\r\n\0zero\n</html>"s, "end of body"}},
    {"the marker on a later line starts the document there",
     "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n<HTML>\nrest\r\n",
     {"header HTTP/1.0 200 OK", "header Content-Type: text/plain", "headerless <HTML>", "body <HTML>\nrest\r\n",
      "end of body"}},
    {"the marker needs all six bytes at the start of the line", "<HTML\r\n x<HTML>\r\n\r\n",
     {"header <HTML", "header  x<HTML>", "end of header", "end of body"}},
    {"an empty body still ends", "HTTP/1.0 204 No Content\r\n\r\n",
     {"header HTTP/1.0 204 No Content", "end of header", "end of body"}},
    {"a close inside the header leaves the cut line unhanded", "HTTP/1.0 200 OK\r\nX-Cut-Sh",
     {"header HTTP/1.0 200 OK"}},
    {"nothing at all", "", {}},
    {"a line of 8190 bytes fits the room with its CR LF",
     "HTTP/1.0 200 OK\r\n" + LongText(8190) + "\r\n\r\nbody",
     {"header HTTP/1.0 200 OK", "header " + LongText(8190), "end of header", "body body", "end of body"}},
    {"a line of 8191 bytes fits the room with its LF", "HTTP/1.0 200 OK\r\n" + LongText(8191) + "\n\r\nbody",
     {"header HTTP/1.0 200 OK", "header " + LongText(8191), "end of header", "body body", "end of body"}},
    {"a line of 8191 bytes and CR LF is too long", "HTTP/1.0 200 OK\r\n" + LongText(8191) + "\r\n\r\nbody",
     {"header HTTP/1.0 200 OK", "too long"}},
    {"a zero byte early in a long header fills the room", "X\0"s + LongText(9000) + "\r\n\r\n",
     {"too long"}},
    {"lines outside a header: an empty one and the marker are lines too",
     "HTTP/1.0 200 Connection established\r\n<HTML>\r\n\r\nafter\n",
     {"line HTTP/1.0 200 Connection established", "line <HTML>", "line ", "line after"},
     THttpReceiver::TMode::Lines},
};

class Framing : public testing::TestWithParam<FramingCase> {};

// A row states its events once, and each way of cutting must reproduce them. A difference between
// the runs points to state lost between two calls of Feed, such as a CR that arrives without its
// LF.
TEST_P(Framing, GivesTheSameEventsWhereverTheBytesAreCut)
{
    const FramingCase& c = GetParam();
    // One more than the size gives a single arrival, and keeps the piece from being 0 for the
    // empty input.
    EXPECT_EQ(FeedInPieces(c.input, c.input.size() + 1, c.start), c.events) << "whole";
    for (size_t piece : {1, 2, 3})
        EXPECT_EQ(FeedInPieces(c.input, piece, c.start), c.events) << "pieces of " << piece;
    // Every cut of short inputs; the long ones around the room's edge.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
        // Each cut feeds the whole input again, so inputs of thousands of bytes are tried at two
        // places: cuts 0 to 40, around the first line, and 8150 to 8240. The status line takes 17
        // bytes, so a line of 8190 bytes with its CR LF ends at 17 + 8192 = 8209, inside the
        // second range.
        if (c.input.size() > 200 && cut > 40 && (cut < 8150 || cut > 8240))
            continue;
        // ASSERT stops at the first cut that differs, so one mistake does not fill the output with
        // a message for each cut.
        ASSERT_EQ(FeedCutAt(c.input, cut, c.start), c.events) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Framing, testing::ValuesIn(FramingCases));

// ---- Body blocks ----------------------------------------------------------------

TEST(ReceiverBody, EachArrivalIsOneBlockAndTheHeadersRestIsTheFirst)
{
    // Blocks are compared here, not Events, because Events joins neighbouring blocks and would
    // hide where they were cut.
    struct Case {
        const char* why;
        Strings arrivals;
        Strings blocks;
    } const cases[] = {
        {"the rest behind the header, then each arrival",
         {"HTTP/1.0 200 OK\r\n\r\nfirst", "second", "third"},
         {"first", "second", "third"}},
        {"nothing behind the header: the first arrival is the first block",
         {"HTTP/1.0 200 OK\r\n\r\n", "first"},
         {"first"}},
        {"a document without a header: its first line alone, then the rest",
         {"<html>\nrest\n", "more"},
         {"<html>\n", "rest\n", "more"}},
    };
    for (const Case& c : cases) {
        TDriver d;
        for (const std::string& a : c.arrivals)
            d.Arrive(a);
        d.Close();
        EXPECT_EQ(d.Blocks, c.blocks) << c.why;
    }
}

// More is offered than fits: Feed takes exactly the room and reports it, and leaves the other 100
// bytes with the caller.
TEST(ReceiverBody, AFullRoomOfBodyIsOneBlockOfRoomBytes)
{
    THttpReceiver r;
    r.StartBody(THttpReceiver::TBodyEnd::AtClose);
    const std::string body(THttpReceiver::Room + 100, 'b');
    EXPECT_EQ(r.Feed(body.data(), body.size()), static_cast<size_t>(THttpReceiver::Room));
    std::string text;
    ASSERT_EQ(r.Next(text), TEvent::Body);
    EXPECT_EQ(text.size(), static_cast<size_t>(THttpReceiver::Room));
    // Taking the block gives its whole room back at once, while BodyBytes goes on counting what
    // has been handed out.
    EXPECT_EQ(r.Free(), THttpReceiver::Room);
    EXPECT_EQ(r.BodyBytes(), THttpReceiver::Room);
}

// ---- What is held, and what a caller does with it ------------------------------

TEST(ReceiverHeld, AnEventHasLeftTheReceiverBeforeItIsReturned)
{
    // A proxy's answer to CONNECT: whatever is behind its end is what the
    // tunnel must see as held at that moment.
    THttpReceiver r;
    // 20 bytes in all: 17 for the status line with its CR LF, 2 for the empty line and 1 behind
    // them. Without ExpectHeader the empty line is an ordinary line, not the end of a header.
    const std::string answer = "HTTP/1.0 200 OK\r\n\r\nX";
    r.Feed(answer.data(), answer.size());
    std::string text;
    ASSERT_EQ(r.Next(text), TEvent::Line);
    // The line's 17 bytes are gone already, which leaves CR LF and the X. If the line were removed
    // on the next call instead, Length would still say 20 here.
    EXPECT_EQ(r.Length(), 3);
    ASSERT_EQ(r.Next(text), TEvent::Line);
    EXPECT_EQ(text, "");
    EXPECT_EQ(r.Length(), 1);
    // The X has no line end yet, so it stays held and makes no event.
    EXPECT_EQ(r.Next(text), TEvent::None);
    EXPECT_EQ(text, "") << "None leaves the text alone";
}

TEST(ReceiverHeld, DiscardDropsWhatFollowsTheLineBeingHandled)
{
    // A relocation: the body of the moved response never reaches anyone.
    THttpReceiver r;
    r.ExpectHeader();
    const std::string moved = "HTTP/1.0 302 Found\r\nLocation: /a\r\n\r\nbody\r\nof the 302\r\n";
    r.Feed(moved.data(), moved.size());
    std::string text;
    // Reads past the status line and the Location field and stops at the header's end, while the
    // body is still held.
    while (r.Next(text) != TEvent::HeaderEnd) {
    }
    // The two body lines are dropped before StartBody, which therefore finds nothing to hand on.
    // The last None also shows that dropping bytes does not count as the end of the body: no close
    // has come.
    r.Discard();
    EXPECT_EQ(r.Length(), 0);
    EXPECT_EQ(r.Next(text), TEvent::None);
    r.StartBody(THttpReceiver::TBodyEnd::AtClose);
    EXPECT_EQ(r.Next(text), TEvent::None);
}

TEST(ReceiverHeld, MemoryIsHeldOnlyWhileBytesAreOrMayBe)
{
    THttpReceiver r;
    r.ExpectHeader();
    const std::string cut = "HTTP/1.0 200 OK\r\nX-Cut";
    r.Feed(cut.data(), cut.size());
    std::string text;
    EXPECT_EQ(r.Next(text), TEvent::HeaderLine);
    // Five bytes, "X-Cut", are still waiting for their line end. Release may be called at such a
    // moment, since it must keep bytes that are held.
    r.Release();
    EXPECT_EQ(r.Length(), 5) << "the start of a line survives a release";
    // Completing the line shows that the kept bytes are still joined to those that arrive later.
    EXPECT_EQ(r.Feed("\r\n", 2), 2u);
    EXPECT_EQ(r.Next(text), TEvent::HeaderLine);
    EXPECT_EQ(text, "X-Cut");
    // Now nothing is held. The full room must be on offer afterwards, and the Feed that follows
    // shows that the receiver can be used again without further preparation.
    r.Release();
    EXPECT_EQ(r.Free(), THttpReceiver::Room);

    r.Feed(cut.data(), cut.size());
    // Unlike Release, Reset drops held bytes, here a whole status line and the start of a field,
    // and it also leaves the header and returns to plain lines.
    r.Reset();
    EXPECT_EQ(r.Length(), 0);
    EXPECT_EQ(r.Mode(), THttpReceiver::TMode::Lines);
}

// Space and Commit are the way in for a caller that writes into the receiver's room itself: Space
// gives the place, Commit says how much was written. Nothing is written here, since just the
// counts are checked.
TEST(ReceiverHeld, CommitTakesNoMoreThanTheFreeRoom)
{
    THttpReceiver r;
    r.Space();
    // Five more than the room are claimed; the count is cut to the room, so Length and Free still
    // add up to it.
    r.Commit(THttpReceiver::Room + 5);
    EXPECT_EQ(r.Length(), THttpReceiver::Room);
    EXPECT_EQ(r.Free(), 0);
    // A negative count changes nothing, neither shortening what is held nor freeing room.
    r.Commit(-3);
    EXPECT_EQ(r.Length(), THttpReceiver::Room);
}

// ---- The end ------------------------------------------------------------------

TEST(ReceiverEnd, TheCloseEndsABodyOnceAndAHeaderNot)
{
    // Each row puts a receiver into a mode, leaves bytes held that nobody has taken, and then
    // closes it.
    struct Case {
        const char* why;
        THttpReceiver::TMode mode;
        std::string held;
        Strings events; // after the close
    } const cases[] = {
        {"a body with nothing held", THttpReceiver::TMode::Body, "", {"end of body"}},
        {"a body whose last arrival is not taken yet", THttpReceiver::TMode::Body, "tail", {"body tail", "end of body"}},
        {"a header cut short", THttpReceiver::TMode::Header, "HTTP/1.0 2", {}},
        {"lines", THttpReceiver::TMode::Lines, "x", {}},
    };
    for (const Case& c : cases) {
        THttpReceiver r;
        // Lines is missing from this choice because a new receiver is in that mode already.
        if (c.mode == THttpReceiver::TMode::Body)
            r.StartBody(THttpReceiver::TBodyEnd::AtClose);
        else if (c.mode == THttpReceiver::TMode::Header)
            r.ExpectHeader();
        r.Feed(c.held.data(), c.held.size());
        r.Close();
        Strings events;
        std::string text;
        // No row expects more than two events, and the loop does not stop at None. The spare calls
        // would therefore catch an end that is reported a second time or an event that comes late.
        for (int i = 0; i < 5; ++i) {
            const TEvent e = r.Next(text);
            if (e == TEvent::Body)
                events.push_back("body " + text);
            else if (e == TEvent::BodyEnd)
                events.push_back("end of body");
            else if (e != TEvent::None)
                events.push_back("other");
        }
        EXPECT_EQ(events, c.events) << c.why;
    }
}

// The close is remembered inside the receiver, which is why it has to be cleared. If it lasted
// beyond ExpectHeader, the second body would end right after its header, before any of it arrived.
TEST(ReceiverEnd, ANewHeaderForgetsTheCloseOfTheLastConnection)
{
    THttpReceiver r;
    r.StartBody(THttpReceiver::TBodyEnd::AtClose);
    r.Close();
    std::string text;
    EXPECT_EQ(r.Next(text), TEvent::BodyEnd);
    r.ExpectHeader();
    const std::string next = "HTTP/1.0 200 OK\r\n\r\n";
    r.Feed(next.data(), next.size());
    EXPECT_EQ(r.Next(text), TEvent::HeaderLine);
    EXPECT_EQ(r.Next(text), TEvent::HeaderEnd);
    r.StartBody(THttpReceiver::TBodyEnd::AtClose);
    EXPECT_EQ(r.Next(text), TEvent::None) << "the body of this connection has not ended";
}


// ---- Bodies of a length, of chunks, and none ---------------------------------

// A response whose header says how its body ends: the events before the
// close, what the close adds, and what is left held behind the response.
struct BodyCase {
    // Printed as the name of the row when it fails.
    const char* why;
    THttpReceiver::TBodyEnd end;
    // Handed to StartBody whatever the end is; rows with another end pass 0.
    int64_t length; // for TBodyEnd::Length
    std::string body; // what follows the header
    Strings events; // after the header's, before the close
    // Kept apart from the events before the close, so that a body which wrongly waits for the
    // close is noticed although its events are the same.
    Strings atClose; // what the close adds
    // Bytes that belong to no part of this response, such as the start of the next one. Most rows
    // leave none, hence the default.
    std::string held = "";
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.why; }

// Everything one run is judged by, gathered so that a single comparison covers it.
struct BodyRun {
    Strings events;
    Strings atClose;
    std::string held;
    int64_t bodyBytes;
    // Compares all four members, so a run with the right events but a wrong count or wrong held
    // bytes still fails.
    bool operator==(const BodyRun&) const = default;
};

// Lets GoogleTest print both runs in readable form when they differ.
std::ostream& operator<<(std::ostream& os, const BodyRun& r)
{
    os << "events:";
    for (const std::string& e : r.events)
        os << " [" << e << "]";
    os << " close:";
    for (const std::string& e : r.atClose)
        os << " [" << e << "]";
    return os << " held [" << r.held << "] body bytes " << r.bodyBytes;
}

// 19 bytes that do not mention the body; how it ends is told to the driver instead.
const std::string OkHeader = "HTTP/1.1 200 OK\r\n\r\n";

// Feeds the header and the body cut at the given places.
BodyRun RunBody(const BodyCase& c, const std::vector<size_t>& Cuts)
{
    // Cuts are positions in header and body together and must rise and stay within the input,
    // since each piece is measured from the cut before it. A cut may therefore fall inside the
    // header or between header and body.
    const std::string input = OkHeader + c.body;
    TDriver d(THttpReceiver::TMode::Header, c.end, c.length);
    size_t from = 0;
    for (size_t cut : Cuts) {
        d.Arrive(input.substr(from, cut - from));
        from = cut;
    }
    d.Arrive(input.substr(from));
    BodyRun run;
    // Taken before the close on purpose: a body with a length or of chunks must have reported its
    // end by now.
    run.events = d.Events();
    d.Close();
    run.atClose = d.Events();
    // The second list repeats the first, so as many entries are removed as there were before. This
    // fits because Arrive has drained everything: the close has no block left that would be joined
    // to an earlier entry.
    run.atClose.erase(run.atClose.begin(), run.atClose.begin() + static_cast<ptrdiff_t>(run.events.size()));
    // Space points right behind the held bytes, so stepping back by Length reaches their start.
    // For a length of 3 and "abcdef" with CR LF, this reads the five bytes from "def" on.
    run.held.assign(d.Receiver.Space() - d.Receiver.Length(), static_cast<size_t>(d.Receiver.Length()));
    run.bodyBytes = d.Receiver.BodyBytes();
    return run;
}

// The cuts that give pieces of one size: for a size of 10 and pieces of 3 they are 3, 6 and 9. The
// size itself is left out because RunBody feeds the rest on its own. Piece must not be 0.
std::vector<size_t> EveryCut(size_t Size, size_t Piece)
{
    std::vector<size_t> cuts;
    for (size_t at = Piece; at < Size; at += Piece)
        cuts.push_back(at);
    return cuts;
}

class BodyEnds : public testing::TestWithParam<BodyCase> {};

TEST_P(BodyEnds, EndWhereTheHeaderSaysWhereverTheBytesAreCut)
{
    const BodyCase& c = GetParam();
    // The rows leave out the header's events, which are the same for all, so they are put in front
    // here.
    BodyRun expected{{"header HTTP/1.1 200 OK", "end of header"}, c.atClose, c.held, 0};
    expected.events.insert(expected.events.end(), c.events.begin(), c.events.end());
    // The expected count is worked out from the body entries: 5 is the length of "body " in front
    // of the bytes. "body hello" adds 5. Size lines, the CR LF behind a chunk and trailers are not
    // in these entries and so must not be counted.
    for (const std::string& e : expected.events)
        if (e.rfind("body ", 0) == 0)
            expected.bodyBytes += static_cast<int64_t>(e.size() - 5);
    for (const std::string& e : c.atClose)
        if (e.rfind("body ", 0) == 0)
            expected.bodyBytes += static_cast<int64_t>(e.size() - 5);

    const size_t size = OkHeader.size() + c.body.size();
    EXPECT_EQ(RunBody(c, {}), expected) << "whole";
    // Pieces of 7 can hold a size line, its data and part of what follows, while the smaller ones
    // break up the framing itself.
    for (size_t piece : {1, 2, 3, 7})
        EXPECT_EQ(RunBody(c, EveryCut(size, piece)), expected) << "pieces of " << piece;
    for (size_t cut = 0; cut <= size; ++cut) {
        // A long input is tried at cuts 0 to 60, which cover the header and the first size line,
        // at 8150 to 8240 around the room's edge, and in its last 60 bytes, where the framing that
        // ends the body stands.
        if (size > 200 && cut > 60 && (cut < 8150 || cut > 8240) && (cut + 60 < size))
            continue;
        ASSERT_EQ(RunBody(c, {cut}), expected) << "cut at " << cut;
    }
}

using End = THttpReceiver::TBodyEnd;

// Writes one chunk: "abc" becomes 3, CR LF, abc, CR LF. Zero bytes in the data survive, since it
// is a std::string. Empty data would give a size of 0 and so the end of the body, which the rows
// write out themselves.
std::string Chunk(const std::string& Data)
{
    char size[24];
    // A 64-bit size takes at most 16 hexadecimal digits; with CR LF and the closing zero that is
    // 19 bytes, so 24 are enough.
    std::snprintf(size, sizeof size, "%zx\r\n", Data.size());
    return size + Data + "\r\n";
}

// Some numbers here are worked out: a length of 1234 with 5 bytes received is 1229 short, and 1A
// and b are 26 and 11. Fifteen digits f are 1152921504606846975, and two bytes received leave the
// 1152921504606846973 of the message. The negative length fails without waiting for the close, and
// its three bytes are dropped, not held.
const BodyCase BodyCases[] = {
    {"a length: exactly its bytes, and the end without waiting for the close", End::Length, 5, "hello",
     {"body hello", "end of body"}, {}},
    {"a length of 0 ends at once", End::Length, 0, "", {"end of body"}, {}},
    {"bytes behind a length of 0 stay held", End::Length, 0, "HTTP/1.1 200 OK\r\n", {"end of body"}, {},
     "HTTP/1.1 200 OK\r\n"},
    {"bytes behind the length are no body and stay held", End::Length, 3, "abcdef\r\n",
     {"body abc", "end of body"}, {}, "def\r\n"},
    {"a length longer than the room", End::Length, 20000, std::string(20000, 'x') + "tail",
     {"body " + std::string(20000, 'x'), "end of body"}, {}, "tail"},
    {"a close short of the length fails and names what was missing", End::Length, 1234, "hello",
     {"body hello"}, {"failed connection closed 1229 bytes short of the document's end"}},
    {"a close before any byte of the length", End::Length, 1, "", {},
     {"failed connection closed 1 byte short of the document's end"}},
    {"a negative length is no length", End::Length, -1, "abc", {"failed the document's length is negative"}, {}},
    {"no body: the end at once, and what came stays held", End::None, 0, "HTTP/1.1 304 Not Modified\r\n",
     {"end of body"}, {}, "HTTP/1.1 304 Not Modified\r\n"},
    {"no body and nothing behind", End::None, 0, "", {"end of body"}, {}},
    {"a length body's zero bytes and line ends go on as they came", End::Length, 6, "a\0\r\n\nb"s,
     {"body a\0\r\n\nb"s, "end of body"}, {}},

    {"one chunk", End::Chunked, 0, "5\r\nhello\r\n0\r\n\r\n", {"body hello", "end of body"}, {}},
    {"many chunks", End::Chunked, 0, Chunk("a") + Chunk("bc") + Chunk("def") + "0\r\n\r\n",
     {"body abcdef", "end of body"}, {}},
    {"no chunk but the last", End::Chunked, 0, "0\r\n\r\n", {"end of body"}, {}},
    {"upper and lower case hex", End::Chunked, 0, "1A\r\n" + std::string(26, 'u') + "\r\nb\r\n" + std::string(11, 'l') + "\r\n0\r\n\r\n",
     {"body " + std::string(26, 'u') + std::string(11, 'l'), "end of body"}, {}},
    {"leading zeros count for nothing", End::Chunked, 0, "00000000000000000003\r\nabc\r\n000\r\n\r\n",
     {"body abc", "end of body"}, {}},
    {"extensions, quoted or not, and blanks before them are ignored", End::Chunked, 0,
     "5;name=value\r\nhello\r\n3 ; q=\"a;b\\\"c\\nd\" ; x\r\nabc\r\n2\t\r\nde\r\n0;last=\"\"\r\n\r\n",
     {"body helloabcde", "end of body"}, {}},
    {"trailer fields are dropped", End::Chunked, 0, "3\r\nabc\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n",
     {"body abc", "end of body"}, {}},
    {"a bare LF ends a size line and a trailer line", End::Chunked, 0, "3\nabc\r\n0\nX: y\n\n",
     {"body abc", "end of body"}, {}},
    {"bytes behind the last chunk stay held", End::Chunked, 0, "3\r\nabc\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n",
     {"body abc", "end of body"}, {}, "HTTP/1.1 200 OK\r\n"},
    {"chunk data is bytes, line ends and framing look-alikes included", End::Chunked, 0,
     Chunk("\r\n0\r\n\r\n") + Chunk("\0\n"s) + "0\r\n\r\n", {"body \r\n0\r\n\r\n\0\n"s, "end of body"}, {}},
    {"a chunk larger than the room", End::Chunked, 0, Chunk(std::string(10000, 'c')) + Chunk("d") + "0\r\n\r\n",
     {"body " + std::string(10000, 'c') + "d", "end of body"}, {}},
    {"a size of 15 hexadecimal digits is taken", End::Chunked, 0, "fffffffffffffff\r\nab",
     {"body ab"}, {"failed connection closed 1152921504606846973 bytes short of a chunk's end"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, BodyEnds, testing::ValuesIn(BodyCases));

// As long as the whole room and without a line end, so a line that holds it and anything more
// cannot fit. It has to be defined before the table that uses it, because such objects are set up
// in the order they are written.
const std::string TooLongLine(THttpReceiver::Room, 'a');

// Broken chunks: the reason, and nothing handed on after it, not even what
// follows in good order.
const BodyCase BrokenChunks[] = {
    {"a size that is no hex number", End::Chunked, 0, "zz\r\nab\r\n0\r\n\r\n",
     {"failed a chunk size that is not hexadecimal: \"zz\""}, {}},
    {"hex digits followed by others", End::Chunked, 0, "1g\r\na\r\n0\r\n\r\n",
     {"failed a chunk size that is not hexadecimal: \"1g\""}, {}},
    {"a 0x prefix", End::Chunked, 0, "0x3\r\nabc\r\n",
     {"failed a chunk size that is not hexadecimal: \"0x3\""}, {}},
    {"a sign", End::Chunked, 0, "+3\r\nabc\r\n",
     {"failed a chunk size that is not hexadecimal: \"+3\""}, {}},
    {"a minus", End::Chunked, 0, "-1\r\nabc\r\n",
     {"failed a chunk size that is not hexadecimal: \"-1\""}, {}},
    {"a blank before the size", End::Chunked, 0, " 3\r\nabc\r\n",
     {"failed a chunk size that is not hexadecimal: \" 3\""}, {}},
    {"two numbers", End::Chunked, 0, "1 2\r\nabc\r\n",
     {"failed a chunk size that is not hexadecimal: \"1 2\""}, {}},
    {"an empty size line", End::Chunked, 0, "\r\n3\r\nabc\r\n0\r\n\r\n",
     {"failed a chunk size line without a size: \"\""}, {}},
    {"an extension without a size", End::Chunked, 0, ";a=b\r\n3\r\nabc\r\n",
     {"failed a chunk size line without a size: \";a=b\""}, {}},
    {"16 hexadecimal digits", End::Chunked, 0, "1000000000000000\r\nabc\r\n",
     {"failed a chunk size of more than 15 hexadecimal digits: \"1000000000000000\""}, {}},
    {"a size beyond int64_t", End::Chunked, 0, "ffffffffffffffffff\r\nabc\r\n",
     {"failed a chunk size of more than 15 hexadecimal digits: \"ffffffffffffffffff\""}, {}},
    {"a CR inside the size line", End::Chunked, 0, "3\r\r\nabc\r\n0\r\n\r\n",
     {"failed a control byte in a chunk size line"}, {}},
    {"a zero byte in an extension", End::Chunked, 0, "3;a=\"\0\"\r\nabc\r\n0\r\n\r\n"s,
     {"failed a control byte in a chunk size line"}, {}},
    {"a CR in a quoted extension", End::Chunked, 0, "3;a=\"x\ry\"\r\nabc\r\n0\r\n\r\n",
     {"failed a control byte in a chunk size line"}, {}},
    {"chunk data running on past its size", End::Chunked, 0, "3\r\nabcd\r\n0\r\n\r\n",
     {"body abc", "failed chunk data not followed by CR LF"}, {}},
    {"chunk data ended by a bare LF", End::Chunked, 0, "3\r\nabc\n0\r\n\r\n",
     {"body abc", "failed chunk data not followed by CR LF"}, {}},
    {"chunk data ended by a CR and no LF", End::Chunked, 0, "3\r\nabc\rx0\r\n\r\n",
     {"body abc", "failed chunk data not followed by CR LF"}, {}},
    {"a later chunk short of its size", End::Chunked, 0, Chunk("ab") + "5\r\nabc\r\n0\r\n\r\n",
     {"body ababc\r\n", "failed chunk data not followed by CR LF"}, {}},
    {"a size line that fills the room", End::Chunked, 0, "3;" + TooLongLine + "\r\nabc\r\n0\r\n\r\n",
     {"failed a chunk size line longer than 8192 bytes"}, {}},
    {"a trailer line that fills the room", End::Chunked, 0, "3\r\nabc\r\n0\r\nX: " + TooLongLine + "\r\n\r\n",
     {"body abc", "failed a chunk trailer line longer than 8192 bytes"}, {}},
    {"a close before any chunk", End::Chunked, 0, "", {}, {"failed connection closed before the last chunk"}},
    {"a close inside a size line", End::Chunked, 0, Chunk("abc") + "1", {"body abc"},
     {"failed connection closed before the last chunk"}},
    {"a close inside chunk data", End::Chunked, 0, "a\r\nabc", {"body abc"},
     {"failed connection closed 7 bytes short of a chunk's end"}},
    {"a close right after chunk data", End::Chunked, 0, "3\r\nabc", {"body abc"},
     {"failed connection closed before the last chunk"}},
    {"a close between the CR and the LF after data", End::Chunked, 0, "3\r\nabc\r", {"body abc"},
     {"failed connection closed before the last chunk"}},
    {"a close after a whole chunk", End::Chunked, 0, Chunk("abc"), {"body abc"},
     {"failed connection closed before the last chunk"}},
    {"a close inside the trailer", End::Chunked, 0, Chunk("abc") + "0\r\nX: y\r\n", {"body abc"},
     {"failed connection closed before the end of the chunk trailer"}},
};

// The same test as for whole bodies, so a failure too must come at the same point and with the
// same words wherever the bytes are cut, and a close after it must add nothing.
INSTANTIATE_TEST_SUITE_P(Broken, BodyEnds, testing::ValuesIn(BrokenChunks));

TEST(ReceiverChunks, ABlockNeverSpansTheFramingNorExceedsTheRoom)
{
    struct Case {
        const char* why;
        std::string body;
        std::vector<size_t> blocks; // sizes
    } const cases[] = {
        {"small chunks in one arrival", Chunk("abc") + Chunk("de") + "0\r\n\r\n", {3, 2}},
        // The first arrival is a full room: the size line and 8186 bytes.
        {"a chunk larger than the room", Chunk(std::string(10000, 'c')) + "0\r\n\r\n", {8186, 1814}},
    };
    for (const Case& c : cases) {
        // Lines keeps the driver from awaiting a header, and the body is started by hand below.
        // The chunks thus begin at the first byte of the room, which the expected sizes depend on.
        TDriver d(THttpReceiver::TMode::Lines, End::Chunked);
        d.Receiver.StartBody(End::Chunked);
        d.Arrive(c.body);
        std::vector<size_t> sizes;
        for (const std::string& b : d.Blocks)
            sizes.push_back(b.size());
        // 10000 is 2710 in hexadecimal, so the size line takes 6 bytes of the 8192 and leaves 8186
        // for data; the other 1814 come with the next Feed. The small chunks arrive together but
        // stay two blocks, because framing lies between them.
        EXPECT_EQ(sizes, c.blocks) << c.why;
        EXPECT_EQ(d.Events().back(), "end of body") << c.why;
    }
}

// ---- One receiver, response after response ------------------------------------

TEST(ReceiverKept, EachResponseIsReadAfreshAfterExpectHeader)
{
    // A kept connection: the component checks that nothing is held, then
    // awaits the next header with the same receiver. Nothing of the last
    // body's framing, its failure, or its end may reach the next.
    struct Step {
        // How the body of this response ends; passed on with the length at the header's end.
        End end;
        int64_t length;
        std::string bytes;
        Strings events;
    } const steps[] = {
        {End::Chunked, 0, OkHeader + "4\r\nabcd\r\n",
         {"header HTTP/1.1 200 OK", "end of header", "body abcd"}},
        // The chunks above were cut short (a relocation, say): what is left
        // is dropped, and a body of a length follows on the same receiver.
        {End::Length, 2, OkHeader + "xy", {"header HTTP/1.1 200 OK", "end of header", "body xy", "end of body"}},
        {End::None, 0, "HTTP/1.1 204 No Content\r\n\r\n",
         {"header HTTP/1.1 204 No Content", "end of header", "end of body"}},
        {End::Chunked, 0, OkHeader + "2\r\nab\r\n0\r\n\r\n",
         {"header HTTP/1.1 200 OK", "end of header", "body ab", "end of body"}},
        {End::Chunked, 0, OkHeader + "2\r\nabX", {"header HTTP/1.1 200 OK", "end of header", "body ab",
                                                  "failed chunk data not followed by CR LF"}},
        {End::Length, 3, OkHeader + "abc", {"header HTTP/1.1 200 OK", "end of header", "body abc", "end of body"}},
    };
    // One receiver for all steps, outside the loop, so that whatever a step leaves behind would
    // show in the next. The order matters: cut-short chunks come before a length, and broken
    // chunks before the last step.
    THttpReceiver r;
    for (const Step& s : steps) {
        // The caller's side of the bargain: nothing may be held when the next header is awaited,
        // or old bytes would be read as its first line.
        ASSERT_EQ(r.Length(), 0);
        r.ExpectHeader();
        // The step before may have finished its body; awaiting a header must clear that mark, or
        // the new response would look complete before it began.
        EXPECT_FALSE(r.BodyDone());
        r.Feed(s.bytes.data(), s.bytes.size());
        Strings events;
        std::string text;
        for (TEvent e = r.Next(text); e != TEvent::None; e = r.Next(text)) {
            if (e == TEvent::HeaderLine)
                events.push_back("header " + text);
            else if (e == TEvent::HeaderEnd) {
                events.push_back("end of header");
                // Called inside the loop, since the body has arrived together with the header and
                // the next call of Next reads it.
                r.StartBody(s.end, s.length);
            } else if (e == TEvent::Body)
                events.push_back("body " + text);
            else if (e == TEvent::BodyEnd)
                events.push_back("end of body");
            else if (e == TEvent::Failed)
                events.push_back("failed " + text);
            else
                events.push_back("other");
        }
        EXPECT_EQ(events, s.events) << s.bytes;
        if (!r.BodyDone())
            r.Discard(); // cut short: the component drops what is left
    }
}

// A failure lasts: neither new bytes nor the close produce another event, until ExpectHeader
// begins a new response.
TEST(ReceiverKept, AFailedBodyHandsNothingOnUntilToldWhatComesNext)
{
    THttpReceiver r;
    r.StartBody(End::Chunked);
    const std::string broken = "zz\r\n";
    r.Feed(broken.data(), broken.size());
    std::string text;
    ASSERT_EQ(r.Next(text), TEvent::Failed);
    // A body in good order followed by another response. After the failure the receiver cannot
    // know where a chunk begins, so even these bytes must not be taken for data.
    const std::string next = "3\r\nabc\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";
    r.Feed(next.data(), next.size());
    EXPECT_EQ(r.Next(text), TEvent::None);
    EXPECT_EQ(r.Length(), 0) << "what arrives after is dropped";
    r.Close();
    EXPECT_EQ(r.Next(text), TEvent::None) << "the close adds no second failure";

    r.ExpectHeader();
    // The chunks at the front take 3 + 5 + 3 + 2 = 13 bytes; skipping them starts this feed at the
    // status line.
    r.Feed(next.data() + 13, next.size() - 13);
    EXPECT_EQ(r.Next(text), TEvent::HeaderLine);
    EXPECT_EQ(text, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Next(text), TEvent::HeaderEnd);
    // One byte is promised and none arrives, so the close has something to fail on. Had the
    // earlier failure or close survived ExpectHeader, the failure would not be this body's own.
    r.StartBody(End::Length, 1);
    r.Close();
    EXPECT_EQ(r.Next(text), TEvent::Failed) << "a fresh body fails on its own close";
}

} // namespace
