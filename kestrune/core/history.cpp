/*
 * Holds the stateless history helpers: a byte-based token estimate, the repair that pairs tool
 * calls with replies, and compaction. compact_history places a cut keep_last messages from the end
 * and moves it back with cut_outside_tool_exchanges. It then sends a transcript of the messages
 * between any leading system message and the cut to the provider. Finally it rebuilds the history
 * as that system message, the summary message and the tail, and runs sanitize_tool_calls over the
 * result.
 */
#include <kestrune/core/history.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kestrune::history {

namespace {

constexpr std::string_view kSystem = "system";
constexpr std::string_view kAssistant = "assistant";
constexpr std::string_view kTool = "tool";
constexpr std::string_view kUser = "user";

constexpr std::string_view kSummaryPrompt =
    "Summarize the following conversation concisely in 3-5 sentences. Preserve key facts, user "
    "preferences, and important context. Respond in the same language as the conversation.";
constexpr std::string_view kSummaryPrefix = "Previous conversation summary:\n";
constexpr float kSummaryTemperature = 0.2f;
constexpr int kSummaryMaxTokens = 500;

// The estimate as a signed 32-bit count, saturating rather than wrapping for histories too
// large to count that way.
int estimate_as_int(const std::vector<ChatMessage>& messages) {
    const std::uint64_t estimate = estimate_tokens(messages);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    // For example an estimate of 3,000,000,000 comes back as 2147483647.
    return static_cast<int>(std::min(estimate, kMax));
}

// Moves `cut` back so that no tool exchange straddles it: when a "tool" message at or after
// the cut answers a call of an "assistant" message before it (and after `start`), the cut moves
// to that assistant message. One backward pass: `unannounced` maps each call id answered
// later to its last reply not yet matched by a nearer assistant message.
std::size_t cut_outside_tool_exchanges(const std::vector<ChatMessage>& messages, std::size_t start,
                                       std::size_t cut) {
    std::unordered_map<std::string_view, std::size_t> unannounced;
    // Counts i from size() - 1 down to start; when start equals size() the loop does not run.
    for (std::size_t i = messages.size(); i-- > start;) {
        const ChatMessage& message = messages[i];
        if (message.role == kAssistant) {
            for (const ToolCall& call : message.tool_calls) {
                const auto reply = unannounced.find(call.id);
                if (reply == unannounced.end()) continue;
                // The cut only moves earlier. With [system, user, assistant(call a), tool(a),
                // user], start 1 and cut 3, the reply at 3 is seen first and the assistant at 2
                // pulls the cut to 2.
                if (i < cut && reply->second >= cut) cut = i;
                // Erased once matched, so an earlier assistant message reusing the id does not
                // claim the same reply.
                unannounced.erase(reply);
            }
        } else if (message.role == kTool && !message.tool_call_id.empty()) {
            // emplace leaves an existing entry, so of several replies with one id the one with the
            // highest index is kept.
            unannounced.emplace(message.tool_call_id, i);
        }
    }
    return cut;
}

std::string transcript_of(const std::vector<ChatMessage>& messages, std::size_t begin,
                          std::size_t end) {
    std::string text;
    for (std::size_t i = begin; i < end; ++i) {
        // Each message becomes "role: content" and a newline; tool calls and their arguments are
        // not included.
        text += messages[i].role;
        text += ": ";
        text += messages[i].content;
        text += '\n';
    }
    return text;
}

ChatMessage message_with(std::string_view role, std::string content) {
    ChatMessage message;
    message.role = role;
    message.content = std::move(content);
    return message;
}

CompactionResult unchanged(std::vector<ChatMessage> messages) {
    return CompactionResult{{}, std::move(messages), false};
}

}  // namespace

std::uint64_t estimate_tokens(const std::vector<ChatMessage>& messages) {
    std::uint64_t bytes = 0;
    for (const ChatMessage& message : messages) {
        bytes += message.content.size();
        for (const ToolCall& call : message.tool_calls) {
            bytes += call.name.size() + call.arguments.size();
        }
    }
    // Rounded down: 10 bytes give 3 tokens.
    return bytes / 3;
}

