// --compressed: the decoder fed in every kind of piece, and tavelk-get against
// scripted loopback servers that send each coding, broken data, codings it
// did not ask for, and what the server sees it ask for.
#include "GetRunner.h"
#include "TContentDecoder.h"
#include "support/TScriptedServer.h"
#include "support/TTempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <zlib.h>
#ifdef TAVELK_HAVE_BROTLI
#include <brotli/encode.h>
#endif
#ifdef TAVELK_HAVE_ZSTD
#include <zstd.h>
#endif

#include <functional>

namespace {

// A document that compresses, as HTML does, yet has bytes of every value
// and is larger than one decoding buffer several times over.
std::string Document()
{
    std::string doc;
    const std::string noise = RandomTestBytes(4096, 7);
    // Rows are added until 300000 bytes are reached. The noise offset is at most 3999, and 3999 +
    // 9 is below 4096, so each row gets its full nine bytes.
    for (int i = 0; doc.size() < 300000; ++i)
        doc += "<tr><td class=\"row\">" + std::to_string(i) + "</td><td>" + noise.substr((i * 37) % 4000, 9) +
               "</td></tr>\n";
    return doc;
}

// windowBits as zlib takes them: 15 + 16 gzip, 15 zlib's wrapper, -15 raw.
std::string Deflated(const std::string& data, int windowBits)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound is asked after deflateInit2, so it covers the chosen wrapper. With room for the
    // whole result, a single deflate call with Z_FINISH must reach Z_STREAM_END.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    // next_in may be declared without const, but deflate only reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // total_out is the length really written; the rest of the buffer is padding that would look
    // like bytes after the end of the data.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string Gzip(const std::string& data) { return Deflated(data, 15 + 16); }
std::string ZlibWrapped(const std::string& data) { return Deflated(data, 15); }
std::string RawDeflate(const std::string& data) { return Deflated(data, -15); }

#ifdef TAVELK_HAVE_BROTLI
std::string Brotli(const std::string& data)
{
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    // Goes in as the room available and comes back as the length written.
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}
#endif

#ifdef TAVELK_HAVE_ZSTD
std::string Zstd(const std::string& data)
{
    // ZSTD_compress writes one complete frame per call, so joining two results gives a body of two
    // frames.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}
#endif

// Encode turns the plain document into the body a server would send under ContentEncoding;
// decoding has to give the document back.
struct TCodingCase {
    const char* Name;
    std::string ContentEncoding; // the field's value; empty: no field
    std::function<std::string(const std::string&)> Encode;
};

// Shared by the decoder's test and the end-to-end test, so a case added here is checked in both.
// The field names codings in the order they were applied: "deflate, gzip" is built as
// Gzip(ZlibWrapped(d)), so gzip is the outer layer and comes off first.
std::vector<TCodingCase> DecodedCases()
{
    std::vector<TCodingCase> cases = {
        {"gzip", "gzip", Gzip},
        {"x-gzip", "x-gzip", Gzip},
        {"gzip in capitals", "GZIP", Gzip},
        {"deflate in zlib's wrapper", "deflate", ZlibWrapped},
        {"raw deflate", "deflate", RawDeflate},
        {"identity", "identity", [](const std::string& d) { return d; }},
        {"no field", "", [](const std::string& d) { return d; }},
        {"gzip over deflate: undone last first", "deflate, gzip",
         [](const std::string& d) { return Gzip(ZlibWrapped(d)); }},
#ifdef TAVELK_HAVE_BROTLI
        {"br", "br", Brotli},
#endif
#ifdef TAVELK_HAVE_ZSTD
        {"zstd", "zstd", Zstd},
        {"zstd in two frames", "zstd",
         [](const std::string& d) { return Zstd(d.substr(0, 1000)) + Zstd(d.substr(1000)); }},
#endif
    };
    return cases;
}

// Where the decoder writes, kept whole for the comparison.
class TCollect : public TStream {
public:
    int64_t Read(void*, int64_t) override { return 0; }
    // Takes everything offered, so a failed decoder.Write in these tests cannot come from the
    // output stream.
    int64_t Write(const void* buffer, int64_t count) override
    {
        Bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
        return count;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return -1; }
    std::string Bytes;
};

// Each coding fed whole, in one-byte pieces for its first bytes (where
// deflate tells its wrapper from raw data) and in uneven pieces after.
TEST(ContentDecoder, DecodesEachCodingWhateverThePieces)
{
    const std::string doc = Document();
    for (const TCodingCase& c : DecodedCases()) {
        const std::string body = c.Encode(doc);
        for (const size_t piece : {body.size(), size_t{1}, size_t{7}, size_t{4093}}) {
            SCOPED_TRACE(std::string(c.Name) + ", pieces of " + std::to_string(piece));
            TContentDecoder decoder;
            std::vector<std::string> fields;
            // The value keeps the blank that follows the colon in a header line, so Begin has to
            // cope with it. Without a field the list stays empty and the bytes must pass
            // unchanged.
            if (!c.ContentEncoding.empty())
                fields.push_back(" " + c.ContentEncoding);
            ASSERT_TRUE(decoder.Begin(fields)) << decoder.Error();
            TCollect out;
            size_t pos = 0;
            // The first 16 bytes one by one, then pieces of the size.
            for (; pos < body.size() && pos < 16; ++pos)
                ASSERT_TRUE(decoder.Write(body.data() + pos, 1, out)) << decoder.Error();
            for (; pos < body.size(); pos += piece)
                ASSERT_TRUE(decoder.Write(body.data() + pos, std::min(piece, body.size() - pos), out))
                    << decoder.Error();
            EXPECT_TRUE(decoder.End()) << decoder.Error();
            // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not hundreds of
            // kilobytes of document.
            EXPECT_TRUE(out.Bytes == doc) << out.Bytes.size() << " bytes out of " << doc.size();
        }
    }
}

// Each entry of Fields is the value of one Content-Encoding field, and one value may itself list
// several codings.
struct TBrokenCase {
    const char* Name;
    std::vector<std::string> Fields;
    std::string Body;
    bool WriteFails;         // found by Write; otherwise by End
    std::string Error;       // a part of the reason
};

std::vector<TBrokenCase> BrokenCases()
{
    const std::string doc = Document();
    std::string corrupt = Gzip(doc);
    // XOR with a value other than zero changes each of the 16 bytes, whatever they were.
    for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 16; ++i)
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x55);
    std::string badCheck = Gzip(doc);
    // The gzip trailer is 8 bytes, a 4-byte CRC and then a 4-byte length, so size - 6 is the third
    // byte of the CRC. The deflate data itself stays intact and only the check can fail.
    badCheck[badCheck.size() - 6] ^= 1; // the CRC of the trailer
    const std::string gz = Gzip(doc);
    // Cutting 4 bytes off the gzip data removes just the length field, so the whole document has
    // been decoded and End must still object. The 0xff bytes fit neither deflate form: the low
    // four bits are not zlib's method 8, and as raw data they open with the reserved block type 3.
    // The six codings come from two fields of three, so they are counted across fields. The cuts
    // at 3000 and 5000 bytes need the packed document to stay longer than that; a much smaller
    // Document would leave them whole.
    std::vector<TBrokenCase> cases = {
        {"gzip with bytes changed in its middle", {"gzip"}, corrupt, true, "the gzip data does not decode"},
        {"gzip whose check sum disagrees", {"gzip"}, badCheck, true, "the gzip data does not decode"},
        {"gzip cut in its middle", {"gzip"}, gz.substr(0, gz.size() / 2), false, "gzip data stops before its end"},
        {"gzip without its trailer", {"gzip"}, gz.substr(0, gz.size() - 4), false, "gzip data stops before its end"},
        {"gzip with bytes after its end", {"gzip"}, gz + "more", true, "bytes follow the end of the gzip data"},
        {"deflate cut", {"deflate"}, ZlibWrapped(doc).substr(0, 5000), false, "deflate data stops before its end"},
        {"raw deflate cut", {"deflate"}, RawDeflate(doc).substr(0, 5000), false, "deflate data stops before its end"},
        {"deflate that is neither form", {"deflate"}, std::string("\xff\xff\xff\xff garbage", 12), true,
         "the deflate data does not decode"},
        {"an unasked coding", {"compress"}, gz, true, "content coding 'compress' was not asked for"},
        {"an unasked coding after a known one", {"gzip", "x-unknown"}, gz, true,
         "content coding 'x-unknown' was not asked for"},
        {"six codings stacked", {"gzip, gzip, gzip", "gzip, gzip, gzip"}, gz, true, "stacks 6 content codings"},
#ifdef TAVELK_HAVE_BROTLI
        {"br cut", {"br"}, Brotli(doc).substr(0, 3000), false, "br data stops before its end"},
        {"br that is not br", {"br"}, std::string(64, '\xff'), true, "the br data does not decode"},
#else
        {"br, which this build does not decode", {"br"}, gz, true, "content coding 'br' was not asked for"},
#endif
#ifdef TAVELK_HAVE_ZSTD
        {"zstd cut", {"zstd"}, Zstd(doc).substr(0, 3000), false, "zstd data stops before its end"},
        {"zstd that is not zstd", {"zstd"}, gz, true, "the zstd data does not decode"},
#else
        {"zstd, which this build does not decode", {"zstd"}, gz, true, "content coding 'zstd' was not asked for"},
#endif
    };
    return cases;
}

