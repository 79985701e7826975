/*
 * Checks that a loaded checkpoint's channel_values has the shape a saved state has, and throws a
 * runtime_error naming the checkpoint and the field when it does not. is_version accepts what the
 * restore would read as a version, including whole reals from stores that return numbers as
 * doubles. Entries are checked only for a "version" they carry.
 */
#include <kestrune/graph/detail/stored_state_check.hpp>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <kestrune/graph/detail/name_list.hpp>

namespace kestrune::graph::detail {

namespace {

[[noreturn]] void corrupt(const Checkpoint& checkpoint, const std::string& field,
                          const char* problem) {
    throw std::runtime_error("Corrupt checkpoint '" + echoed_name(checkpoint.id) + "': " + field +
                             " is " + problem);
}

// What GraphState::restore reads as exactly this version. A store over a document database
// may hand integers back as reals, so 7.0 is a version; 7.5, -1, "7" and null are not.
bool is_version(const json& value) {
    // Examples: 7u passes; -1 fails at the signed check; 7.0 passes; 7.5 fails at trunc; "7" and
    // null are no numbers and fail.
    if (value.is_number_unsigned()) return true;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 0;
    if (!value.is_number_float()) return false;
    const double real = value.get<double>();
    // 2^64 itself is excluded because it does not fit in 64 bits, while every double below it that
    // is whole does fit.
    constexpr double beyond_64_bits = 18446744073709551616.0;  // 2^64
    return real >= 0 && real < beyond_64_bits && std::trunc(real) == real;
}

}  // namespace

void check_stored_state(const Checkpoint& checkpoint) {
    const json& values = checkpoint.channel_values;
    if (values.is_null()) corrupt(checkpoint, "channel_values", "missing");
    if (!values.is_object()) corrupt(checkpoint, "channel_values", "not an object");

    const auto global_version = values.find("global_version");
    const bool has_global_version = global_version != values.end();
    const auto channels = values.find("channels");
    if (channels == values.end()) {
        // A graph without channels saves {"global_version": 0}: nothing to lose.
        const bool blank = has_global_version && is_version(*global_version) &&
                           (*global_version).get<std::uint64_t>() == 0;
        if (!blank) corrupt(checkpoint, "channel_values.channels", "missing");
    } else if (!(*channels).is_object()) {
        corrupt(checkpoint, "channel_values.channels", "not an object");
    }
    if (!has_global_version) corrupt(checkpoint, "channel_values.global_version", "missing");
    // This is reached only when "global_version" is present, since corrupt never returns.
    if (!is_version(*global_version)) {
        corrupt(checkpoint, "channel_values.global_version", "not an unsigned integer");
    }
    if (channels == values.end()) return;

    const json members = *channels;
    for (auto it = members.begin(); it != members.end(); ++it) {
        const json entry = *it;
        // Entries that are not objects are skipped, as the restore reads them leniently.
        if (!entry.is_object()) continue;
        const auto version = entry.find("version");
        if (version != entry.end() && !is_version(*version)) {
            corrupt(checkpoint, "channel_values.channels." + echoed_name(it.key()) + ".version",
                    "not an unsigned integer");
        }
    }
}

}  // namespace kestrune::graph::detail
