// Reading one document from several threads at once, as shared-lock readers do.
#include <kestrune/core/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kestrune::json;

TEST(JsonConcurrency, ReadersOfAConstDocumentDoNotInterfere) {
    std::string text = R"({"list":[)";
    for (int i = 0; i < 200; ++i) {
        if (i) text += ',';
        text += R"({"n":)";
        text += std::to_string(i);
        text += '}';
    }
    text += R"(],"name":"state","empty":null})";
    const json doc = json::parse(text);

    constexpr int threads = 8;
    std::vector<std::string> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&doc, &results, t] {
            std::string out;
            for (int round = 0; round < 20; ++round) {
                json copy(doc);
                json got = doc["list"].get<json>();
                json view = doc["list"][size_t{5}];
                json missing = doc["nope"];
                long long sum = 0;
                for (const json& element : doc["list"]) sum += element["n"].get<long long>();
                out = copy.dump(-1) + got.dump(4) + view.dump(-1) + missing.dump(-1) +
                      std::to_string(sum) + (doc == copy ? "=" : "!") +
                      kestrune::json_value_or(doc, "name", "");
                // Writing to private copies is fine alongside the readers.
                copy["list"].push_back(1);
                got = 0;
            }
            results[t] = std::move(out);
        });
    }
    for (auto& w : workers) w.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(doc.dump(-1), text);
}

// Nulls are made, copied and turned into containers on every thread at once: none of it may
// reach another thread's nulls.
TEST(JsonConcurrency, NullsChangedOnSeveralThreadsStayTheirOwn) {
    constexpr int threads = 8;
    std::vector<std::string> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&results, t] {
            std::string out;
            for (int round = 0; round < 200; ++round) {
                json object;
                json array(nullptr);
                json copy(object);
                object["thread"] = t;
                array.push_back(round);
                out = object.dump(-1) + array.dump(-1) + copy.dump(-1);
            }
            results[t] = std::move(out);
        });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(results[t], R"({"thread":)" + std::to_string(t) + "}[199]null");
    }
}

// What several threads do with one channel value that states share: a null (the process-wide
// null, which has no document), a scalar and containers, each read through views, copies,
// element access, iteration and text at once, while each thread changes only its own copies.
TEST(JsonConcurrency, ValuesSharedByStatesReadOnSeveralThreadsStayAsTheyWere) {
    const std::vector<std::string> texts = {"null", "\"text\"", "[]", R"({"a":[1,{"b":null}]})"};
    for (const std::string& text : texts) {
        const json shared = json::parse(text);
        const json null_owner;
        constexpr int threads = 8;
        std::vector<std::string> results(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&shared, &null_owner, &results, t] {
                std::string out;
                for (int round = 0; round < 50; ++round) {
                    const json& value = round % 2 == 0 ? shared : null_owner;
                    json copy(value);
                    json member = value["a"];
                    json element = value[size_t{0}];
                    std::string listed;
                    for (const json& item : value) listed += item.dump(-1);
                    out = value.dump(-1) + copy.dump(-1) + member.dump(-1) + element.dump(-1) +
                          listed + (copy == value ? "=" : "!");
                    copy = json::array({t});
                    member = t;
                }
                results[static_cast<std::size_t>(t)] = std::move(out);
            });
        }
        for (auto& w : workers) w.join();
        for (const auto& r : results) EXPECT_EQ(r, results[0]) << text;
        EXPECT_EQ(shared.dump(-1), text);
        EXPECT_TRUE(null_owner.is_null());
    }
}

}  // namespace