TEST(ContentDecoder, FailsOnDataThatDoesNotDecodeOrStopsShort)
{
    for (const TBrokenCase& c : BrokenCases()) {
        SCOPED_TRACE(c.Name);
        TContentDecoder decoder;
        TCollect out;
        // A coding Begin refuses fails the body's first bytes, as the tool sees it.
        decoder.Begin(c.Fields);
        bool written = true;
        // Feeds pieces of 1000 bytes and stops at the first refusal, so written stays true only if
        // the entire body was accepted.
        for (size_t pos = 0; written && pos < c.Body.size(); pos += 1000)
            written = decoder.Write(c.Body.data() + pos, std::min<size_t>(1000, c.Body.size() - pos), out);
        EXPECT_EQ(written, !c.WriteFails) << decoder.Error();
        // End must fail in both kinds of case: after a failed Write, and when the data was good so
        // far but stopped short.
        EXPECT_FALSE(decoder.End());
        EXPECT_NE(decoder.Error().find(c.Error), std::string::npos) << decoder.Error();
        // Once failed, it drops what comes.
        const size_t before = out.Bytes.size();
        EXPECT_FALSE(decoder.Write("abc", 3, out));
        EXPECT_EQ(out.Bytes.size(), before);
    }
}

// The one decoder is used throughout, so this also checks that a second Begin and a Reset replace
// the state left by what came before.
TEST(ContentDecoder, AnEmptyBodyOrAResetOneEndsCleanly)
{
    TContentDecoder decoder;
    TCollect out;
    ASSERT_TRUE(decoder.Begin({"gzip"}));
    EXPECT_TRUE(decoder.End()) << "no byte came: nothing stopped short";
    // The refusal is held back until a body byte arrives, which is why End succeeds next. The
    // end-to-end test for a coding without a body relies on the same rule.
    ASSERT_FALSE(decoder.Begin({"compress"}));
    EXPECT_TRUE(decoder.End()) << "a coding refused, but no body came";
    // Without this the refused coding would still make the next Write fail.
    decoder.Reset();
    EXPECT_TRUE(decoder.Write("plain", 5, out)) << "after a reset bytes pass as they are";
    EXPECT_TRUE(decoder.End());
    EXPECT_EQ(out.Bytes, "plain");
}

