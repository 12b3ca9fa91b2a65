// tavelk-get over https, against nginx servers started on loopback with
// certificates made for the run: documents byte-identical to curl --cacert's,
// directly, across relocations and through tinyproxy's CONNECT; certificates
// that must be refused, each with its reason and without any output file; and
// --cacert itself.
#include "GetRunner.h"
#include "support/TlsTestKit.h"

#include "support/TNginx.h"
#include "support/TTempDir.h"
#include "support/TTinyProxy.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

// An authority, and nginx with a certificate of the kind the case needs.
struct TSecureSite {
    // The directory must exist already and needs to be one per site, because the file names are
    // fixed: a second site in it would overwrite the first one's certificate and key. Both files
    // are written before nginx is given their paths.
    TSecureSite(const TTestCert& cert, const std::string& dir)
    {
        cert.WriteCert(dir + "/cert.pem");
        cert.WriteKey(dir + "/key.pem");
        TNginxOptions options;
        options.CertFile = dir + "/cert.pem";
        options.KeyFile = dir + "/key.pem";
        Nginx = std::make_unique<TNginx>(options);
        Nginx->WriteFile("small.html", TextPageOfSize(1234));
    }
    std::unique_ptr<TNginx> Nginx;
};

// Valid from ten days ago until one day ago (86400 seconds are a day). The names stay those of
// localhost, so the date is the only thing wrong with it.
TCertSpec Expiring()
{
    TCertSpec want = TCertSpec::Localhost();
    want.ValidFromSeconds = -10 * 86400;
    want.ValidToSeconds = -86400;
    return want;
}

// Both the common name and the DNS names are other.test, so neither matches the host in the URL.
// The dates are left at their defaults.
TCertSpec NamedOther()
{
    TCertSpec want;
    want.CommonName = "other.test";
    want.DnsNames = {"other.test"};
    return want;
}

class GetHttps : public ::testing::Test {
protected:
    // Runs once for the suite. Dir has to come first, as CaFile and MakeDir build on it, and Ca
    // before Server, which it signs.
    static void SetUpTestSuite()
    {
        Dir = std::make_unique<TTempDir>("get-https");
        Ca = std::make_unique<TTestCert>(TCertSpec::Authority("Tavelk Test CA"));
        Server = std::make_unique<TTestCert>(TCertSpec::Localhost(), Ca.get());
        Ca->WriteCert(Dir->File("ca.pem"));
        Site = std::make_unique<TSecureSite>(*Server, MakeDir("good"));
        // 3 << 20 is 3145728 bytes, the "three megabytes" of the cases: random bytes show up a
        // loss or change that a small text page might not.
        Site->Nginx->WriteRandomFile("data.bin", 3 << 20, 11);
        Proxy = std::make_unique<TTinyProxy>();
    }
    // The reverse of the set-up: the servers go before the directory that holds their certificate
    // files.
    static void TearDownTestSuite()
    {
        Proxy.reset();
        Site.reset();
        Server.reset();
        Ca.reset();
        Dir.reset();
    }
    // May be called again with the same name: create_directories accepts a directory that exists,
    // and the same path comes back. "wrong host" becomes "wrong-host", so names that differ only
    // in a blank and a dash would share a directory.
    static std::string MakeDir(const std::string& name)
    {
        // nginx's configuration takes the paths without quotes: no blanks.
        std::string safe = name;
        for (char& ch : safe)
            if (ch == ' ')
                ch = '-';
        const std::string path = Dir->File(safe);
        std::filesystem::create_directories(path);
        return path;
    }
    static std::string CaFile() { return Dir->File("ca.pem"); }
    // The path starts with a slash, as in a URL, and is appended to the document root as it is.
    static std::string Served(const std::string& path) { return ReadTestFile(Site->Nginx->DocRoot() + path); }

    static std::unique_ptr<TTempDir> Dir;
    static std::unique_ptr<TTestCert> Ca;
    static std::unique_ptr<TTestCert> Server;
    static std::unique_ptr<TSecureSite> Site;
    static std::unique_ptr<TTinyProxy> Proxy;
};
std::unique_ptr<TTempDir> GetHttps::Dir;
std::unique_ptr<TTestCert> GetHttps::Ca;
std::unique_ptr<TTestCert> GetHttps::Server;
std::unique_ptr<TSecureSite> GetHttps::Site;
std::unique_ptr<TTinyProxy> GetHttps::Proxy;

