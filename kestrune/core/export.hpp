// KESTRUNE_API marks what the shared library exports: its public interface, and the few internal
// functions that the public headers' inline code calls. Everything else is built hidden.
#pragma once

#if defined(__GNUC__)
#define KESTRUNE_API __attribute__((visibility("default")))
#else
#define KESTRUNE_API
#endif
