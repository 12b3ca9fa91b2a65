// The cache of TLS sessions kept for resumption (POSIX, OpenSSL), on sessions
// made here: what is handed out and how often, newest first, keys apart, the
// bounds per key and in all, expiry, and sessions dropped. Run under the
// sanitizers it also checks the references handed over.
#include "posix/TlsSessionCache.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

const std::time_t Now = 1'800'000'000;

// A session of the version, told apart by its ID's first two bytes, made at
// Now and valid for lifetime seconds.
SSL_SESSION* NewSession(int version, int id, long lifetime = 300)
{
    SSL_SESSION* session = SSL_SESSION_new();
    SSL_SESSION_set_protocol_version(session, version);
    unsigned char bytes[32] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
    SSL_SESSION_set1_id(session, bytes, sizeof bytes);
    SSL_SESSION_set_time(session, static_cast<long>(Now));
    SSL_SESSION_set_timeout(session, lifetime);
    return session;
}

int IdOf(const SSL_SESSION* session)
{
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    return length >= 2 ? (id[0] << 8 | id[1]) : -1;
}

// The IDs handed out by count calls of Take, each returned reference freed;
// -1 for nothing.
std::vector<int> TakeIds(TTlsSessionCache& cache, const std::string& key, int count, std::time_t now = Now)
{
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) {
        SSL_SESSION* session = cache.Take(key, now);
        ids.push_back(session ? IdOf(session) : -1);
        SSL_SESSION_free(session);
    }
    return ids;
}

TEST(TlsSessionCache, WhatIsHandedOutAndHowOften)
{
    const struct {
        const char* Case;
        std::vector<int> Versions; // kept in this order, IDs 1, 2, ...
        std::vector<int> Taken;    // four calls of Take
        size_t Left;
    } cases[] = {
        {"a TLS 1.2 session serves every time", {TLS1_2_VERSION}, {1, 1, 1, 1}, 1},
        {"a TLS 1.3 ticket serves once", {TLS1_3_VERSION}, {1, -1, -1, -1}, 0},
        {"tickets newest first", {TLS1_3_VERSION, TLS1_3_VERSION, TLS1_3_VERSION}, {3, 2, 1, -1}, 0},
        {"the newest TLS 1.2 session stands before older ones", {TLS1_3_VERSION, TLS1_2_VERSION}, {2, 2, 2, 2}, 2},
        {"a ticket before a TLS 1.2 session", {TLS1_2_VERSION, TLS1_3_VERSION}, {2, 1, 1, 1}, 1},
        {"nothing kept", {}, {-1, -1, -1, -1}, 0},
    };
    for (const auto& c : cases) {
        TTlsSessionCache cache;
        for (size_t i = 0; i < c.Versions.size(); ++i)
            cache.Keep("localhost 443", NewSession(c.Versions[i], static_cast<int>(i + 1)));
        EXPECT_EQ(TakeIds(cache, "localhost 443", 4), c.Taken) << c.Case;
        EXPECT_EQ(cache.Size(), c.Left) << c.Case;
    }
}

TEST(TlsSessionCache, KeysAreKeptApart)
{
    TTlsSessionCache cache;
    cache.Keep("1 443 localhost", NewSession(TLS1_2_VERSION, 1));
    cache.Keep("1 443 127.0.0.1", NewSession(TLS1_2_VERSION, 2));
    cache.Keep("1 8443 localhost", NewSession(TLS1_2_VERSION, 3));
    cache.Keep("2 443 localhost", NewSession(TLS1_2_VERSION, 4));
    EXPECT_EQ(TakeIds(cache, "1 443 localhost", 1), std::vector<int>{1});
    EXPECT_EQ(TakeIds(cache, "1 443 127.0.0.1", 1), std::vector<int>{2});
    EXPECT_EQ(TakeIds(cache, "1 8443 localhost", 1), std::vector<int>{3});
    EXPECT_EQ(TakeIds(cache, "2 443 localhost", 1), std::vector<int>{4});
    // A key that only starts like one kept, or is part of one, is another key.
    EXPECT_EQ(TakeIds(cache, "1 443 localhost.", 1), std::vector<int>{-1});
    EXPECT_EQ(TakeIds(cache, "1 443 local", 1), std::vector<int>{-1});
    EXPECT_EQ(TakeIds(cache, "", 1), std::vector<int>{-1});
}

