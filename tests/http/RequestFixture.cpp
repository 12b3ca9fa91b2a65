// The shared fixture of the request path's tests; see RequestFixture.h.
#include "RequestFixture.h"

#include <chrono>
#include <thread>

namespace {

const char* StateName(HttpState s)
{
    // The state's value is used as an unchecked index, so the names must stand in the order of
    // HttpState's enumerators: ResolvingHost has the value 3 and finds the fourth name. A state
    // added to the enumeration needs its name at the same place here.
    static const char* const names[] = {"Ready",   "NotConnected",   "Connected",    "ResolvingHost",
                                        "HostResolved", "AwaitingHeader", "AwaitingBody", "Aborting"};
    return names[static_cast<int>(s)];
}

} // namespace

const std::string DefaultFields = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
                                  "User-Agent: Mozilla/3.0 (compatible)\r\n";

void ResolveTestNames(std::map<std::string, std::string> known, int sleepMs)
{
    // The resolver stays installed after this call returns, so the lambda keeps its own copies of
    // the map and the delay.
    TWSocket::SetResolver([known, sleepMs](const std::string& host, std::string& address) {
        // The sleep comes before the search, so an unknown name takes as long to fail as a known
        // one takes to resolve.
        if (sleepMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        const auto it = known.find(host);
        // 11001 is the Winsock code for a host that was not found; address is left as it came in.
        if (it == known.end())
            return 11001;
        address = it->second;
        return 0;
    });
}

void Request::SetUp()
{
    Cli.ResponseStream = &Doc;
    Cli.Timeout = 10;
    Attach(Cli);
}

// The resolver is set for the whole class TWSocket, not for one socket, so it would otherwise
// carry over into the next test.
void Request::TearDown() { TWSocket::SetResolver(nullptr); }

void Request::Attach(THttpCli& cli)
{
    // Each handler captures the fixture, so cli must fire nothing once the fixture is gone. The
    // state is read when the event fires, so the entry names the state just entered.
    cli.OnStateChange = [this](THttpCli* s) { Log.push_back(std::string("StateChange ") + StateName(s->State)); };
    cli.OnSessionConnected = [this](THttpCli*) { Log.push_back("SessionConnected"); };
    cli.OnRequestHeaderBegin = [this](THttpCli*) { Log.push_back("RequestHeaderBegin"); };
    cli.OnRequestHeaderEnd = [this](THttpCli*) { Log.push_back("RequestHeaderEnd"); };
    cli.OnSendBegin = [this](THttpCli*) { Log.push_back("SendBegin"); };
    cli.OnSendData = [this](THttpCli*, const void*, int len) { Log.push_back("SendData " + std::to_string(len)); };
    cli.OnSendEnd = [this](THttpCli*) { Log.push_back("SendEnd"); };
    cli.OnHeaderBegin = [this](THttpCli*) { Log.push_back("HeaderBegin"); };
    // Reads the last line of ResponseHeader, so the component must have added the line before it
    // fires this event.
    cli.OnHeaderData = [this](THttpCli* s) { Log.push_back("HeaderData " + s->ResponseHeader.back()); };
    cli.OnHeaderEnd = [this](THttpCli*) { Log.push_back("HeaderEnd"); };
    cli.OnDocBegin = [this](THttpCli*) { Log.push_back("DocBegin"); };
    cli.OnDocData = [this](THttpCli*, const void*, int len) { Log.push_back("DocData " + std::to_string(len)); };
    cli.OnDocEnd = [this](THttpCli*) { Log.push_back("DocEnd"); };
    cli.OnLocationChange = [this](THttpCli* s) { Log.push_back("LocationChange " + s->CurrentUrl); };
    // The accept flag is left as the component passed it.
    cli.OnCookie = [this](THttpCli*, const std::string& data, bool&) { Log.push_back("Cookie " + data); };
    cli.OnRequestDone = [this](THttpCli*, THttpRequest, uint16_t e) {
        Log.push_back("RequestDone " + std::to_string(e));
    };
}

int Request::Run(THttpRequest kind)
{
    // The last log entry tells how the call ended, "Return" or "Raise" with the code. An exception
    // that is not an EHttpException passes through to the test. Message is written only on a
    // raise, so after a good run it still holds the text of an earlier one.
    try {
        Cli.RequestAndWait(kind);
        Log.push_back("Return");
        return 0;
    } catch (const EHttpException& e) {
        Log.push_back("Raise " + std::to_string(e.Code));
        Message = e.Message;
        return e.Code;
    }
}

std::vector<std::string> Request::Events(const std::string& prefix) const
{
    // rfind with position 0 can match only at the start, so this is a plain prefix test: "DocData"
    // finds "DocData 512" but not "SendData 512".
    std::vector<std::string> out;
    for (const std::string& e : Log)
        if (e.rfind(prefix, 0) == 0)
            out.push_back(e);
    return out;
}

std::vector<std::string> Request::LogFrom(const std::string& prefix) const
{
    // Without a matching entry the result is empty, so a comparison with an expected sequence
    // fails instead of reading past the log.
    for (size_t i = 0; i < Log.size(); ++i)
        if (Log[i].rfind(prefix, 0) == 0)
            return {Log.begin() + static_cast<long>(i), Log.end()};
    return {};
}
