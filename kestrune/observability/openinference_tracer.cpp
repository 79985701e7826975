/*
 * Turns the graph events of a run into spans of the application's Tracer. openinference_tracer
 * starts the root span, fills a heap-held TracerSessionState and binds on_event to handle, which
 * picks a helper by event type. A node start pushes a span onto its node's stack; a node end,
 * error or interrupt pops the newest one, writes to it and ends it. The stacks and the owning span
 * list share one mutex, while the closed flag and the last started span are atomics read without
 * it. Every Span call runs inside guarded, and close ends whatever is still open, root last.
 */
#include <kestrune/observability/openinference_tracer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <kestrune/core/json.hpp>

namespace kestrune::observability {

using graph::GraphEvent;
using graph::GraphEventType;
using State = detail::TracerSessionState;

// Held through a unique_ptr so its address never changes: the on_event lambda captures a reference
// to it, and moving the session moves only the pointer, so the callback keeps reaching the same
// state.
struct detail::TracerSessionState {
    Tracer* tracer = nullptr;  // not owned
    std::string root_name;
    std::string node_prefix;
    std::unique_ptr<Span> root;  // null when the tracer declined it
    std::atomic<bool> closed{false};

    // Guarded by `mutex`. `spans` owns every node span the session started, ended or not, so
    // a pointer handed out by current_parent never dangles; `open` holds each node's spans
    // that have not ended, newest last.
    std::mutex mutex;
    std::vector<std::unique_ptr<Span>> spans;
    // Keyed by node name, so close walks nodes in name order. A stack can stay behind empty after
    // its last span ends, and lookups treat an empty stack like a missing one.
    std::map<std::string, std::vector<Span*>, std::less<>> open;

