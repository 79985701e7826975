/*
 * Tests the node result cache and the state hash that keys it: hash_state_for_cache turns a state
 * into sixteen lowercase hex digits, and NodeCache stores and looks up results by node name and
 * that hash. Stores and lookups only take effect for nodes switched on with set_enabled, and
 * lookups of nodes not enabled move neither counter. clear empties the entries but keeps the
 * counters and switches. Lookups hand back copies. States whose text cannot be written are neither
 * stored nor counted. Concurrent stores and lookups from several threads leave one entry per key.
 */
#include <kestrune/graph/node_cache.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint_fixtures.hpp"

namespace kestrune::graph {
namespace {

using checkpoint_fixtures::expect_same_result;
using checkpoint_fixtures::state_with;

// Builds a result with a single write of `value` to channel "out", so the tests can tell stored
// results apart by that number.
NodeResult writing(int value) {
    NodeResult result;
    result.writes = {{"out", json(value)}};
    return result;
}

// Pins the hash of an empty object and of values that cannot be written, and checks the form of
// any other hash: sixteen lowercase hex digits that differ when only state_with's last argument
// differs (1 against 2) and repeat for equal arguments.
TEST(HashStateForCacheTest, KnownValuesAndForm) {
    EXPECT_EQ(hash_state_for_cache(json::object()), "08f44b07b5901a25");
    // The empty text: values that cannot be written hash to the offset basis.
    for (const json& unwritable :
         {json(std::nan("")), json(std::numeric_limits<double>::infinity()),
          json(std::string("\xff"))}) {
        // NaN, infinity and a lone 0xff byte, which is not valid UTF-8, all give one and the same
        // hash.
        EXPECT_EQ(hash_state_for_cache(unwritable), "cbf29ce484222325");
    }
    const std::string hash = hash_state_for_cache(state_with("a", json(1), 1));
    ASSERT_EQ(hash.size(), 16u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(hash, hash_state_for_cache(state_with("a", json(1), 2)));
    EXPECT_EQ(hash, hash_state_for_cache(state_with("a", json(1), 1)));
}

TEST(NodeCacheTest, CountsOnlyLookupsOfEnabledNodes) {
    NodeCache cache;
    // Before set_enabled, the lookup misses without counting and the store below keeps nothing.
    EXPECT_FALSE(cache.lookup("n", "h"));
    EXPECT_EQ(cache.hit_count(), 0u);
    EXPECT_EQ(cache.miss_count(), 0u);

    cache.store("n", "h", writing(1));
    EXPECT_EQ(cache.size(), 0u);

    cache.set_enabled("n", true);
    EXPECT_TRUE(cache.is_enabled("n"));
    EXPECT_FALSE(cache.is_enabled("m"));
    EXPECT_FALSE(cache.lookup("n", "h"));
    // Once enabled, a lookup of a hash never stored counts one miss.
    EXPECT_EQ(cache.miss_count(), 1u);

    cache.store("n", "h", writing(1));
    // A second store under the same key replaces the first: size stays 1 and the hit gives
    // writing(2).
    cache.store("n", "h", writing(2));
    EXPECT_EQ(cache.size(), 1u);
    const auto hit = cache.lookup("n", "h");
    ASSERT_TRUE(hit);
    expect_same_result(*hit, writing(2));
    EXPECT_EQ(cache.hit_count(), 1u);
    EXPECT_FALSE(cache.lookup("n", "other"));
    EXPECT_EQ(cache.miss_count(), 2u);
    // Keys join the node name and the hash with a colon.
    EXPECT_EQ(NodeCache::make_key("n", "0123456789abcdef"), "n:0123456789abcdef");
}

TEST(NodeCacheTest, DisablingKeepsEntriesAndClearKeepsCounters) {
    NodeCache cache;
    cache.set_enabled("n", true);
    cache.store("n", "h", writing(1));
    ASSERT_TRUE(cache.lookup("n", "h"));

    // Disabling hides entries from lookup without dropping them, and the refused lookup is not
    // counted.
    cache.set_enabled("n", false);
    EXPECT_FALSE(cache.lookup("n", "h"));
    EXPECT_EQ(cache.hit_count(), 1u);
    EXPECT_EQ(cache.miss_count(), 0u);
    EXPECT_EQ(cache.size(), 1u);

    cache.set_enabled("n", true);
    EXPECT_TRUE(cache.lookup("n", "h"));
    EXPECT_EQ(cache.hit_count(), 2u);

    // There is no eviction: entries stay until cleared.
    for (int i = 0; i < 1000; ++i) cache.store("n", std::to_string(i), writing(i));
    // The 1000 new hashes plus the earlier "h" give 1001 entries.
    EXPECT_EQ(cache.size(), 1001u);
    // clear drops every entry but leaves the hit and miss counts and the enabled switch as they
    // were.
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.hit_count(), 2u);
    EXPECT_EQ(cache.miss_count(), 0u);
    EXPECT_TRUE(cache.is_enabled("n"));
    EXPECT_FALSE(cache.lookup("n", "h"));
}

TEST(NodeCacheTest, LookupReturnsACopy) {
    NodeCache cache;
    cache.set_enabled("n", true);
    cache.store("n", "h", writing(1));
    auto first = cache.lookup("n", "h");
    // Changing the returned copy leaves the stored result intact, as the next lookup shows.
    first->writes[0].value = json(9);
    expect_same_result(*cache.lookup("n", "h"), writing(1));
}

// Every state without a text hashes alike, so none of them may be cached: a node would be
// handed another state's result.
// Such a state is neither stored nor looked up, so it counts neither as a hit nor as a miss.
TEST(NodeCacheTest, StatesThatCannotBeWrittenAreNeverCachedNorCounted) {
    NodeCache cache;
    cache.set_enabled("n", true);
    // Two different states, one holding NaN and one holding text that cannot be written, hash
    // alike.
    const std::string nan_state = hash_state_for_cache(state_with("a", json(std::nan("")), 1));
    const std::string bad_text = hash_state_for_cache(state_with("a", json("\xc0\x80"), 1));
    ASSERT_EQ(nan_state, bad_text);

    // Storing under that shared hash keeps nothing, and looking it up neither hits nor misses.
    cache.store("n", nan_state, writing(1));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.lookup("n", bad_text));
    EXPECT_EQ(cache.miss_count(), 0u);
    EXPECT_EQ(cache.hit_count(), 0u);

