#pragma once

// Standard headers first: asio configures itself from what the standard library has
// declared, and every translation unit must see the same configuration.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>

#include <kestrune/core/export.hpp>

namespace kestrune::graph {

// Cooperative cancellation shared between an application and a run.
//
// `cancel` may be called from any thread; consumers test `is_cancelled` at points
// of their own choosing. A token bound to an event loop with `bind_executor` also
// emits `signal` (cancellation_type::all) on that loop, never on the cancelling
// thread. Children made with `create_child` are cancelled with their parent; the
// parent holds them weakly.
//
// Held by std::shared_ptr. A token must outlive every emission it has posted, or
// those emissions must be discarded with their event loop.
class KESTRUNE_API CancelToken {
  public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;  // shared through std::shared_ptr, never copied
    CancelToken& operator=(const CancelToken&) = delete;

    bool is_cancelled() const noexcept { return cancelled.load(std::memory_order_acquire); }

    // Sets the flag once, emits on the bound executor and cancels every live child.
    // Later calls do nothing.
    void cancel() noexcept {
        if (cancelled.exchange(true)) return;
        {
            // Posting under the lock lets whoever unbinds the executor know that no
            // emission reaches the loop once the binding is cleared.
            std::lock_guard<std::mutex> lock(executor_mutex);
            if (executor) post_emission();
        }
        std::vector<std::shared_ptr<CancelToken>> live;
        {
            std::lock_guard<std::mutex> lock(children_mutex);
            live.reserve(children.size());
            for (const auto& weak : children) {
                if (auto child = weak.lock()) live.push_back(std::move(child));
            }
        }
        for (const auto& child : live) child->cancel();
    }

    // Replaces the executor on which `signal` is emitted. A token that is already
    // cancelled emits on it at once.
    void bind_executor(asio::any_io_executor ex) {
        bool was_cancelled = false;
        {
            std::lock_guard<std::mutex> lock(executor_mutex);
            executor = std::move(ex);
            was_cancelled = cancelled.load(std::memory_order_acquire);
        }
        if (was_cancelled) {
            std::lock_guard<std::mutex> lock(executor_mutex);
            if (executor) post_emission();
        }
    }

    // A new token that is cancelled when this one is (already cancelled if this one is).
    std::shared_ptr<CancelToken> create_child() {
        auto child = std::make_shared<CancelToken>();
        {
            std::lock_guard<std::mutex> lock(children_mutex);
            std::erase_if(children,
                          [](const std::weak_ptr<CancelToken>& weak) { return weak.expired(); });
            children.push_back(child);
        }
        if (is_cancelled()) child->cancel();
        return child;
    }

    std::atomic<bool> cancelled{false};
    std::mutex executor_mutex;  // guards `executor`
    asio::any_io_executor executor;
    asio::cancellation_signal signal;
    std::mutex children_mutex;  // guards `children`
    std::vector<std::weak_ptr<CancelToken>> children;

  private:
    // Requires executor_mutex held and `executor` bound.
    void post_emission() {
        asio::post(executor, [token = this] { token->signal.emit(asio::cancellation_type::all); });
    }
};

}  // namespace kestrune::graph