void sanitize_tool_calls(std::vector<ChatMessage>& messages) {
    std::unordered_set<std::string> announced;
    std::vector<ChatMessage> kept;
    kept.reserve(messages.size());
    for (ChatMessage& message : messages) {
        if (message.role == kAssistant) {
            for (const ToolCall& call : message.tool_calls) {
                if (!call.id.empty()) announced.insert(call.id);
            }
        } else if (message.role == kTool) {
            // announced grows as the pass goes, so a reply that comes before any call with its id
            // is dropped, as is any reply with an empty id.
            if (message.tool_call_id.empty() || !announced.contains(message.tool_call_id)) {
                continue;
            }
        }
        kept.push_back(std::move(message));
    }

    std::unordered_set<std::string> answered;
    for (const ChatMessage& message : kept) {
        if (message.role == kTool) answered.insert(message.tool_call_id);
    }

    messages.clear();
    for (ChatMessage& message : kept) {
        if (message.role == kAssistant && !message.tool_calls.empty()) {
            // answered is built from the kept replies only, so a call whose reply was dropped
            // above goes too.
            std::erase_if(message.tool_calls, [&answered](const ToolCall& call) {
                return !answered.contains(call.id);
            });
            // An assistant message with text stays even when all its calls go.
            if (message.tool_calls.empty() && message.content.empty()) continue;
        }
        messages.push_back(std::move(message));
    }
}

asio::awaitable<CompactionResult> compact_history(std::vector<ChatMessage> messages,
                                                  Provider& provider, std::string model,
                                                  int max_tokens, int keep_last) {
    if (max_tokens >= estimate_as_int(messages)) co_return unchanged(std::move(messages));

    const std::size_t n = messages.size();
    const auto keep = static_cast<std::size_t>(keep_last);
    // keep_last is tested for being negative before its size_t cast is used. With n 10 and
    // keep_last 4 the cut is 6; keep_last equal to n gives 0.
    std::size_t cut = (keep_last < 0 || keep > n) ? 0 : n - keep;
    const bool leading_system = n > 0 && messages.front().role == kSystem;
    const std::size_t older_begin = leading_system ? 1 : 0;
    cut = cut_outside_tool_exchanges(messages, older_begin, cut);
    // Also covers a cut of 0 when a leading system message makes older_begin 1.
    if (older_begin >= cut) co_return unchanged(std::move(messages));

    CompletionParams request;
    request.model = std::move(model);
    request.temperature = kSummaryTemperature;
    request.max_tokens = kSummaryMaxTokens;
    request.messages.push_back(message_with(kSystem, std::string(kSummaryPrompt)));
    request.messages.push_back(message_with(kUser, transcript_of(messages, older_begin, cut)));
    const TokenCallback no_streaming;
    auto summarising = provider.invoke(request, no_streaming);
    // request and no_streaming are locals of the coroutine frame, so they stay alive across the
    // suspension.
    ChatCompletion reply = co_await std::move(summarising);

    std::string summary = std::move(reply.message.content);
    if (summary.empty()) co_return unchanged(std::move(messages));

    CompactionResult result;
    result.messages.reserve(n - cut + 2);
    // Copied, not moved: only the elements from cut onward are moved below, and index 0 lies
    // before cut.
    if (leading_system) result.messages.push_back(messages.front());
    result.messages.push_back(message_with(kSystem, std::string(kSummaryPrefix) + summary));
    std::move(messages.begin() + static_cast<std::ptrdiff_t>(cut), messages.end(),
              std::back_inserter(result.messages));
    // Drops tail replies whose calls are no longer present, and calls left without replies.
    sanitize_tool_calls(result.messages);
    result.summary = std::move(summary);
    result.compacted = true;
    co_return result;
}

}  // namespace kestrune::history
