#pragma once

// A thread-safe Tracer that records every span it starts, for the tracing tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <kestrune/observability/tracer.hpp>

namespace kestrune::observability::testing {

// What happened to one span. Attribute values are recorded as text: strings as they are,
// integers as "int:<n>", booleans as "bool:true" or "bool:false".
struct SpanRecord {
    std::string name;
    int parent = -1;              // the parent's index, -1 for a top-level span
    bool parent_was_live = true;  // false when start_span got a destroyed span as parent
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::pair<std::string, std::string>> events;
    std::string status;  // "", "ok" or "error(<message>)"
    int ends = 0;
    bool destroyed = false;
    int calls_after_end = 0;  // attribute, event and status calls made after end()

    // The last value set for key, or "(unset)".
    std::string attribute(std::string_view key) const {
        for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
            if (it->first == key) return it->second;
        }
        return "(unset)";
    }
    int times_set(std::string_view key) const {
        int n = 0;
        for (const auto& [k, v] : attributes) n += k == key ? 1 : 0;
        return n;
    }
};

class RecordingTracer : public Tracer {
  public:
    // Called before every recorded operation with its name ("start_span", "set_attribute",
    // "add_event", "set_ok", "set_error", "end") and the span's name; may throw to simulate a
    // failing back end. Set it before the tracer is used.
    std::function<void(std::string_view operation, std::string_view span)> fault;
    // start_span returns null for the names it accepts.
    std::function<bool(std::string_view name)> decline;

    std::unique_ptr<Span> start_span(std::string_view name, Span* parent) override;

    std::vector<SpanRecord> spans() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    // The operations in the order they happened, as "<operation> <span name>".
    std::vector<std::string> log() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    // The first span named `name`; a default record when there is none.
    SpanRecord span(std::string_view name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const SpanRecord& record : records_) {
            if (record.name == name) return record;
        }
        SpanRecord none;
        none.name = "(no span " + std::string(name) + ")";
        return none;
    }

    // One line per span, children indented under their parent in start order:
    // "<name> <state>", the state being the status (or "-" when none) and "ended",
    // "open" or "ended <n>x".
    std::string tree() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (records_[i].parent < 0) describe(static_cast<int>(i), 0, text);
        }
        return text;
    }

  private:
    friend class RecordingSpan;

    void describe(int index, int depth, std::string& text) const {
        const SpanRecord& record = records_[static_cast<std::size_t>(index)];
        text += std::string(static_cast<std::size_t>(depth) * 2, ' ') + record.name + " " +
                (record.status.empty() ? "-" : record.status) + " " +
                (record.ends == 0   ? "open"
                 : record.ends == 1 ? "ended"
                                    : "ended " + std::to_string(record.ends) + "x") +
                "\n";
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (records_[i].parent == index) describe(static_cast<int>(i), depth + 1, text);
        }
    }

    // Runs the fault hook outside the lock, then `change` on the record under it.
    template <class F>
    void record(int index, std::string_view operation, F&& change);

    mutable std::mutex mutex_;
    std::vector<SpanRecord> records_;
    std::vector<std::string> log_;
    std::unordered_set<const Span*> live_;
};

// g++ 12 takes the class's own deallocation below for a mismatch with its own allocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
class RecordingSpan : public Span {
  public:
    RecordingSpan(RecordingTracer& tracer, int index, std::string name)
        : tracer_(tracer), index_(index), name_(std::move(name)) {}
    ~RecordingSpan() override {
        std::lock_guard<std::mutex> lock(tracer_.mutex_);
        tracer_.records_[static_cast<std::size_t>(index_)].destroyed = true;
        tracer_.live_.erase(this);
    }
    RecordingSpan(const RecordingSpan&) = delete;
    RecordingSpan& operator=(const RecordingSpan&) = delete;

    // The memory of a destroyed span is kept until the process ends, so that no later span
    // gets its address and a pointer to a destroyed span is always told apart from live ones.
    static void* operator new(std::size_t size) { return ::operator new(size); }
    static void operator delete(void* memory) {
        static Graveyard graveyard;
        std::lock_guard<std::mutex> lock(graveyard.mutex);
        graveyard.memory.push_back(memory);
    }

    int index() const { return index_; }
    const std::string& name() const { return name_; }

    void set_attribute(std::string_view key, std::string_view value) override {
        set(key, std::string(value));
    }
    void set_attribute(std::string_view key, std::int64_t value) override {
        set(key, "int:" + std::to_string(value));
    }
    void set_attribute(std::string_view key, bool value) override {
        set(key, value ? "bool:true" : "bool:false");
    }
    void add_event(std::string_view name, std::string_view payload) override {
        tracer_.record(index_, "add_event", [&](SpanRecord& r) {
            if (r.ends > 0) ++r.calls_after_end;
            r.events.emplace_back(std::string(name), std::string(payload));
        });
    }
    void set_ok() override {
        tracer_.record(index_, "set_ok", [](SpanRecord& r) {
            if (r.ends > 0) ++r.calls_after_end;
            r.status = "ok";
        });
    }
    void set_error(std::string_view message) override {
        tracer_.record(index_, "set_error", [&](SpanRecord& r) {
            if (r.ends > 0) ++r.calls_after_end;
            r.status = "error(" + std::string(message) + ")";
        });
    }
    void end() override {
        tracer_.record(index_, "end", [](SpanRecord& r) { ++r.ends; });
    }

  private:
    struct Graveyard {
        std::mutex mutex;
        std::vector<void*> memory;
        ~Graveyard() {
            for (void* m : memory) ::operator delete(m);
        }
    };

    void set(std::string_view key, std::string value) {
        tracer_.record(index_, "set_attribute", [&](SpanRecord& r) {
            if (r.ends > 0) ++r.calls_after_end;
            r.attributes.emplace_back(std::string(key), std::move(value));
        });
    }

    RecordingTracer& tracer_;
    const int index_;
    const std::string name_;
};
#pragma GCC diagnostic pop

template <class F>
void RecordingTracer::record(int index, std::string_view operation, F&& change) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        name = records_[static_cast<std::size_t>(index)].name;
    }
    if (fault) fault(operation, name);
    std::lock_guard<std::mutex> lock(mutex_);
    change(records_[static_cast<std::size_t>(index)]);
    log_.push_back(std::string(operation) + " " + name);
}

inline std::unique_ptr<Span> RecordingTracer::start_span(std::string_view name, Span* parent) {
    if (fault) fault("start_span", name);
    if (decline && decline(name)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    SpanRecord record;
    record.name = std::string(name);
    if (parent != nullptr) {
        record.parent_was_live = live_.contains(parent);
        // A real back end reads its parent (trace and span ids); a destroyed one is not read.
        if (record.parent_was_live) record.parent = static_cast<RecordingSpan*>(parent)->index();
    }
    const int index = static_cast<int>(records_.size());
    records_.push_back(std::move(record));
    log_.push_back("start_span " + std::string(name));
    auto span = std::make_unique<RecordingSpan>(*this, index, std::string(name));
    live_.insert(span.get());
    return span;
}

}  // namespace kestrune::observability::testing
