/*
 * Bridges the two tool forms: a plain tool's awaitable runs execute inline, and an AsyncTool's
 * execute blocks until execute_async completes.
 */
#include <kestrune/core/tool.hpp>

#include <kestrune/core/run_sync.hpp>

namespace kestrune {

asio::awaitable<std::string> Tool::execute_async(const json& arguments) {
    co_return execute(arguments);
}

std::string AsyncTool::execute(const json& arguments) {
    return run_sync(execute_async(arguments), nullptr);
}

}  // namespace kestrune
