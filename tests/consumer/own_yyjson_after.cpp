// A translation unit that includes kestrune first, then the application's own yyjson.h: kestrune
// declares yyjson's two types as yyjson does and includes no yyjson header, so this one is read.
#include <kestrune/kestrune.hpp>

#include <yyjson.h>

#include <string>

#ifndef CONSUMER_OWN_YYJSON
#error "the application's own <yyjson.h>, included after kestrune's headers, was skipped"
#endif

std::string own_yyjson_after_text() {
    yyjson_mut_doc* none = nullptr;
    return kestrune::json{none == nullptr, "after"}.dump(-1);
}
