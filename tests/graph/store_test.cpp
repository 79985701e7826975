/*
 * Tests InMemoryStore, which keeps JSON values under a namespace of string parts plus a key,
 * stamped with wall-clock milliseconds at creation and last update. Cases cover overwrite and
 * delete, copying of values, search by whole-part prefix in joined-key order with a limit,
 * list_namespaces, the unescaped joined texts, colliding joined addresses, and use from several
 * threads at once. Results are compared as "[part|part] key" strings built by addresses().
 */
#include <kestrune/graph/in_memory_store.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <kestrune/graph/detail/wall_clock.hpp>

using kestrune::graph::detail::wall_clock_ms;

namespace kestrune::graph {
namespace {

using Ns = std::vector<std::string>;

struct Address {
    Ns ns;
    std::string key;
};

// The addresses of a result, for comparing with an expected list.
std::vector<std::string> addresses(const std::vector<StoreItem>& items) {
    std::vector<std::string> out;
    for (const StoreItem& item : items) {
        std::string text = "[";
        // Parts are joined with "|" rather than "/", so empty parts and parts containing "/" stay
        // visible, as in "[a|] k".
        for (std::size_t i = 0; i < item.ns.size(); ++i) text += (i ? "|" : "") + item.ns[i];
        out.push_back(text + "] " + item.key);
    }
    return out;
}

TEST(InMemoryStoreTest, OverwriteKeepsIdentityAndCreationTimeAndMovesUpdateTime) {
    InMemoryStore store;
    // before and after bracket the put, so the creation time must fall between them.
    const std::int64_t before = wall_clock_ms();
    store.put({"users", "42"}, "prefs", json::parse(R"({"theme":"dark"})"));
    const std::int64_t after = wall_clock_ms();

    std::optional<StoreItem> first = store.get({"users", "42"}, "prefs");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->ns, (Ns{"users", "42"}));
    EXPECT_EQ(first->key, "prefs");
    EXPECT_EQ(first->value.dump(-1), R"({"theme":"dark"})");
    EXPECT_GE(first->created_at, before);
    EXPECT_LE(first->created_at, after);
    // A new item's update time starts equal to its creation time.
    EXPECT_EQ(first->updated_at, first->created_at);

    // Let the wall clock pass the first put's millisecond so that the update time must move.
    while (wall_clock_ms() <= first->created_at) std::this_thread::yield();
    // Same address again: the item is replaced in place, so the count stays at one and only the
    // value and update time change.
    store.put({"users", "42"}, "prefs", json::parse(R"({"theme":"light"})"));

