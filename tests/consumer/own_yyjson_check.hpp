// Checks, after <yyjson.h>, that it gave the application's own yyjson and never kestrune's
// subset: the yyjson that the compiler finds in its own folders when the build found one there
// (CONSUMER_SYSTEM_YYJSON), else the stand-in in own_yyjson/.
#pragma once

#ifdef KESTRUNE_YYJSON_SUBSET
#error "<yyjson.h> found kestrune's yyjson subset instead of the application's own"
#endif

#ifdef CONSUMER_SYSTEM_YYJSON
#if defined(CONSUMER_OWN_YYJSON) || !defined(YYJSON_VERSION_HEX)
#error "<yyjson.h> did not give the yyjson in the compiler's own folders: shadowed or skipped"
#endif
#elif !defined(CONSUMER_OWN_YYJSON)
#error "<yyjson.h> did not give the stand-in own_yyjson/yyjson.h: shadowed or skipped"
#endif