// ---- tavelk-get end to end ---------------------------------------------

std::string Response(const std::string& contentEncoding, const std::string& body)
{
    std::string header = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n";
    if (!contentEncoding.empty())
        header += "Content-Encoding: " + contentEncoding + "\r\n";
    return header + "\r\n" + body;
}

// The Accept-Encoding lines of a request.
std::vector<std::string> AcceptEncodingLines(const std::string& request)
{
    std::vector<std::string> found;
    for (size_t pos = 0; pos < request.size();) {
        const size_t end = request.find("\r\n", pos);
        // An empty line (end equal to pos) closes the header, so nothing in a body is taken for a
        // field.
        if (end == std::string::npos || end == pos)
            break;
        const std::string line = request.substr(pos, end - pos);
        // rfind with position 0 tests only the start of the line. The match is case-sensitive and
        // the line is returned whole, so callers check its exact spelling too.
        if (line.rfind("Accept-Encoding:", 0) == 0)
            found.push_back(line);
        pos = end + 2;
    }
    return found;
}

// The tests compare the complete line, so the order counts: with both optional libraries it is
// "Accept-Encoding: deflate, gzip, br, zstd".
std::string ExpectedAcceptEncoding()
{
    std::string value = "deflate, gzip";
#ifdef TAVELK_HAVE_BROTLI
    value += ", br";
#endif
#ifdef TAVELK_HAVE_ZSTD
    value += ", zstd";
#endif
    return "Accept-Encoding: " + value;
}