TEST_F(GetHttps, DocumentsAreByteIdenticalToCurlsDirectAndThroughTheProxy)
{
    const TNginx& n = *Site->Nginx;
    const struct {
        const char* Name;
        std::string Url;
        // The file the document must equal once relocations have been followed, which is why it
        // can differ from the path in Url.
        const char* Served;
    } cases[] = {
        {"small page", n.HttpsUrl("/small.html"), "/small.html"},
        {"three megabytes", n.HttpsUrl("/data.bin"), "/data.bin"},
        {"http to https", n.Url("/redirect/https/data.bin"), "/data.bin"},
        {"https to http", n.HttpsUrl("/redirect/http/small.html"), "/small.html"},
        {"relative on https", n.HttpsUrl("/redirect/relative/small.html"), "/small.html"},
    };
    for (bool proxied : {false, true}) {
        for (const auto& c : cases) {
            const std::string label = std::string(c.Name) + (proxied ? " through the proxy" : " direct");
            // curl follows relocations only with -L; tavelk-get is expected to do so without an
            // option.
            std::vector<std::string> ours{"--cacert", CaFile()}, theirs{"-L", "--cacert", CaFile()};
            if (proxied) {
                ours.insert(ours.end(), {"-x", Proxy->HostPort()});
                theirs.insert(theirs.end(), {"-x", Proxy->HostPort()});
            }
            ours.push_back(c.Url);
            theirs.push_back(c.Url);
            const TRunResult got = RunGet(ours);
            const TRunResult curl = RunCurl(theirs);
            // An ASSERT, because without a good answer from curl there is nothing to compare with.
            ASSERT_EQ(curl.ExitCode, 0) << label << ": " << curl.Err;
            EXPECT_EQ(got.ExitCode, 0) << label << ": " << got.Err;
            EXPECT_EQ(got.Err, "") << label;
            // The sizes are compared on their own for a readable failure; the contents go through
            // EXPECT_TRUE so that megabytes of binary data are not printed.
            EXPECT_EQ(got.Out.size(), curl.Out.size()) << label;
            EXPECT_TRUE(got.Out == curl.Out) << label;
            // The file on disk is a second measure: if both programs fetched the same wrong page,
            // the comparison with curl alone would pass.
            EXPECT_TRUE(got.Out == Served(c.Served)) << label;
        }
    }
    EXPECT_NE(Proxy->Log().find("CONNECT"), std::string::npos) << Proxy->Log();
}

TEST_F(GetHttps, RefusedCertificatesFailWithTheReasonAndNoOutputFile)
{
    // Each certificate has one thing wrong. These two are signed by the trusted authority, so only
    // the date or the name can be the reason; the third has the right name but no issuer except
    // itself.
    const TTestCert expired(Expiring(), Ca.get());
    const TTestCert otherHost(NamedOther(), Ca.get());
    const TTestCert selfSigned(TCertSpec::Localhost());
    const struct {
        const char* Name;
        const TTestCert* Cert;
        // Whether --cacert is given. In the last case the good certificate is refused merely
        // because this is false.
        bool TrustCa;
        const char* Message;
    } cases[] = {
        {"expired", &expired, true, "tavelk-get: Certificate has expired (Error #12002)\n"},
        {"wrong host", &otherHost, true, "tavelk-get: Certificate does not match the host name (Error #12006)\n"},
        {"self-signed", &selfSigned, true, "tavelk-get: Untrusted certificate: self-signed (Error #12004)\n"},
        // Our authority is trusted only when we say so.
        {"authority not given", Server.get(), false,
         "tavelk-get: Untrusted certificate: unknown issuer (Error #12005)\n"},
    };
    for (const auto& c : cases) {
        const TSecureSite site(*c.Cert, MakeDir(c.Name));
        for (bool proxied : {false, true}) {
            const std::string label = std::string(c.Name) + (proxied ? " through the proxy" : " direct");
            // MakeDir returns the directory the site already uses. The two rounds write to
            // different names, so a file left by the direct one cannot be blamed on the proxied
            // one.
            const std::string output = MakeDir(c.Name) + (proxied ? "/proxied.html" : "/direct.html");
            std::vector<std::string> args{"-o", output};
            if (c.TrustCa)
                args.insert(args.end(), {"--cacert", CaFile()});
            if (proxied)
                args.insert(args.end(), {"-x", Proxy->HostPort()});
            args.push_back(site.Nginx->HttpsUrl("/small.html"));
            const TRunResult r = RunGet(args);
            EXPECT_EQ(r.ExitCode, 1) << label;
            // Compared whole: through the proxy the reason has to be the same, with nothing about
            // the tunnel added.
            EXPECT_EQ(r.Err, c.Message) << label;
            EXPECT_FALSE(std::filesystem::exists(output)) << label;

            // curl refuses it too: the certificates are what they claim to be.
            std::vector<std::string> curlArgs;
            if (c.TrustCa)
                curlArgs = {"--cacert", CaFile()};
            curlArgs.push_back(site.Nginx->HttpsUrl("/small.html"));
            EXPECT_NE(RunCurl(curlArgs).ExitCode, 0) << label;
        }
        // No request reached the server over a connection we refused.
        EXPECT_EQ(site.Nginx->AccessLog().find("GET /small.html"), std::string::npos) << c.Name;
    }
}

// The site itself is good and its page could be fetched, so the failure can only come from the CA
// file: one that does not exist and one that holds no certificate.
TEST_F(GetHttps, CacertMustBeACertificateFile)
{
    WriteTestFile(Dir->File("not-a-cert.pem"), "hello\n");
    for (const std::string& file : {Dir->File("missing.pem"), Dir->File("not-a-cert.pem")}) {
        const std::string output = Dir->File("never.html");
        const TRunResult r = RunGet({"--cacert", file, "-o", output, Site->Nginx->HttpsUrl("/small.html")});
        EXPECT_EQ(r.ExitCode, 1) << file;
        // Only the start is fixed; the text after the file name may differ between the two files.
        EXPECT_EQ(r.Err.rfind("tavelk-get: Can't load trusted CA file '" + file + "'", 0), 0u) << r.Err;
        EXPECT_EQ(r.Out, "") << file;
        EXPECT_FALSE(std::filesystem::exists(output)) << file;
    }
}

} // namespace
