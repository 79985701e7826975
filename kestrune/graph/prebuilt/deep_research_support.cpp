/*
 * Small stateless helpers shared by the deep-research node files, each usable on its own in any
 * order. They read the run's context and string channels, call the model, and prepare text for the
 * model: lowercased text, UTF-8-aware cut lengths, and escaped JSON error bodies for failed tool
 * calls.
 */
#include <kestrune/graph/prebuilt/detail/deep_research_nodes.hpp>

#include <stdexcept>

#include <kestrune/core/cancel_token.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/graph/graph_state.hpp>
#include <kestrune/graph/run_config.hpp>

namespace kestrune::graph::deep_research::detail {

asio::awaitable<ChatCompletion> ask_model(const std::shared_ptr<Provider>& provider,
                                          const std::string& node_name,
                                          const CompletionParams& params) {
    // A missing provider fails here with a message that names the node, instead of dereferencing
    // null.
    if (!provider) throw std::runtime_error("node '" + node_name + "' has no provider");
    // An empty TokenCallback is passed; callers use only the finished completion.
    const TokenCallback no_tokens;
    co_return co_await provider->invoke(params, no_tokens);
}

std::shared_ptr<CancelToken> run_cancel_token(const NodeInput& input) {
    return input.context != nullptr ? input.context->cancel_token : nullptr;
}

std::string string_channel(const GraphState& state, const std::string& channel) {
    const json value = state.get(channel);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::string resume_reply(const json& messages) {
    // A non-list or an empty list gives "". A last element without a string "content" also gives
    // "", through json_value_or's default.
    if (!messages.is_array() || messages.empty()) return {};
    const json last = messages.back();
    return json_value_or(last, "content", std::string());
}

std::string lowercase_ascii(std::string text) {
    for (char& c : text) {
        // Only ASCII A–Z change. Every byte of a multi-byte UTF-8 character is at least 0x80, so
        // those bytes pass through untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Example: "aé" is 61 C3 A9. With limit 2, text[2] is a continuation byte, so length steps back to
// 1, where C3 starts the character, and 1 is returned.
std::size_t utf8_cut_length(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    // A continuation byte (10xxxxxx) at the cut means the cut splits a character; a UTF-8
    // sequence has at most three of them.
    std::size_t length = limit;
    for (int back = 0; back < 3 && length > 0; ++back) {
        if ((static_cast<unsigned char>(text[length]) & 0xC0) != 0x80) break;
        --length;
    }
    // A continuation byte still at the cut, after three steps back or on reaching byte 0, means
    // malformed text, so the plain limit is returned.
    if ((static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) return limit;
    return length;
}

std::string tool_error_content(std::string_view message) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "{\"error\":\"";
    out.reserve(out.size() + message.size() + 2);
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    out += "\"}";
    return out;
}

}  // namespace kestrune::graph::deep_research::detail