TEST(TlsSessionCache, BoundsDropTheOldest)
{
    // One key: no more than PerKey sessions, the oldest goes.
    TTlsSessionCache perKey;
    perKey.Keep("other", NewSession(TLS1_3_VERSION, 100));
    for (int id = 1; id <= static_cast<int>(TTlsSessionCache::PerKey) + 2; ++id)
        perKey.Keep("key", NewSession(TLS1_3_VERSION, id));
    EXPECT_EQ(perKey.Size(), TTlsSessionCache::PerKey + 1);
    EXPECT_EQ(TakeIds(perKey, "key", 5), (std::vector<int>{6, 5, 4, 3, -1}));
    EXPECT_EQ(TakeIds(perKey, "other", 1), std::vector<int>{100});

    // In all: the default capacity, then the oldest key's session goes.
    TTlsSessionCache all;
    const int count = static_cast<int>(TTlsSessionCache::DefaultCapacity) + 1;
    for (int id = 0; id < count; ++id)
        all.Keep("host" + std::to_string(id), NewSession(TLS1_2_VERSION, id));
    EXPECT_EQ(all.Size(), TTlsSessionCache::DefaultCapacity);
    EXPECT_EQ(TakeIds(all, "host0", 1), std::vector<int>{-1});
    EXPECT_EQ(TakeIds(all, "host1", 1), std::vector<int>{1});
    EXPECT_EQ(TakeIds(all, "host" + std::to_string(count - 1), 1), std::vector<int>{count - 1});

    // A session taken out and kept again is the newest, not a second entry.
    TTlsSessionCache small(2);
    small.Keep("a", NewSession(TLS1_2_VERSION, 1));
    small.Keep("b", NewSession(TLS1_2_VERSION, 2));
    SSL_SESSION* again = small.Take("a", Now);
    small.Keep("a", again); // the reference Take gave
    EXPECT_EQ(small.Size(), 2u);
    small.Keep("c", NewSession(TLS1_2_VERSION, 3));
    EXPECT_EQ(TakeIds(small, "b", 1), std::vector<int>{-1}) << "b had become the oldest";
    EXPECT_EQ(TakeIds(small, "a", 1), std::vector<int>{1});
}

TEST(TlsSessionCache, ExpiredAndUnusableSessionsAreNotHandedOut)
{
    TTlsSessionCache cache;
    cache.Keep("key", NewSession(TLS1_2_VERSION, 1, 600));
    cache.Keep("key", NewSession(TLS1_2_VERSION, 2, 60));
    EXPECT_EQ(TakeIds(cache, "key", 1, Now + 59), std::vector<int>{2});
    EXPECT_EQ(TakeIds(cache, "key", 1, Now + 60), std::vector<int>{1}) << "the newer one has expired";
    EXPECT_EQ(cache.Size(), 1u) << "and is gone";
    EXPECT_EQ(TakeIds(cache, "key", 1, Now + 600), std::vector<int>{-1});
    EXPECT_EQ(cache.Size(), 0u);

    // Without an ID or ticket there is nothing to offer: not kept at all.
    SSL_SESSION* empty = SSL_SESSION_new();
    SSL_SESSION_set_protocol_version(empty, TLS1_2_VERSION);
    SSL_SESSION_set_time(empty, static_cast<long>(Now));
    SSL_SESSION_set_timeout(empty, 300);
    cache.Keep("key", empty);
    EXPECT_EQ(cache.Size(), 0u);

    // Capacity 0 keeps nothing.
    TTlsSessionCache none(0);
    none.Keep("key", NewSession(TLS1_2_VERSION, 1));
    EXPECT_EQ(none.Size(), 0u);
}

TEST(TlsSessionCache, DroppedSessionsAreGone)
{
    TTlsSessionCache cache;
    cache.Keep("key", NewSession(TLS1_2_VERSION, 1));
    cache.Keep("key", NewSession(TLS1_2_VERSION, 2));
    cache.Keep("other", NewSession(TLS1_2_VERSION, 3));
    SSL_SESSION* offered = cache.Take("key", Now);
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(IdOf(offered), 2);
    cache.Drop(offered);
    EXPECT_EQ(IdOf(offered), 2) << "the caller's reference outlives the drop";
    SSL_SESSION_free(offered);
    EXPECT_EQ(TakeIds(cache, "key", 1), std::vector<int>{1});
    cache.Drop(nullptr);
    EXPECT_EQ(cache.Size(), 2u);
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(TakeIds(cache, "other", 1), std::vector<int>{-1});
}

} // namespace
