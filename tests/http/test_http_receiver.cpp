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
    explicit TDriver(THttpReceiver::TMode Start = THttpReceiver::TMode::Header)
    {
        if (Start == THttpReceiver::TMode::Header)
            Receiver.ExpectHeader();
    }

    void Arrive(std::string Bytes)
    {
        while (!Bytes.empty() && !TooLong) {
            const size_t taken = Receiver.Feed(Bytes.data(), Bytes.size());
            Bytes.erase(0, taken);
            Drain();
            if (taken == 0)
                TooLong = true;
        }
    }

    void Close()
    {
        Receiver.Close();
        Drain();
    }

    Strings Events() const
    {
        Strings all = Log;
        if (TooLong)
            all.push_back("too long");
        return all;
    }

    THttpReceiver Receiver;
    Strings Blocks; // every Body event's bytes, in order

private:
    void Drain()
    {
        std::string text;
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
                Receiver.StartBody(THttpReceiver::TBodyEnd::AtClose);
                break;
            case TEvent::Headerless:
                EXPECT_EQ(Receiver.Mode(), THttpReceiver::TMode::Body) << "a body ended by the close follows";
                Log.push_back("headerless " + text);
                break;
            case TEvent::Body:
                EXPECT_FALSE(text.empty()) << "a block carries bytes";
                Blocks.push_back(text);
                if (Log.empty() || Log.back().rfind("body ", 0) != 0)
                    Log.push_back("body ");
                Log.back() += text;
                break;
            case TEvent::BodyEnd:
                Log.push_back("end of body");
                break;
            case TEvent::None:
                break;
            }
        }
    }

    Strings Log;
    bool TooLong = false;
};

Strings FeedInPieces(const std::string& Input, size_t Piece, THttpReceiver::TMode Start)
{
    TDriver d(Start);
    for (size_t at = 0; at < Input.size(); at += Piece)
        d.Arrive(Input.substr(at, Piece));
    d.Close();
    return d.Events();
}

Strings FeedCutAt(const std::string& Input, size_t Cut, THttpReceiver::TMode Start)
{
    TDriver d(Start);
    d.Arrive(Input.substr(0, Cut));
    d.Arrive(Input.substr(Cut));
    d.Close();
    return d.Events();
}

struct FramingCase {
    const char* why;
    std::string input;
    Strings events;
    THttpReceiver::TMode start = THttpReceiver::TMode::Header;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.why; }

const std::string LongText(size_t Size) { return std::string(Size, 'a'); }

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

TEST_P(Framing, GivesTheSameEventsWhereverTheBytesAreCut)
{
    const FramingCase& c = GetParam();
    EXPECT_EQ(FeedInPieces(c.input, c.input.size() + 1, c.start), c.events) << "whole";
    for (size_t piece : {1, 2, 3})
        EXPECT_EQ(FeedInPieces(c.input, piece, c.start), c.events) << "pieces of " << piece;
    // Every cut of short inputs; the long ones around the room's edge.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
        if (c.input.size() > 200 && cut > 40 && (cut < 8150 || cut > 8240))
            continue;
        ASSERT_EQ(FeedCutAt(c.input, cut, c.start), c.events) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Framing, testing::ValuesIn(FramingCases));

// ---- Body blocks ----------------------------------------------------------------

TEST(ReceiverBody, EachArrivalIsOneBlockAndTheHeadersRestIsTheFirst)
{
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

TEST(ReceiverBody, AFullRoomOfBodyIsOneBlockOfRoomBytes)
{
    THttpReceiver r;
    r.StartBody(THttpReceiver::TBodyEnd::AtClose);
    const std::string body(THttpReceiver::Room + 100, 'b');
    EXPECT_EQ(r.Feed(body.data(), body.size()), static_cast<size_t>(THttpReceiver::Room));
    std::string text;
    ASSERT_EQ(r.Next(text), TEvent::Body);
    EXPECT_EQ(text.size(), static_cast<size_t>(THttpReceiver::Room));
    EXPECT_EQ(r.Free(), THttpReceiver::Room);
    EXPECT_EQ(r.BodyBytes(), THttpReceiver::Room);
}

// ---- What is held, and what a caller does with it ------------------------------

TEST(ReceiverHeld, AnEventHasLeftTheReceiverBeforeItIsReturned)
{
    // A proxy's answer to CONNECT: whatever is behind its end is what the
    // tunnel must see as held at that moment.
    THttpReceiver r;
    const std::string answer = "HTTP/1.0 200 OK\r\n\r\nX";
    r.Feed(answer.data(), answer.size());
    std::string text;
    ASSERT_EQ(r.Next(text), TEvent::Line);
    EXPECT_EQ(r.Length(), 3);
    ASSERT_EQ(r.Next(text), TEvent::Line);
    EXPECT_EQ(text, "");
    EXPECT_EQ(r.Length(), 1);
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
    while (r.Next(text) != TEvent::HeaderEnd) {
    }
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
    r.Release();
    EXPECT_EQ(r.Length(), 5) << "the start of a line survives a release";
    EXPECT_EQ(r.Feed("\r\n", 2), 2u);
    EXPECT_EQ(r.Next(text), TEvent::HeaderLine);
    EXPECT_EQ(text, "X-Cut");
    r.Release();
    EXPECT_EQ(r.Free(), THttpReceiver::Room);

    r.Feed(cut.data(), cut.size());
    r.Reset();
    EXPECT_EQ(r.Length(), 0);
    EXPECT_EQ(r.Mode(), THttpReceiver::TMode::Lines);
}

TEST(ReceiverHeld, CommitTakesNoMoreThanTheFreeRoom)
{
    THttpReceiver r;
    r.Space();
    r.Commit(THttpReceiver::Room + 5);
    EXPECT_EQ(r.Length(), THttpReceiver::Room);
    EXPECT_EQ(r.Free(), 0);
    r.Commit(-3);
    EXPECT_EQ(r.Length(), THttpReceiver::Room);
}

// ---- The end ------------------------------------------------------------------

TEST(ReceiverEnd, TheCloseEndsABodyOnceAndAHeaderNot)
{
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
        if (c.mode == THttpReceiver::TMode::Body)
            r.StartBody(THttpReceiver::TBodyEnd::AtClose);
        else if (c.mode == THttpReceiver::TMode::Header)
            r.ExpectHeader();
        r.Feed(c.held.data(), c.held.size());
        r.Close();
        Strings events;
        std::string text;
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

} // namespace