    // An ordinary hash still counts a miss; once the node is disabled, even the unwritable lookup
    // adds nothing.
    EXPECT_FALSE(cache.lookup("n", "h"));
    EXPECT_EQ(cache.miss_count(), 1u);
    cache.set_enabled("n", false);
    EXPECT_FALSE(cache.lookup("n", bad_text));
    EXPECT_EQ(cache.miss_count(), 1u);
}

TEST(NodeCacheConcurrency, ParallelStoresAndLookups) {
    NodeCache cache;
    cache.set_enabled("n", true);
    constexpr int kThreads = 8;
    constexpr int kKeys = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each of eight threads looks up 200 keys and stores the ones it misses, while thread 0
        // toggles another node "m" every 50 keys. Each key ends as one entry, and every lookup
        // counts once as a hit or a miss: 8 × 200 = 1600 in all.
        threads.emplace_back([&cache, t] {
            for (int k = 0; k < kKeys; ++k) {
                const std::string hash = std::to_string(k);
                if (!cache.lookup("n", hash)) cache.store("n", hash, writing(k));
                if (t == 0 && k % 50 == 0) cache.set_enabled("m", k % 100 == 0);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(cache.hit_count() + cache.miss_count(), static_cast<std::uint64_t>(kThreads * kKeys));
    // Each key holds writing(k), whichever thread stored it.
    for (int k = 0; k < kKeys; ++k)
        expect_same_result(*cache.lookup("n", std::to_string(k)), writing(k));
}

}  // namespace
}  // namespace kestrune::graph
