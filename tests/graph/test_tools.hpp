#pragma once

// Tools for tests: one that answers through a function, ones that throw, and a slow
// asynchronous one that proves whether calls of one turn overlap.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/core/tool.hpp>

namespace kestrune::graph::scripted {

// The definition every test tool offers: its name, a description naming it, and an object
// schema without properties.
inline ToolDefinition test_tool_definition(const std::string& name) {
    return ToolDefinition{name, "test tool " + name, json::parse(R"({"type":"object"})")};
}

// A synchronous tool that answers through `body` and records the compact text of the
// arguments of every call. Thread-safe as long as `body` is.
class FunctionTool : public Tool {
  public:
    using Body = std::function<std::string(const json& arguments)>;

    FunctionTool(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}

    ToolDefinition get_definition() const override { return test_tool_definition(name_); }
    std::string get_name() const override { return name_; }

    std::string execute(const json& arguments) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            arguments_.push_back(arguments.dump(-1));
        }
        return body_(arguments);
    }

    std::vector<std::string> call_arguments() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return arguments_;
    }

  private:
    std::string name_;
    Body body_;
    mutable std::mutex mutex_;
    std::vector<std::string> arguments_;  // guarded by mutex_
};

// Answers every call with `result`.
inline std::unique_ptr<FunctionTool> fixed_tool(const std::string& name, std::string result) {
    return std::make_unique<FunctionTool>(
        name, [result = std::move(result)](const json&) { return result; });
}

// Fails every call with std::runtime_error(message).
inline std::unique_ptr<FunctionTool> throwing_tool(const std::string& name, std::string message) {
    return std::make_unique<FunctionTool>(name, [message = std::move(message)](const json&)
                                                    -> std::string {
        throw std::runtime_error(message);
    });
}

// Fails every call with a value that is no std::exception.
struct NotAStdException {};
inline std::unique_ptr<FunctionTool> non_std_throwing_tool(const std::string& name) {
    return std::make_unique<FunctionTool>(name,
                                          [](const json&) -> std::string { throw NotAStdException{}; });
}

// Lets calls through once `expected` of them are inside at the same time, and records how many
// were inside at most and on which threads they ran. A call waits for the others either by
// yielding to its executor (for one-thread event loops, where the calls interleave) or by
// blocking its thread (for pools, where the overlap must be on several threads at once). The
// wait is bounded, so calls that never overlap pass one by one and the count shows it.
class OverlapGate {
  public:
    enum class Wait { yield, block };

    OverlapGate(int expected, Wait wait) : expected_(expected), wait_(wait) {}

    asio::awaitable<void> pass() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++inside_;
            max_inside_ = std::max(max_inside_, inside_);
            if (inside_ >= expected_) opened_ = true;
            threads_.insert(std::this_thread::get_id());
        }
        changed_.notify_all();
        if (wait_ == Wait::block) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::seconds(10), [this] { return opened_; });
        } else {
            auto executor = co_await asio::this_coro::executor;
            for (int spin = 0; spin < kMaxYields && !is_open(); ++spin) {
                co_await asio::post(executor, asio::use_awaitable);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.insert(std::this_thread::get_id());
            --inside_;
        }
    }

    int max_inside() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return max_inside_;
    }

    std::set<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

  private:
    static constexpr int kMaxYields = 100000;

    bool is_open() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return opened_;
    }

    const int expected_;
    const Wait wait_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;  // guarded by mutex_, as the members below
    int max_inside_ = 0;
    bool opened_ = false;
    std::set<std::thread::id> threads_;
};

// An asynchronous tool that first yields to its executor, so that the calls of one turn can
// start one after the other, then passes the gate, then answers name + ":" + the compact text
// of its arguments.
class SlowTool : public AsyncTool {
  public:
    SlowTool(std::string name, OverlapGate& gate) : name_(std::move(name)), gate_(gate) {}
    SlowTool(std::string, OverlapGate&&) = delete;

    ToolDefinition get_definition() const override { return test_tool_definition(name_); }
    std::string get_name() const override { return name_; }

    asio::awaitable<std::string> execute_async(const json& arguments) override {
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        co_await gate_.pass();
        co_return name_ + ":" + arguments.dump(-1);
    }

  private:
    std::string name_;
    OverlapGate& gate_;  // not owned
};

// Plain pointers to the tools, in order, as a NodeContext holds them.
inline std::vector<Tool*> pointers_to(const std::vector<std::unique_ptr<Tool>>& tools) {
    std::vector<Tool*> pointers;
    pointers.reserve(tools.size());
    for (const auto& tool : tools) pointers.push_back(tool.get());
    return pointers;
}

}  // namespace kestrune::graph::scripted
