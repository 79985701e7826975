// Records a graph run as OpenInference spans: one "CHAIN" root span for the run and one "CHAIN"
// span per node attempt under it, fed by the run's graph events.
//
//   RecordingTracer tracer;  // the application's Tracer
//   auto session = observability::openinference_tracer(tracer, "agent", "node:");
//   engine->run_stream(config, session.on_event);
//   session.close();
//
// Give an OpenInferenceProvider `[&session] { return session.current_parent(); }` as its parent
// function and each model call's span nests under the span of the node that made it.
#pragma once

#include <memory>
#include <string>

#include <kestrune/core/export.hpp>
#include <kestrune/graph/graph_event.hpp>
#include <kestrune/observability/tracer.hpp>

namespace kestrune::observability {

namespace detail {
struct TracerSessionState;
}  // namespace detail

// A tracer session: its event callback and the spans it keeps.
//
// Events: node_start starts a span named prefix + node under the root span; node_end (marked
// ok), node_error (marked failed) and interrupt end the newest open span of their node, so one
// node's spans nest like a stack and a retried attempt is matched with its own start; token
// events become "llm.token" span events of the node's newest open span; state updates are
// ignored. The engine's "__routing__" and "__send__" notices start spans that stay open until
// close. Nothing the tracer or its spans throw escapes the callback.
//
// Spans are ended on time but kept alive until the session is destroyed, so a pointer from
// current_parent stays valid for as long as the session lives, even after the span has ended.
//
// Threads: on_event may be called from several threads at once, also concurrently with
// current_parent and close. Token events of one session reach their spans one at a time. The
// session must outlive every copy of on_event and every run that uses it; do not destroy or
// assign over it while such a run is in progress.
class KESTRUNE_API OpenInferenceTracerSession {
  public:
    // A session without a tracer: its callback is empty and close does nothing.
    OpenInferenceTracerSession();
    // Takes over the other session's callback and spans; the other is left without either.
    OpenInferenceTracerSession(OpenInferenceTracerSession&& other) noexcept;
    // Destroys this session's spans without ending them: close it first.
    OpenInferenceTracerSession& operator=(OpenInferenceTracerSession&& other) noexcept;
    // Copying would bind two sessions to one set of spans.
    OpenInferenceTracerSession(const OpenInferenceTracerSession&) = delete;
    OpenInferenceTracerSession& operator=(const OpenInferenceTracerSession&) = delete;
    // Closes the session, then destroys its spans.
    ~OpenInferenceTracerSession();

    // The callback to hand to GraphEngine::run_stream, run_stream_async, resume or
    // resume_async. Copies stay bound to this session.
    graph::GraphEventCallback on_event;

    // Ends every span open when it runs (node spans in node-name order, each node's newest
    // first, without marking them ok or failed; then the root span). Events that arrive later
    // are ignored. Idempotent. A node start that another thread is handling while close runs
    // may still register its span afterwards: nothing ends that span, which is destroyed with
    // the session without Span::end.
    void close();

    // The node span started last, while it is open; once it has ended (node end, node error or
    // interrupt), the root span until the next node span starts, even when spans of nodes that
    // started earlier are still open. So with parallel nodes a model call may nest under another
    // node's span, or under the root. Null when closed, moved from, or the tracer declined the
    // root span and no node span is current.
    Span* current_parent() const;

  private:
    friend OpenInferenceTracerSession openinference_tracer(Tracer& tracer, std::string root_name,
                                                           std::string node_prefix);

    std::unique_ptr<detail::TracerSessionState> state_;
};

// Starts the root span `root_name` (a top-level span) and returns a session whose node spans
// are named `node_prefix` + node name. An exception from Tracer::start_span for the root span
// reaches the caller; a null root span is allowed (node spans are then top-level spans).
// `tracer` must outlive the session.
KESTRUNE_API OpenInferenceTracerSession openinference_tracer(Tracer& tracer, std::string root_name,
                                                             std::string node_prefix);

}  // namespace kestrune::observability
