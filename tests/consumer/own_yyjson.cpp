// A translation unit that includes the application's own yyjson.h first, then kestrune.
#include <yyjson.h>

#include <kestrune/kestrune.hpp>

#include <string>

#include "own_yyjson_check.hpp"

std::string own_yyjson_text() {
    return kestrune::json{1, "own"}.dump(-1);
}
