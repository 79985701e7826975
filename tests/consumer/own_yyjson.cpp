// A translation unit that includes the application's own yyjson.h first, then kestrune.
#include <yyjson.h>

#include <kestrune/kestrune.hpp>

#include <string>

#ifndef CONSUMER_OWN_YYJSON
#error "<yyjson.h> found kestrune's yyjson instead of the application's own"
#endif

std::string own_yyjson_text() {
    return kestrune::json{1, "own"}.dump(-1);
}
