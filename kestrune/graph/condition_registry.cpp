/*
 * Sets up the process-wide condition registry and the two built-in conditions it starts with. The
 * constructor registers both through register_condition, so every ConditionRegistry, whether from
 * instance() or built directly, begins with them. Lookup and the unknown-name error come from
 * NamedRegistry, worded by kWording.
 */
#include <kestrune/graph/condition_registry.hpp>

#include <utility>

#include <kestrune/graph/detail/last_message.hpp>
#include <kestrune/graph/detail/named_registry_impl.hpp>
#include <kestrune/graph/detail/stored_message.hpp>
#include <kestrune/graph/sentinel_names.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::has_role;
using kestrune::graph::detail::has_stored_tool_calls;
using kestrune::graph::detail::read_last_message_where;

// Compiles NamedRegistry's members for ConditionFn in this file, from named_registry_impl.hpp.
template class NamedRegistry<ConditionFn>;

namespace {

constexpr RegistryWording kWording{"condition", "condition",
                                   "ConditionRegistry::instance().register_condition(name, fn)"};

// Only the last assistant message counts; tool replies after it do not.
std::string has_tool_calls(const GraphState& state) {
    bool calls = false;
    // Looks for the newest message whose role is assistant; calls stays false when the channel
    // holds no list or no such message.
    read_last_message_where(
        state, "messages", [](const json& stored) { return has_role(stored, "assistant"); },
        [&calls](const json& stored) { calls = has_stored_tool_calls(stored); });
    return calls ? "true" : "false";
}

std::string route_channel(const GraphState& state) {
    const json route = state.get(std::string(route_channel_name));
    // Any non-string value, a number for instance, routes to "default".
    return route.is_string() ? route.get<std::string>() : "default";
}

}  // namespace

ConditionRegistry& ConditionRegistry::instance() {
    static ConditionRegistry registry;
    return registry;
}

ConditionRegistry::ConditionRegistry() : NamedRegistry(kWording) {
    register_condition("has_tool_calls", has_tool_calls);
    register_condition("route_channel", route_channel);
}

void ConditionRegistry::register_condition(const std::string& name, ConditionFn fn) {
    put(name, std::move(fn));
}

}  // namespace kestrune::graph
