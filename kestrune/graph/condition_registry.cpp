#include <kestrune/graph/condition_registry.hpp>

#include <stdexcept>
#include <utility>

#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/sentinel_names.hpp>

namespace kestrune::graph {

namespace {

// Only the last assistant message counts; tool replies after it do not.
std::string has_tool_calls(const GraphState& state) {
    const std::vector<ChatMessage> messages = state.get_messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role == "assistant") return it->tool_calls.empty() ? "false" : "true";
    }
    return "false";
}

std::string route_channel(const GraphState& state) {
    const json route = state.get(std::string(route_channel_name));
    return route.is_string() ? route.get<std::string>() : "default";
}

}  // namespace

ConditionRegistry& ConditionRegistry::instance() {
    static ConditionRegistry registry;
    return registry;
}

ConditionRegistry::ConditionRegistry() {
    register_condition("has_tool_calls", has_tool_calls);
    register_condition("route_channel", route_channel);
}

void ConditionRegistry::register_condition(const std::string& name, ConditionFn fn) {
    conditions_[name] = std::move(fn);
}

ConditionFn ConditionRegistry::get(const std::string& name) const {
    const auto it = conditions_.find(name);
    if (it == conditions_.end()) {
        throw std::runtime_error("Unknown condition: '" + name +
                                 "'. Available: " + join_names(names()) +
                                 ". Register a custom condition before compile via "
                                 "ConditionRegistry::instance().register_condition(name, fn). See "
                                 "docs/troubleshooting.md \"Unknown condition\".");
    }
    return it->second;
}

std::vector<std::string> ConditionRegistry::names() const {
    return sorted_keys(conditions_);
}

}  // namespace kestrune::graph
