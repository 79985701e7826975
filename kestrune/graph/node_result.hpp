#pragma once

#include <optional>
#include <string>
#include <vector>

#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>

namespace kestrune::graph {

// One write of a value to a channel, merged through the channel's reducer.
struct KESTRUNE_API ChannelWrite {
    std::string channel{};
    json value{};
};

// A jump that replaces normal routing for the node that returned it.
struct KESTRUNE_API Command {
    // The node to run next; "__end__" ends the run and an empty text means no jump.
    std::string goto_node{};
    // Applied after the node's own writes.
    std::vector<ChannelWrite> updates{};
};

// A request to run a node within the same super-step with its own input.
struct KESTRUNE_API Send {
    std::string target_node{};
    // Written into the target's state before it runs.
    json input{};
};

// What a node run returns. The default result changes nothing.
struct KESTRUNE_API NodeResult {
    std::vector<ChannelWrite> writes{};  // applied in order
    std::optional<Command> command{};    // empty when the node does not jump
    std::vector<Send> sends{};           // in the order the node listed them
};

}  // namespace kestrune::graph
