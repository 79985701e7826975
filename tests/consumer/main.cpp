// Links against the installed package, round-trips a document and awaits a coroutine.
#include <kestrune/kestrune.hpp>

#include <iostream>
#include <string>

#ifdef CONSUMER_HAS_OWN_YYJSON
std::string own_yyjson_text();
std::string own_yyjson_after_text();
#endif

namespace {

asio::awaitable<int> answer() {
    co_return 42;
}

}  // namespace

int main() {
    kestrune::json doc = kestrune::json::parse(R"({"agent":"consumer","steps":[1,2,3]})");
    doc["ok"] = true;
    std::cout << doc.dump(-1) << '\n';
    // The added "ok" key must come after "steps" in the compact dump for this exact text to match.
    bool ok = doc.dump(-1) == R"({"agent":"consumer","steps":[1,2,3],"ok":true})";
    ok = ok && kestrune::run_sync(answer()) == 42;
#ifdef CONSUMER_HAS_OWN_YYJSON
    ok = ok && own_yyjson_text() == R"([1,"own"])";
    ok = ok && own_yyjson_after_text() == R"([true,"after"])";
#endif
    return ok ? 0 : 1;
}