TEST(GetCompressed, WritesEachCodingDecodedAndAsksForWhatItDecodes)
{
    const std::string doc = Document();
    for (const TCodingCase& c : DecodedCases()) {
        SCOPED_TRACE(c.Name);
        TTempDir dir("tavelk-get-compressed");
        const std::string response = Response(c.ContentEncoding, c.Encode(doc));
        // Offset of the first body byte, just past the empty line. Splitting there and at the next
        // three offsets sends the header alone, then three single bytes, then the remainder, so
        // the decoder must recognise a coding from pieces too short to show it.
        const size_t headerEnd = response.find("\r\n\r\n") + 4;
        // The body's first bytes arrive one by one, the rest at once.
        TScriptedServer server(
            TScript().ReadHeader().SendSplitAt(response, {headerEnd, headerEnd + 1, headerEnd + 2, headerEnd + 3}, 20));
        const TRunResult r = RunGet({"-s", "-S", "--compressed", "-o", dir.File("doc.html"), server.Url("/doc")});
        // The script has to be through before its recorded request is read below.
        ASSERT_TRUE(server.WaitDone()) << server.Failures();
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_TRUE(ReadTestFile(dir.File("doc.html")) == doc);
        // Comparing with a list of one also fails when the field is sent twice.
        EXPECT_EQ(AcceptEncodingLines(server.Request(0)), std::vector<std::string>{ExpectedAcceptEncoding()});
    }
}

// The response names gzip although the request did not ask for it, so this shows that the option,
// not the field, switches decoding on.
TEST(GetCompressed, WithoutTheOptionNothingIsAskedForOrDecoded)
{
    const std::string gz = Gzip(Document());
    TScriptedServer server(TScript::Respond(Response("gzip", gz)));
    const TRunResult r = RunGet({"-s", "-S", server.Url("/doc")});
    ASSERT_TRUE(server.WaitDone()) << server.Failures();
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(r.Out == gz) << "written as it came";
    EXPECT_TRUE(AcceptEncodingLines(server.Request(0)).empty()) << server.Request(0);
}

// A broken body fails the transfer, says why, and leaves neither the file
// nor its temporary; a file that was there stays as it was.
TEST(GetCompressed, ABodyThatDoesNotDecodeFailsAndLeavesNoFile)
{
    for (const TBrokenCase& c : BrokenCases()) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (existing ? ", over an existing file" : ""));
            TTempDir dir("tavelk-get-compressed");
            if (existing)
                WriteTestFile(dir.File("doc.html"), "the old copy");
            std::string fields;
            // Joins the values so that Response, which writes the first field name itself, sends
            // one line per entry: "gzip" and "x-unknown" become "gzip", CR LF, "Content-Encoding:
            // x-unknown".
            for (const std::string& f : c.Fields)
                fields += (fields.empty() ? "" : "\r\nContent-Encoding: ") + f;
            TScriptedServer server(TScript::Respond(Response(fields, c.Body)));
            const TRunResult r = RunGet({"-s", "-S", "--compressed", "-o", dir.File("doc.html"), server.Url("/doc")});
            ASSERT_TRUE(server.WaitDone()) << server.Failures();
            EXPECT_EQ(r.ExitCode, 1);
            EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
            if (existing) {
                // The complete listing is compared, so a leftover temporary fails the test as
                // surely as a changed document.
                EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"doc.html"});
                EXPECT_EQ(ReadTestFile(dir.File("doc.html")), "the old copy");
            } else {
                EXPECT_TRUE(DirectoryEntries(dir.Path()).empty());
            }
        }
    }
}

