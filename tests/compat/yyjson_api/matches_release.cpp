// The subset declares its API as the release does: the subset's description equals the one that
// describe_release wrote from the released header, entry by entry, and it describes every name
// that the subset's yyjson.h declares, so that nothing it adds goes unchecked.
#include <yyjson.h>
#ifndef KESTRUNE_YYJSON_SUBSET
#error "matches_release.cpp must see kestrune's subset, not another yyjson.h"
#endif

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "compat/yyjson_api/describe.hpp"

namespace {

api_description read_release_description() {
    std::ifstream in(KESTRUNE_YYJSON_RELEASE_API);
    api_description release;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos) release[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return release;
}

TEST(YyjsonReleaseApi, EachEntryIsTheRelease) {
    const api_description release = read_release_description();
    ASSERT_FALSE(release.empty()) << "no description in " << KESTRUNE_YYJSON_RELEASE_API;
    const api_description subset = describe_yyjson_api();
    EXPECT_EQ(subset.size(), release.size());
    for (const auto& [name, description] : subset) {
        const auto found = release.find(name);
        if (found == release.end()) {
            ADD_FAILURE() << name << " is not in the release's description";
        } else {
            EXPECT_EQ(description, found->second) << name << ": subset, then release";
        }
    }
}

// The names that the subset's header declares, as the description's entries are named.
std::set<std::string> declared_names(std::string header) {
    header = std::regex_replace(header, std::regex(R"(/\*[^*]*\*+([^/*][^*]*\*+)*/)"), " ");
    std::set<std::string> names;
    auto collect = [&](const char* pattern, const std::string& prefix) {
        const std::regex re(pattern);
        for (std::sregex_iterator it(header.begin(), header.end(), re), end; it != end; ++it) {
            const std::string name = (*it)[1];
            // A trailing _ marks the subset's own helpers, which the release lacks.
            if (name.back() != '_') names.insert(prefix + name);
        }
    };
    collect(R"(yyjson_api(?:_inline)?\s+[^;{(]*?\b(yyjson_\w+)\s*\()", "");
    collect(R"(#define\s+(YYJSON_\w+))", "");
    collect(R"(static\s+const\s+\w+\s+(YYJSON_\w+))", "");
    collect(R"(typedef\s+(?:struct|union)\s+\w+\s+(yyjson_\w+)\s*;)", "typedef ");
    collect(R"(\}\s*(yyjson_\w+)\s*;)", "typedef ");
    collect(R"(typedef\s+\w+\s+(yyjson_\w+)\s*;)", "typedef ");
    names.erase("YYJSON_H");
    // The records' fields.
    const std::regex record(R"((?:struct|union)\s+(yyjson_\w+)\s*\{([^}]*)\})");
    const std::regex pointer_to_function(R"(\(\s*\*\s*(\w+)\s*\))");
    const std::regex last_word(R"((\w+)\s*$)");
    for (std::sregex_iterator it(header.begin(), header.end(), record), end; it != end; ++it) {
        names.insert((*it)[1]);
        std::istringstream body((*it)[2]);
        std::string member;
        while (std::getline(body, member, ';')) {
            std::smatch field;
            if (std::regex_search(member, field, pointer_to_function) ||
                std::regex_search(member, field, last_word)) {
                names.insert(std::string((*it)[1]) + "::" + std::string(field[1]));
            }
        }
    }
    return names;
}

TEST(YyjsonReleaseApi, EveryDeclaredNameIsDescribed) {
    std::ifstream in(KESTRUNE_YYJSON_SUBSET_HEADER);
    ASSERT_TRUE(in) << "cannot read " << KESTRUNE_YYJSON_SUBSET_HEADER;
    std::ostringstream header;
    header << in.rdbuf();
    const std::set<std::string> declared = declared_names(header.str());
    // The header's shape: if this fails, the patterns above no longer find its declarations.
    ASSERT_TRUE(declared.count("yyjson_mut_arr_append") && declared.count("YYJSON_TAG_BIT") &&
                declared.count("YYJSON_READ_ERROR_MORE") && declared.count("typedef yyjson_alc") &&
                declared.count("yyjson_alc::realloc") && declared.count("yyjson_mut_val::next"));
    const api_description described = describe_yyjson_api();
    for (const std::string& name : declared) {
        EXPECT_TRUE(described.count(name)) << name << " is declared but not described";
    }
}

}  // namespace
