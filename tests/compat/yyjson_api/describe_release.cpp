// Writes the description of a released yyjson.h's API (the one on the include path) to the file
// named by its argument, one "name<TAB>description" line per entry.
#include <yyjson.h>
#ifdef KESTRUNE_YYJSON_SUBSET
#error "describe_release.cpp must see a released yyjson.h, not kestrune's subset"
#endif

#include <fstream>
#include <iostream>

#include "describe.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " OUTPUT\n";
        return 2;
    }
    std::ofstream out(argv[1]);
    for (const auto& [name, description] : describe_yyjson_api()) {
        out << name << '\t' << description << '\n';
    }
    return out.flush() ? 0 : 1;
}
