#include <kestrune/graph/detail/stored_state_check.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <kestrune/graph/detail/name_list.hpp>

namespace kestrune::graph {

namespace {

[[noreturn]] void corrupt(const Checkpoint& checkpoint, const char* field, const char* problem) {
    throw std::runtime_error("Corrupt checkpoint '" + echoed_name(checkpoint.id) + "': " + field +
                             " is " + problem);
}

bool is_unsigned_integer(const json& value) {
    return value.is_number_unsigned() ||
           (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace

void check_stored_state(const Checkpoint& checkpoint) {
    const json& values = checkpoint.channel_values;
    if (values.is_null()) return;
    if (!values.is_object()) corrupt(checkpoint, "channel_values", "not an object");
    if (values.contains("channels") && !values.at("channels").is_object()) {
        corrupt(checkpoint, "channel_values.channels", "not an object");
    }
    if (values.contains("global_version")) {
        const json version = values.at("global_version");
        if (!version.is_null() && !is_unsigned_integer(version)) {
            corrupt(checkpoint, "channel_values.global_version", "not an unsigned integer");
        }
    }
}

}  // namespace kestrune::graph
