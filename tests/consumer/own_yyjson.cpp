// A translation unit that includes the application's own yyjson.h first, then kestrune.
#include <yyjson.h>

#include <kestrune/kestrune.hpp>

#include <string>

// The application's yyjson is its stand-in, or a real yyjson found in a system folder first:
// either will do, but never kestrune's subset.
#ifdef KESTRUNE_YYJSON_SUBSET
#error "<yyjson.h> found kestrune's yyjson subset instead of the application's own"
#endif

std::string own_yyjson_text() {
    return kestrune::json{1, "own"}.dump(-1);
}
