// A translation unit that includes kestrune first, then the application's own yyjson.h: kestrune
// declares yyjson's two types as yyjson does and includes no yyjson header, so this one is read.
#include <kestrune/kestrune.hpp>

#include <yyjson.h>

#include <string>

#include "own_yyjson_check.hpp"

std::string own_yyjson_after_text() {
    yyjson_mut_doc* none = nullptr;
    return kestrune::json{none == nullptr, "after"}.dump(-1);
}
