#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/provider.hpp>

namespace kestrune::graph::detail {

// One model call without streaming, its reply made valid UTF-8 (make_valid_utf8); fails as
// provider_for_call does when provider is null.
// Keeps its reference parameters: await it on the spot.
asio::awaitable<ChatCompletion> ask_model(const std::shared_ptr<Provider>& provider,
                                          const std::string& node_name,
                                          const CompletionParams& params);

}  // namespace kestrune::graph::detail