    std::atomic<Span*> current{nullptr};  // the node span that started last; null once it ended
};

namespace {

constexpr std::string_view kSpanKind = "openinference.span.kind";
constexpr std::string_view kChain = "CHAIN";
constexpr std::string_view kJson = "application/json";
// Prepended to each event-data key copied onto a span: a data key "k" becomes the attribute
// "kestrune.k".
constexpr std::string_view kPrefix = "kestrune.";

// Runs one group of calls into the application's span, discarding what it throws.
template <class F>
void guarded(F&& calls) noexcept {
    try {
        calls();
    } catch (...) {
    }
}

// A string value as it is, anything else as its compact JSON text ("" when it has none).
std::string text_of(const json& value) {
    // A string "hi" gives hi without quotes, the number 3 gives 3, and an object gives one-line
    // JSON. Each caller's path catches what this throws.
    return value.is_string() ? value.get<std::string>() : value.dump(-1);
}

// The compact JSON text of `value`, or `fallback` when it cannot be written.
std::string json_text_or(const json& value, const std::string& fallback) {
    std::string text = value.dump(-1);
    return text.empty() ? fallback : text;
}

// "kestrune." + key for each member of an object-valued event data.
void set_data_attributes(Span& span, const json& data) {
    if (!data.is_object()) return;
    for (auto member = data.begin(); member != data.end(); ++member) {
        std::string value;
        // When the value cannot be turned into text, value stays empty and the attribute is still
        // set, so every data key still appears on the span.
        try {
            value = text_of(*member);
        } catch (...) {
        }
        span.set_attribute(std::string(kPrefix) + member.key(), std::string_view{value});
    }
}

// "node" is set first and object data members are copied over it, so a data member named "node"
// replaces the node name. Node plan with data {"x":1} gives an object with node = plan and x = 1.
json input_of(const GraphEvent& event) {
    json input = json::object();
    input["node"] = event.node;
    if (event.data.is_object()) {
        for (auto member = event.data.begin(); member != event.data.end(); ++member) {
            input[member.key()] = *member;
        }
    }
    return input;
}

// Object data is copied as it is, without the node name. Any other data, null included, gives an
// object holding only the node name.
json output_of(const GraphEvent& event) {
    json output = json::object();
    if (event.data.is_object()) {
        for (auto member = event.data.begin(); member != event.data.end(); ++member) {
            output[member.key()] = *member;
        }
    } else {
        output["node"] = event.node;
    }
    return output;
}

// The newest open span of `node`, taken off its stack; null when it has none.
Span* take_newest(State& state, const std::string& node) {
    // Last in, first out per node: if plan starts span A and then, on a retry, span B, the first
    // end for plan takes B and the next takes A. The span leaves its stack under the lock, so a
    // later token event for the node no longer finds it.
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto stack = state.open.find(node);
    if (stack == state.open.end() || stack->second.empty()) return nullptr;
    Span* span = stack->second.back();
    stack->second.pop_back();
    return span;
}

// Stops current_parent from handing out `span` once it has ended.
void forget_current(State& state, Span* span) {
    // Clears current only while it still points at this span. If another node started afterwards,
    // current already holds that newer span and is left alone.
    Span* expected = span;
    state.current.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

// The parent is null, so the span is top-level, when the tracer declined the root. If start_span
// throws, handle drops the event and nothing is registered.
void on_node_start(State& state, const GraphEvent& event) {
    std::unique_ptr<Span> span =
        state.tracer->start_span(state.node_prefix + event.node, state.root.get());
    if (!span) return;
    guarded([&] {
        span->set_attribute(kSpanKind, kChain);
        span->set_attribute("kestrune.node", std::string_view{event.node});
        set_data_attributes(*span, event.data);
        std::string input;
        try {
            input = json_text_or(input_of(event), event.node);
        } catch (...) {
            input = event.node;
        }
        span->set_attribute("input.value", std::string_view{input});
        span->set_attribute("input.mime_type", kJson);
    });
    // Taken before the move below, which leaves span null.
    Span* started = span.get();
    // Ownership, the node's open stack and current are all updated inside one lock.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.spans.push_back(std::move(span));
    state.open[event.node].push_back(started);
    state.current.store(started, std::memory_order_release);
}

void on_node_end(State& state, const GraphEvent& event) {
    // The span is already off its stack, so the writes and end below run without the lock. set_ok
    // comes before end.
    Span* span = take_newest(state, event.node);
    if (span == nullptr) return;
    guarded([&] {
        set_data_attributes(*span, event.data);
        std::string output;
        try {
            output = json_text_or(output_of(event), event.node);
        } catch (...) {
            output = event.node;
        }
        span->set_attribute("output.value", std::string_view{output});
        span->set_attribute("output.mime_type", kJson);
        span->set_ok();
    });
    guarded([&] { span->end(); });
    forget_current(state, span);
}

void on_token(State& state, const GraphEvent& event) {
    const std::string text = text_of(event.data);
    // add_event runs under the mutex, so tokens of one session reach their spans one at a time,
    // and take_newest cannot take the span midway. A token whose node has no open span is dropped.
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto stack = state.open.find(event.node);
    if (stack == state.open.end() || stack->second.empty()) return;
    Span* span = stack->second.back();
    guarded([&] { span->add_event("llm.token", std::string_view{text}); });
}

void on_interrupt(State& state, const GraphEvent& event) {
    Span* span = take_newest(state, event.node);
    if (span == nullptr) return;
    guarded([&] { span->set_attribute("kestrune.interrupted", true); });
    guarded([&] { span->end(); });
    forget_current(state, span);
}

void on_node_error(State& state, const GraphEvent& event) {
    Span* span = take_newest(state, event.node);
    if (span == nullptr) return;
    const std::string text = text_of(event.data);
    guarded([&] {
        span->set_attribute("kestrune.error", std::string_view{text});
        span->set_error(text);
    });
    guarded([&] { span->end(); });
    forget_current(state, span);
}

void handle(State& state, const GraphEvent& event) noexcept {
    if (state.closed.load(std::memory_order_acquire) || state.tracer == nullptr) return;
    try {
        switch (event.type) {
            case GraphEventType::node_start:
                on_node_start(state, event);
                break;
            case GraphEventType::node_end:
                on_node_end(state, event);
                break;
            case GraphEventType::token:
                on_token(state, event);
                break;
            case GraphEventType::interrupt:
                on_interrupt(state, event);
                break;
            case GraphEventType::node_error:
                on_node_error(state, event);
                break;
            case GraphEventType::state_update:
            default:
                break;
        }
    } catch (...) {
        // Tracing never breaks a run: the event is dropped.
    }
}

}  // namespace

OpenInferenceTracerSession::OpenInferenceTracerSession() : state_(std::make_unique<State>()) {}

// A moved-from std::function has an unspecified state, so other.on_event is cleared explicitly.
// Because other.state_ is null after the move, its close and current_parent do nothing.
OpenInferenceTracerSession::OpenInferenceTracerSession(OpenInferenceTracerSession&& other) noexcept
    : on_event(std::move(other.on_event)), state_(std::move(other.state_)) {
    other.on_event = nullptr;
}

OpenInferenceTracerSession& OpenInferenceTracerSession::operator=(
    OpenInferenceTracerSession&& other) noexcept {
    if (this != &other) {
        on_event = std::move(other.on_event);
        other.on_event = nullptr;
        state_ = std::move(other.state_);
    }
    return *this;
}

OpenInferenceTracerSession::~OpenInferenceTracerSession() {
    close();
}

void OpenInferenceTracerSession::close() {
    if (!state_) return;
    State& state = *state_;
    bool was_closed = false;
    // Only the caller that flips closed from false to true goes on, so repeated or concurrent
    // closes end each span once. From here on, handle ignores new events.
    if (!state.closed.compare_exchange_strong(was_closed, true, std::memory_order_acq_rel)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        for (auto& [node, stack] : state.open) {
            // Walking each stack from the back ends the node's newest span first. The spans stay
            // owned by spans and are only removed from open.
            for (auto span = stack.rbegin(); span != stack.rend(); ++span) {
                guarded([&] { (*span)->end(); });
            }
        }
        state.open.clear();
    }
    state.current.store(nullptr, std::memory_order_release);
    if (state.root) guarded([&] { state.root->end(); });
}

Span* OpenInferenceTracerSession::current_parent() const {
    if (!state_ || state_->closed.load(std::memory_order_acquire)) return nullptr;
    if (Span* current = state_->current.load(std::memory_order_acquire)) return current;
    return state_->root.get();
}

OpenInferenceTracerSession openinference_tracer(Tracer& tracer, std::string root_name,
                                                std::string node_prefix) {
    OpenInferenceTracerSession session;
    State& state = *session.state_;
    state.tracer = &tracer;
    state.root_name = std::move(root_name);
    state.node_prefix = std::move(node_prefix);
    state.root = tracer.start_span(state.root_name, nullptr);
    if (state.root) guarded([&] { state.root->set_attribute(kSpanKind, kChain); });
    // The captured reference points into the heap-held state, which stays where it is when session
    // is returned or moved.
    session.on_event = [&state](const GraphEvent& event) { handle(state, event); };
    return session;
}

}  // namespace kestrune::observability
