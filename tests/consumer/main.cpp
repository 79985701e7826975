// Links against the installed package and round-trips a document.
#include <kestrune/kestrune.hpp>

#include <iostream>
#include <string>

#ifdef CONSUMER_HAS_OWN_YYJSON
std::string own_yyjson_text();
#endif

int main() {
    kestrune::json doc = kestrune::json::parse(R"({"agent":"consumer","steps":[1,2,3]})");
    doc["ok"] = true;
    std::cout << doc.dump(-1) << '\n';
    bool ok = doc.dump(-1) == R"({"agent":"consumer","steps":[1,2,3],"ok":true})";
#ifdef CONSUMER_HAS_OWN_YYJSON
    ok = ok && own_yyjson_text() == R"([1,"own"])";
#endif
    return ok ? 0 : 1;
}