    std::optional<StoreItem> second = store.get({"users", "42"}, "prefs");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(second->value.dump(-1), R"({"theme":"light"})");
    EXPECT_EQ(second->created_at, first->created_at);
    EXPECT_GT(second->updated_at, first->updated_at);
}

TEST(InMemoryStoreTest, ValuesAreCopiedInAndOut) {
    InMemoryStore store;
    json value = json::parse(R"({"n":1})");
    store.put({"a"}, "k", value);
    // Changing the caller's value after put must not reach the stored item, nor must changing a
    // copy that get returned.
    value["n"] = 2;

    std::optional<StoreItem> item = store.get({"a"}, "k");
    ASSERT_TRUE(item.has_value());
    item->value["n"] = 3;

    EXPECT_EQ(store.get({"a"}, "k")->value.dump(-1), R"({"n":1})");
    EXPECT_EQ(store.search({}, 1).front().value.dump(-1), R"({"n":1})");
}

TEST(InMemoryStoreTest, DeleteRemovesOnlyTheAddressedItem) {
    InMemoryStore store;
    store.put({"a"}, "keep", json(1));
    store.put({"a"}, "drop", json(2));

    // Deleting an absent key, or an existing key under another namespace, changes nothing and does
    // not throw.
    store.delete_item({"a"}, "absent");
    store.delete_item({"b"}, "drop");
    EXPECT_EQ(store.size(), 2u);

    store.delete_item({"a"}, "drop");
    EXPECT_FALSE(store.get({"a"}, "drop").has_value());
    EXPECT_EQ(store.get({"a"}, "keep")->value.dump(-1), "1");
    EXPECT_EQ(store.size(), 1u);

    // A second delete of the same address is also a no-op, and a separate store shares nothing.
    store.delete_item({"a"}, "drop");
    EXPECT_EQ(store.size(), 1u);
    EXPECT_FALSE(InMemoryStore().get({"a"}, "keep").has_value());
}

// Items put in an order unrelated to their joined keys, which sort as
// "/k" < "a/b/c/k" < "a/b/k" < "a/bc/k" < "a/z" < "ab/k".
void fill(InMemoryStore& store) {
    // Joined order is plain string order, so "/k" of the empty namespace sorts first ('/' is below
    // the letters) and "a/b/c/k" precedes "a/b/k" although its namespace is deeper.
    for (const Address& a : std::vector<Address>{{{"ab"}, "k"},
                                                 {{"a", "b"}, "k"},
                                                 {{"a"}, "z"},
                                                 {{}, "k"},
                                                 {{"a", "bc"}, "k"},
                                                 {{"a", "b", "c"}, "k"}}) {
        store.put(a.ns, a.key, json(a.key));
    }
}

TEST(InMemoryStoreTest, SearchMatchesWholePartsInJoinedKeyOrder) {
    InMemoryStore store;
    fill(store);
    struct Case {
        Ns prefix;
        std::vector<std::string> expected;
    };
    // Prefix {"a","b"} excludes {"a","bc"} although the text "a/bc" starts with "a/b"; a prefix
    // longer than any namespace, or {""}, matches nothing, because no item's first part is empty.
    const std::vector<Case> cases = {
        {{}, {"[] k", "[a|b|c] k", "[a|b] k", "[a|bc] k", "[a] z", "[ab] k"}},
        {{"a"}, {"[a|b|c] k", "[a|b] k", "[a|bc] k", "[a] z"}},
        {{"a", "b"}, {"[a|b|c] k", "[a|b] k"}},
        {{"a", "b", "c"}, {"[a|b|c] k"}},
        {{"ab"}, {"[ab] k"}},
        {{"a", "b", "c", "d"}, {}},
        {{""}, {}},
        {{"x"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(InMemoryStore::ns_to_string(c.prefix));
        EXPECT_EQ(addresses(store.search(c.prefix, 100)), c.expected);
    }
}

TEST(InMemoryStoreTest, SearchStopsAtTheLimitAfterAppending) {
    InMemoryStore store;
    fill(store);
    const std::vector<std::string> all = addresses(store.search({}, 100));
    struct Case {
        int limit;
        std::size_t count;
    };
    // A limit below 1 is compared only after the first match is appended.
    for (const Case& c : std::vector<Case>{{1, 1}, {2, 2}, {6, 6}, {7, 6}, {0, 1}, {-5, 1}}) {
        SCOPED_TRACE(c.limit);
        // Every limit gives the leading entries of the full order: 7 with six items gives all six,
        // and 0 or -5 still give one.
        const std::vector<std::string> got = addresses(store.search({}, c.limit));
        EXPECT_EQ(got, std::vector<std::string>(all.begin(), all.begin() + c.count));
    }
    // With nothing matching, nothing is appended, so even limit 0 gives an empty result.
    EXPECT_TRUE(store.search({"x"}, 0).empty());
    EXPECT_TRUE(InMemoryStore().search({}, 0).empty());
}

TEST(InMemoryStoreTest, ListNamespacesGivesEachDistinctNamespaceInFirstItemOrder) {
    InMemoryStore store;
    store.put({"y"}, "k", json(1));
    store.put({"x"}, "k2", json(1));
    store.put({"x", "z"}, "k", json(1));
    store.put({"x"}, "k1", json(1));
    store.put({}, "k", json(1));
    store.put({""}, "k", json(1));
    store.put({"xz"}, "k", json(1));

    struct Case {
        Ns prefix;
        std::vector<Ns> expected;
    };
    // Each namespace appears once, at its first item's place in joined-key order rather than put
    // order: {"y"} was put first but comes last, {"x"} is listed once, and {} precedes {""}
    // although both join to "/k".
    const std::vector<Case> cases = {
        {{}, {{}, {""}, {"x"}, {"x", "z"}, {"xz"}, {"y"}}},
        {{"x"}, {{"x"}, {"x", "z"}}},
        {{"x", "z"}, {{"x", "z"}}},
        {{""}, {{""}}},
        {{"q"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(InMemoryStore::ns_to_string(c.prefix));
        EXPECT_EQ(store.list_namespaces(c.prefix), c.expected);
    }
}

// make_key joins the parts and the key with "/" without escaping, so {} and {""} both give "/k"
// and a "/" inside the key reads like a separator; ns_to_string keeps an empty part as "//".
TEST(InMemoryStoreTest, JoinedFormsAreUnescaped) {
    EXPECT_EQ(InMemoryStore::make_key({"users", "42"}, "prefs"), "users/42/prefs");
    EXPECT_EQ(InMemoryStore::make_key({}, "k"), "/k");
    EXPECT_EQ(InMemoryStore::make_key({""}, "k"), "/k");
    EXPECT_EQ(InMemoryStore::make_key({"a"}, "b/c"), "a/b/c");
    EXPECT_EQ(InMemoryStore::ns_to_string({"a", "", "b"}), "a//b");
}

// Pairs of addresses whose joined texts are equal but which are different items. The first of
// each pair sorts first: equal joined keys are ordered by their parts.
TEST(InMemoryStoreTest, AddressesWithTheSameJoinedTextStayApart) {
    struct Case {
        Address first;
        Address second;
        std::size_t found_under_first_ns;  // 2 when the second namespace lies inside the first
    };
    // {"a/b"} is not under {"a","b"} because its single part is compared whole, hence 1 in that
    // case.
    const std::vector<Case> cases = {
        {{{"a"}, "b/c"}, {{"a", "b"}, "c"}, 2},
        {{{}, "k"}, {{""}, "k"}, 2},
        {{{"users"}, "alice/prefs"}, {{"users", "alice"}, "prefs"}, 2},
        {{{"a", "b"}, "c"}, {{"a/b"}, "c"}, 1},
        {{{"a"}, "/k"}, {{"a", ""}, "k"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(InMemoryStore::make_key(c.first.ns, c.first.key));
        ASSERT_EQ(InMemoryStore::make_key(c.first.ns, c.first.key),
                  InMemoryStore::make_key(c.second.ns, c.second.key));
        InMemoryStore store;
        // The second address is put first, so the expected search order cannot come from put
        // order.
        store.put(c.second.ns, c.second.key, json(2));
        store.put(c.first.ns, c.first.key, json(1));
        EXPECT_EQ(store.size(), 2u);

        const std::optional<StoreItem> first = store.get(c.first.ns, c.first.key);
        const std::optional<StoreItem> second = store.get(c.second.ns, c.second.key);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->ns, c.first.ns);
        EXPECT_EQ(first->key, c.first.key);
        EXPECT_EQ(first->value.dump(-1), "1");
        EXPECT_EQ(second->ns, c.second.ns);
        EXPECT_EQ(second->key, c.second.key);
        EXPECT_EQ(second->value.dump(-1), "2");

        const std::vector<StoreItem> all = store.search({}, 10);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].value.dump(-1), "1");
        EXPECT_EQ(all[1].value.dump(-1), "2");
        EXPECT_EQ(store.search(c.first.ns, 10).size(), c.found_under_first_ns);
        const std::vector<StoreItem> under_second = store.search(c.second.ns, 10);
        ASSERT_EQ(under_second.size(), 1u);
        EXPECT_EQ(under_second[0].value.dump(-1), "2");
        // list_namespaces orders the two namespaces the same way as search orders their items.
        EXPECT_EQ(store.list_namespaces({}), (std::vector<Ns>{c.first.ns, c.second.ns}));

        store.delete_item(c.second.ns, c.second.key);
        EXPECT_FALSE(store.get(c.second.ns, c.second.key).has_value());
        EXPECT_EQ(store.get(c.first.ns, c.first.key)->value.dump(-1), "1");
    }
}

TEST(InMemoryStoreTest, PrefixesMatchWholeParts) {
    struct Case {
        Ns ns;
        Ns prefix;
        bool expected;
    };
    // Parts are compared whole: {"a","bc"} does not start with {"a","b"}, and the empty namespace
    // has no part to match {""}, while {""} does start with the empty prefix.
    const std::vector<Case> cases = {
        {{"a", "b"}, {}, true},
        {{}, {}, true},
        {{"a", "b"}, {"a", "b"}, true},
        {{"a", "b", "c"}, {"a", "b"}, true},
        {{"a", "bc"}, {"a", "b"}, false},
        {{"a"}, {"a", "b"}, false},
        {{"a/b"}, {"a"}, false},
        {{"a", "b"}, {"a/b"}, false},
        {{}, {""}, false},
        {{""}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(InMemoryStore::ns_to_string(c.ns) + " / " +
                     InMemoryStore::ns_to_string(c.prefix));
        EXPECT_EQ(InMemoryStore::starts_with(c.ns, c.prefix), c.expected);
    }
}

// Writers and readers on one store at once: every reader sees whole items, and no write is lost.
TEST(InMemoryStoreConcurrency, ConcurrentPutsSearchesAndDeletesKeepItemsWhole) {
    InMemoryStore store;
    // torn counts any item seen with a value that doesn't match its address, and go holds every
    // thread back until all are created, so they start together.
    constexpr int kThreads = 8;
    constexpr int kItems = 200;
    std::atomic<int> torn{0};
    std::atomic<bool> go{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            const std::string name = "t" + std::to_string(t);
            for (int i = 0; i < kItems; ++i) {
                const std::string key = "k" + std::to_string(i);
                // Each iteration writes the thread's own item, overwrites the one shared item, and
                // puts then deletes a scratch item, so scratch namespaces end up empty.
                store.put({name}, key, json(key));
                store.put({"shared"}, "last", json(name));
                store.put({name, "scratch"}, key, json(i));
                store.delete_item({name, "scratch"}, key);
                if (i % 20 == 0) {
                    for (const StoreItem& item : store.search({}, 1 << 20)) {
                        // Only single-part namespaces other than "shared" hold their own key as a
                        // string; scratch items hold numbers and are skipped by the size check
                        // before get<std::string> runs.
                        if (item.ns.front() != "shared" && item.ns.size() == 1 &&
                            item.value.get<std::string>() != item.key) {
                            ++torn;
                        }
                    }
                    store.list_namespaces({});
                }
                // No other thread writes this namespace, so the item just put must be found whole
                // with its value.
                std::optional<StoreItem> own = store.get({name}, key);
                if (!own || own->value.get<std::string>() != key) ++torn;
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(torn.load(), 0);
    // 8 threads times 200 own items plus the shared item: 1601, with no scratch item left.
    EXPECT_EQ(store.size(), static_cast<std::size_t>(kThreads * kItems + 1));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(store.search({"t" + std::to_string(t)}, 1 << 20).size(),
                  static_cast<std::size_t>(kItems));
    }
    // t0 to t7 and "shared" make nine namespaces; the scratch ones are absent since all their
    // items were deleted.
    EXPECT_EQ(store.list_namespaces({}).size(), static_cast<std::size_t>(kThreads + 1));
}

}  // namespace
}  // namespace kestrune::graph
