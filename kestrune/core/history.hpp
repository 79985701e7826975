// Keeping a chat history within a model's context budget: a cheap size estimate, a repair that
// pairs every tool call with its reply, and a compaction that puts a model-written summary in
// place of the older messages.
//
// The functions keep no state and take no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/export.hpp>
#include <kestrune/core/provider.hpp>

namespace kestrune::history {

// What compact_history made of a history.
struct KESTRUNE_API CompactionResult {
    std::string summary{};                // the model's summary as returned; empty when none
    std::vector<ChatMessage> messages{};  // the resulting history
    bool compacted = false;               // true when a summary replaced the older messages
};

// About three bytes of text per token: the byte lengths of every message's content and of each
// tool call's name and arguments, summed and divided by 3 (rounded down). Roles, ids, tool
// names and image URLs do not count.
KESTRUNE_API std::uint64_t estimate_tokens(const std::vector<ChatMessage>& messages);

// Rewrites `messages` in place, keeping the order of what stays. Calls and replies are matched
// by id alone, over the whole history:
//   - a "tool" message stays only when its tool_call_id is not empty and a call of some earlier
//     "assistant" message has that id;
//   - an "assistant" message keeps only the calls whose id is the tool_call_id of a remaining
//     "tool" message, before or after it, and is dropped when none is left and its content is
//     empty.
// Every other message stays unchanged. So no reply is left without an earlier call with its id,
// and no call without a reply with its id; replies are not moved next to their calls, and with
// ids reused across turns a call may keep a reply that belongs to another turn ("user,
// assistant(call_0), tool(call_0), assistant(call_0)" stays as it is). Linear in the number of
// messages and calls.
KESTRUNE_API void sanitize_tool_calls(std::vector<ChatMessage>& messages);

// When `messages` are estimated at more than `max_tokens`, asks `provider` (through invoke,
// model `model`, temperature 0.2, max_tokens 500, no tools, no token callback) to summarise the
// messages before the last `keep_last`, a leading "system" message excepted, and returns that
// system message, a "system" message "Previous conversation summary:\n" + the summary, then the
// kept messages, sanitised.
//
// The kept tail never begins inside a tool exchange: when a kept "tool" message answers a call
// of an older "assistant" message, that assistant message and everything after it are kept
// too. The input comes back unchanged, with `compacted` false and the model not asked, when it
// is within budget, when `keep_last` is negative or at least the number of messages, or when
// nothing older than the tail is left to summarise. An empty summary also returns the input
// unchanged (the model was asked, but nothing is dropped).
//
// An exception from the provider leaves the awaitable. The awaitable keeps a reference to
// `provider`, which the caller keeps alive until it completes.
KESTRUNE_API asio::awaitable<CompactionResult> compact_history(std::vector<ChatMessage> messages,
                                                               Provider& provider,
                                                               std::string model, int max_tokens,
                                                               int keep_last);

}  // namespace kestrune::history
