// Links against the installed package and round-trips a document.
#include <kestrune/kestrune.hpp>

#include <iostream>

int main() {
    kestrune::json doc = kestrune::json::parse(R"({"agent":"consumer","steps":[1,2,3]})");
    doc["ok"] = true;
    std::cout << doc.dump(-1) << '\n';
    return doc.dump(-1) == R"({"agent":"consumer","steps":[1,2,3],"ok":true})" ? 0 : 1;
}
