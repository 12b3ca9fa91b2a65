// The client's kept TLS sessions; see TlsSessionCache.h.
#include "posix/TlsSessionCache.h"

namespace {

bool Expired(const SSL_SESSION* session, std::time_t now)
{
    // The timeout is what the server's ticket promised, or the library's
    // default for a session ID.
    const long made = static_cast<long>(SSL_SESSION_get_time(session));
    const long lifetime = static_cast<long>(SSL_SESSION_get_timeout(session));
    // The end is exclusive: a session made at 1000 with a lifetime of 300 is usable at 1299 and
    // expired at 1300.
    return static_cast<long>(now) >= made + lifetime;
}

} // namespace

// Gives up the cache's reference along with the entry; Entries.erase alone would leak it. Returns
// the entry after it.
TTlsSessionCache::TIterator TTlsSessionCache::Erase(TIterator at)
{
    SSL_SESSION_free(at->Session);
    return Entries.erase(at);
}

void TTlsSessionCache::Keep(const std::string& key, SSL_SESSION* session)
{
    if (!session)
        return;
    if (SSL_SESSION_is_resumable(session) != 1 || Capacity == 0) {
        SSL_SESSION_free(session);
        return;
    }
    size_t sameKey = 0;
    for (auto at = Entries.begin(); at != Entries.end();) {
        if (at->Session == session) {
            // Ours already: the reference given is one too many.
            SSL_SESSION_free(at->Session);
            at = Entries.erase(at);
            continue;
        }
        // An entry removed above is not counted, so keeping a session again under its key pushes
        // out no other.
        sameKey += at->Key == key;
        ++at;
    }
    // The first match from the front is the key's oldest: with four kept, a fifth replaces that
    // one.
    if (sameKey >= PerKey) {
        for (auto at = Entries.begin(); at != Entries.end(); ++at) {
            if (at->Key == key) {
                Erase(at);
                break;
            }
        }
    }
    Entries.push_back({key, session});
    // Capacity is at least 1 here, so the session just added at the back stays.
    while (Entries.size() > Capacity)
        Erase(Entries.begin());
}

SSL_SESSION* TTlsSessionCache::Take(const std::string& key, std::time_t now)
{
    for (auto at = Entries.end(); at != Entries.begin();) {
        --at;
        if (at->Key != key)
            continue;
        SSL_SESSION* session = at->Session;
        if (SSL_SESSION_is_resumable(session) != 1 || Expired(session, now)) {
            // Erase returns the newer neighbour, already looked at; the next --at steps to the
            // older one.
            at = Erase(at);
            continue;
        }
        if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
            Entries.erase(at); // its reference goes to the caller
        } else {
            // The entry stays, so cache and caller each need a reference to free.
            SSL_SESSION_up_ref(session);
        }
        return session;
    }
    return nullptr;
}

void TTlsSessionCache::Drop(const SSL_SESSION* session)
{
    // Only pointers are compared: a session no longer kept, or null, matches nothing.
    for (auto at = Entries.begin(); at != Entries.end(); ++at) {
        if (at->Session == session) {
            Erase(at);
            return;
        }
    }
}

void TTlsSessionCache::Clear()
{
    while (!Entries.empty())
        Erase(Entries.begin());
}
