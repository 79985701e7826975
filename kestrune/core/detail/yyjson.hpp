// The yyjson API of the yyjson that this build of the library uses: the library's own subset or
// an installed yyjson. For the library's sources; the public headers only name its two types.
#pragma once

#include <kestrune/core/json_config.hpp>
#if KESTRUNE_YYJSON_OWN
#include <kestrune/compat/yyjson.h>
#else
#include <yyjson.h>
#endif
