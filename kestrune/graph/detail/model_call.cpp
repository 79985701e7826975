/*
 * Makes one non-streaming model call for a node. The provider is resolved first, so a null
 * provider fails before any request is made.
 */
#include <kestrune/graph/detail/model_call.hpp>

#include <kestrune/graph/detail/provider_for_call.hpp>
#include <kestrune/graph/detail/valid_utf8.hpp>

namespace kestrune::graph::detail {

asio::awaitable<ChatCompletion> ask_model(const std::shared_ptr<Provider>& provider,
                                          const std::string& node_name,
                                          const CompletionParams& params) {
    Provider& model = provider_for_call(provider, node_name);
    // A default-constructed callback, passed because invoke takes one.
    const TokenCallback no_tokens;
    ChatCompletion reply = co_await model.invoke(params, no_tokens);
    // Repaired before returning, so callers get the message as valid UTF-8.
    make_valid_utf8(reply.message);
    co_return reply;
}

}  // namespace kestrune::graph::detail