// A declared length that the body does not reach says so, rather than the
// decoder's word on the same cut.
TEST(GetCompressed, ACutBodyWithItsLengthDeclaredIsReportedAsIncomplete)
{
    const std::string gz = Gzip(Document());
    // HTTP/1.0 leaves the length to the tool's verdict; over HTTP/1.1 the
    // component finds the cut itself.
    for (const auto& [mode, words] : {std::pair<std::string, std::string>{"-0", "document incomplete"},
                                      {"--http1.1", "document cut short: connection closed"}}) {
        // Written out here because Response declares no length. The header promises all of gz and
        // only half follows, so both the length check and the decoder have grounds to complain,
        // and the expected words tell which of them was reported.
        TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                                std::to_string(gz.size()) + "\r\n\r\n" + gz.substr(0, gz.size() / 2)));
        TTempDir dir("tavelk-get-compressed");
        const TRunResult r = RunGet({mode, "-s", "-S", "--compressed", "-o", dir.File("doc.html"), server.Url("/doc")});
        ASSERT_TRUE(server.WaitDone()) << server.Failures();
        EXPECT_EQ(r.ExitCode, 1) << mode;
        EXPECT_NE(r.Err.find(words), std::string::npos) << mode << ": " << r.Err;
        EXPECT_TRUE(DirectoryEntries(dir.Path()).empty()) << mode;
    }
}

// Only a body is decoded: a HEAD, or a relocation's header, with a coding
// that is not decoded fails nothing.
TEST(GetCompressed, ACodingWithoutABodyFailsNothing)
{
    const std::string doc = "<html>relocated</html>";
    {
        // The header names a coding the decoder refuses, but with -I no body byte ever reaches it.
        TScriptedServer server(TScript::Respond("HTTP/1.0 200 OK\r\nContent-Encoding: compress\r\n\r\n"));
        const TRunResult r = RunGet({"-s", "-S", "--compressed", "-I", server.Url("/doc")});
        ASSERT_TRUE(server.WaitDone()) << server.Failures();
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_NE(r.Out.find("Content-Encoding: compress\r\n"), std::string::npos) << r.Out;
    }
    {
        // The target is made first because the relocation's Location field needs its URL.
        TScriptedServer target(TScript::Respond(Response("gzip", Gzip(doc))));
        TScriptedServer first(TScript::Respond("HTTP/1.0 302 Found\r\nLocation: " + target.Url("/doc") +
                                               "\r\nContent-Encoding: compress\r\n\r\n"));
        const TRunResult r = RunGet({"-s", "-S", "--compressed", first.Url("/old")});
        ASSERT_TRUE(first.WaitDone()) << first.Failures();
        ASSERT_TRUE(target.WaitDone()) << target.Failures();
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        // The refused coding of the first response must not linger: the second one is decoded by
        // its own gzip field.
        EXPECT_EQ(r.Out, doc);
        EXPECT_EQ(AcceptEncodingLines(target.Request(0)), std::vector<std::string>{ExpectedAcceptEncoding()})
            << "the relocated request asks too";
    }
}

// -i shows the header as it came; the document after it is decoded.
TEST(GetCompressed, IncludeShowsTheHeaderAsItCameAndTheDocumentDecoded)
{
    const std::string doc = "<p>short</p>";
    TScriptedServer server(TScript::Respond(Response("gzip", Gzip(doc))));
    const TRunResult r = RunGet({"-s", "-S", "-i", "--compressed", server.Url("/doc")});
    ASSERT_TRUE(server.WaitDone()) << server.Failures();
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // The Content-Encoding line stays in the output although the document below it is no longer
    // gzip. The exact comparison also proves that the header bytes did not pass through the
    // decoder.
    EXPECT_EQ(r.Out, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n\r\n" + doc);
}

} // namespace
