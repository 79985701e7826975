// Tools that a model may ask a graph to run.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/export.hpp>
#include <kestrune/core/json.hpp>

namespace kestrune {

// A tool: describes itself to the model and turns JSON arguments into a result text.
//
// Tool calls are matched against get_name() (exactly), never against the name inside
// get_definition(), which is what the model sees. The library takes no lock around a tool:
// calls of one model turn run concurrently, on several threads when the graph runs on a
// worker pool, so execute and execute_async must tolerate concurrent calls.
class KESTRUNE_API Tool {
  public:
    virtual ~Tool() = default;

    virtual ToolDefinition get_definition() const = 0;
    virtual std::string execute(const json& arguments) = 0;
    virtual std::string get_name() const = 0;

    // Default: calls execute on the awaiting thread. Refers to arguments, which the caller
    // keeps alive until the awaitable completes.
    virtual asio::awaitable<std::string> execute_async(const json& arguments);
};

// A tool whose natural form is asynchronous: supplies execute_async and gets execute.
class KESTRUNE_API AsyncTool : public Tool {
  public:
    // Drives execute_async on a private event loop on the calling thread, blocking it (and
    // any loop it drives) for the whole call. No cancel token reaches it.
    std::string execute(const json& arguments) override;

    asio::awaitable<std::string> execute_async(const json& arguments) override = 0;
};

}  // namespace kestrune
