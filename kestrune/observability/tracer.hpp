// The two interfaces through which kestrune hands spans to an application's tracing back end.
// The library decides which spans exist, how they nest and what they carry; the application
// turns them into whatever its exporter wants.
//
// Threads: with a worker pool, spans are started, written and ended from several threads at
// once (also the same span: a streamed token may arrive while its node span ends), so an
// implementation used there must be thread-safe.
//
// Exceptions: what the application throws is caught and discarded in every call that a
// session's event callback makes (OpenInferenceTracerSession::on_event) and in every Span call
// of a traced model call (OpenInferenceProvider). Two places let it through to their caller,
// both before what they would trace has begun: start_span of a session's root span
// (openinference_tracer), and start_span of a model call's span, with the parent function
// called before it (OpenInferenceProvider). In a run, the latter fails the node that called the
// model, like any failure of its model call.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <kestrune/core/export.hpp>

namespace kestrune::observability {

// One span. The library owns every span it starts and destroys it after its last call.
//
// The string views are valid only during the call. A key may be set twice on one span; the
// later call carries the final value. Beware of overloads: a string literal converts to bool
// before string_view, and an int matches no overload exactly, so pass std::string_view{...}
// and std::int64_t{...} explicitly.
class KESTRUNE_API Span {
  public:
    virtual ~Span() = default;
    virtual void set_attribute(std::string_view key, std::string_view value) = 0;
    virtual void set_attribute(std::string_view key, std::int64_t value) = 0;
    // For tracers that record real numbers; the library itself never calls it.
    virtual void set_attribute(std::string_view, double) {}
    virtual void set_attribute(std::string_view key, bool value) = 0;
    virtual void add_event(std::string_view name, std::string_view payload) = 0;
    virtual void set_ok() = 0;
    virtual void set_error(std::string_view message) = 0;
    virtual void end() = 0;
};

// Starts spans. The library holds a tracer by reference and never owns it.
class KESTRUNE_API Tracer {
  public:
    virtual ~Tracer() = default;
    // A span named `name` under `parent` (null for a top-level span). A null result means no
    // span: the library then makes no further call for it.
    virtual std::unique_ptr<Span> start_span(std::string_view name, Span* parent) = 0;
};

}  // namespace kestrune::observability
