/*
 * Helpers the deep-research nodes share for building plain text messages and for reading run
 * state. The readers give an empty result instead of failing when a value is missing or of the
 * wrong type: a null cancel token without a run context, "" for a non-string channel, none when
 * there are no messages.
 */
#include <kestrune/graph/prebuilt/detail/deep_research_nodes.hpp>

#include <utility>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/run_config.hpp>

namespace kestrune::graph::deep_research::detail {

ChatMessage text_message(std::string role, std::string content) {
    ChatMessage message;
    message.role = std::move(role);
    message.content = std::move(content);
    return message;
}

std::shared_ptr<CancelToken> run_cancel_token(const NodeInput& input) {
    return input.context != nullptr ? input.context->cancel_token : nullptr;
}

std::string string_channel(const GraphState& state, const std::string& channel) {
    const json value = state.get(channel);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// None when messages is missing, not an array or empty; otherwise the last element's content.
std::optional<std::string> resume_reply(const GraphState& state) {
    std::optional<std::string> reply;
    state.read("messages", [&reply](const json& messages) {
        if (messages.is_array() && !messages.empty())
            reply = json_value_or(messages.back(), "content", std::string());
    });
    return reply;
}

// Only A to Z change; every other byte, including those of multi-byte UTF-8 characters, stays as
// it is.
std::string lowercase_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace kestrune::graph::deep_research::detail
