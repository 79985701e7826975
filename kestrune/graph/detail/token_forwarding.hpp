#pragma once

#include <string>

#include <kestrune/core/provider.hpp>
#include <kestrune/graph/event_data.hpp>
#include <kestrune/graph/graph_event.hpp>

namespace kestrune::graph::detail {

// The token callback of a model-calling node: each streamed piece becomes a token event of
// `node` sent to the run's callback, whatever the stream mode. Empty when the run has no
// callback, so the provider is asked for a plain completion. The callback must outlive the call.
inline TokenCallback token_forwarder(const GraphEventCallback* on_event, const std::string& node) {
    if (on_event == nullptr || !*on_event) return {};
    return [on_event, node](const std::string& token) { (*on_event)(token_event(node, token)); };
}

}  // namespace kestrune::graph::detail
