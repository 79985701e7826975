// Traces a ReAct agent's run and prints the span tree: the run, one span per node attempt,
// and the model calls nested under the node that made them.
//
//   traced_react_agent ["expression"]
//
// The model is a scripted stand-in (no network, no real model): it asks the calculator for the
// expression once, then answers with the result, streaming its answer word by word.

#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kestrune/kestrune.hpp>

#include "calculator.hpp"

namespace obs = kestrune::observability;
using kestrune::ChatCompletion;
using kestrune::CompletionParams;
using kestrune::TokenCallback;

namespace {

// Records every span and prints them as a tree. One mutex guards everything, so spans may be
// written from several threads at once.
class TreeTracer : public obs::Tracer {
  public:
    // Records a span and returns a TreeSpan that holds the record's index, not a reference. A
    // later push_back may move the vector's storage, and an index stays valid when it does. A
    // parent is taken to be a TreeSpan from this tracer; a null parent makes a root with parent
    // -1.
    std::unique_ptr<obs::Span> start_span(std::string_view name, obs::Span* parent) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Record record;
        record.name = std::string(name);
        record.parent = parent != nullptr ? static_cast<TreeSpan*>(parent)->index : -1;
        records_.push_back(std::move(record));
        return std::make_unique<TreeSpan>(*this, records_.size() - 1);
    }

    // Holds the lock for the whole walk, starting from the roots (parent -1) at depth 0.
    void print(std::ostream& out) const {
        std::lock_guard<std::mutex> lock(mutex_);
        print_children(out, -1, 0);
    }

  private:
    // One per span, kept in start order. parent is an index into records_, or -1 for a root.
    // status starts "open" and becomes "ok" or "failed", or "ended" if end() comes first.
    struct Record {
        std::string name;
        std::ptrdiff_t parent = -1;
        std::string kind;
        std::string status = "open";
        std::string detail;  // a few attributes worth showing
        int tokens = 0;
    };

    // Every setter goes through update under the tracer's mutex, so a span must not outlive its
    // tracer.
    class TreeSpan : public obs::Span {
      public:
        TreeSpan(TreeTracer& tracer, std::size_t index) : index(index), tracer_(tracer) {}

        // output.value is shown only once kind is already "LLM", so the span kind must be set
        // first. Both output.value and kestrune.error assign detail, so the later one replaces the
        // earlier.
        void set_attribute(std::string_view key, std::string_view value) override {
            update([&](Record& r) {
                if (key == "openinference.span.kind") r.kind = value;
                if (key == "output.value" && r.kind == "LLM") {
                    r.detail = value.empty() ? "no text" : "reply \"" + std::string(value) + "\"";
                }
                if (key == "kestrune.error") r.detail = "error " + std::string(value);
            });
        }
        // Appends to detail, e.g. ", 18 tokens" for the scripted model. An output.value set
        // afterwards overwrites it.
        void set_attribute(std::string_view key, std::int64_t value) override {
            update([&](Record& r) {
                if (key == "llm.token_count.total")
                    r.detail += ", " + std::to_string(value) + " tokens";
            });
        }
        void set_attribute(std::string_view, bool) override {}
        // Each event counts as one streamed chunk, whatever its name or text.
        void add_event(std::string_view, std::string_view) override {
            update([](Record& r) { ++r.tokens; });
        }
        void set_ok() override {
            update([](Record& r) { r.status = "ok"; });
        }
        void set_error(std::string_view) override {
            update([](Record& r) { r.status = "failed"; });
        }
        // Keeps "ok" or "failed"; only a span still "open" becomes "ended".
        void end() override {
            update([](Record& r) {
                if (r.status == "open") r.status = "ended";
            });
        }

        // Public so start_span can read a parent span's position.
        const std::size_t index;

      private:
        template <class F>
        void update(F&& change) {
            std::lock_guard<std::mutex> lock(tracer_.mutex_);
            change(tracer_.records_[index]);
        }
        TreeTracer& tracer_;
    };

    // Callers must hold mutex_. Each level scans every record and prints matches in start order
    // with two spaces per depth. For example, the run is at 0 spaces, a node at 2 and its model
    // call at 4.
    void print_children(std::ostream& out, std::ptrdiff_t parent, int depth) const {
        for (std::size_t i = 0; i < records_.size(); ++i) {
            const Record& r = records_[i];
            if (r.parent != parent) continue;
            out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << r.name << "  ["
                << r.kind << ", " << r.status << "]";
            if (!r.detail.empty()) out << "  " << r.detail;
            if (r.tokens > 0) out << "  (" << r.tokens << " streamed chunks)";
            out << "\n";
            print_children(out, static_cast<std::ptrdiff_t>(i), depth + 1);
        }
    }

    // Mutable so the const print can lock it.
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// A stand-in for a model: asks the calculator first, then answers with what it said.
class ScriptedModel : public kestrune::Provider {
  public:
    explicit ScriptedModel(std::string expression) : expression_(std::move(expression)) {}

    // Chooses the reply from the last message, which must exist. A tool result is quoted back as
    // the answer; anything else asks for one calculator call carrying {"expression": ...}. So the
    // first call requests the tool and the call after the tool's reply answers. Token counts are
    // fixed at 12 + 6 = 18.
    ChatCompletion complete(const CompletionParams& params) override {
        ChatCompletion reply;
        reply.message.role = "assistant";
        const kestrune::ChatMessage& last = params.messages.back();
        if (last.role == "tool") {
            reply.message.content = "The calculator says " + last.content + ".";
        } else {
            kestrune::json arguments = kestrune::json::object();
            arguments["expression"] = expression_;
            reply.message.tool_calls.push_back({"call-1", "calculator", arguments.dump(-1)});
        }
        reply.prompt_tokens = 12;
        reply.completion_tokens = 6;
        reply.total_tokens = 18;
        return reply;
    }

    // Streams the answer word by word.
    ChatCompletion complete_stream(const CompletionParams& params,
                                   const TokenCallback& on_token) override {
        // The whole reply is built first and its content is then cut into words. A tool-call reply
        // has empty content, so no tokens are sent for it.
        ChatCompletion reply = complete(params);
        const std::string& text = reply.message.content;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find(' ', start);
            // Each chunk keeps its trailing space, e.g. "The calculator says 42." gives "The ",
            // "calculator ", "says ", "42.".
            end = end == std::string::npos ? text.size() : end + 1;
            if (on_token) on_token(text.substr(start, end - start));
            start = end;
        }
        return reply;
    }

    std::string get_name() const override { return "scripted"; }

  private:
    std::string expression_;
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults to "6 * 7" when no argument is given.
    const std::string expression = argc > 1 ? argv[1] : "6 * 7";

    TreeTracer tracer;
    obs::OpenInferenceTracerSession session =
        obs::openinference_tracer(tracer, "react_agent", "node:");
    // The lambda captures session by reference, so the session must outlive every model call. Each
    // call's span is parented to whatever the session reports as current.
    auto traced_model = std::make_shared<obs::OpenInferenceProvider>(
        std::make_shared<ScriptedModel>(expression), tracer,
        [&session] { return session.current_parent(); }, "llm");

    std::vector<std::unique_ptr<kestrune::Tool>> tools;
    tools.push_back(std::make_unique<calculator::CalculatorTool>());
    auto agent = kestrune::graph::create_react_graph(
        traced_model, std::move(tools), "Use the calculator for arithmetic.", "scripted-1");

    kestrune::graph::RunConfig config;
    // Builds the graph input {"messages": [one user message]}.
    kestrune::json input = kestrune::json::object();
    kestrune::json messages = kestrune::json::array();
    kestrune::json message;
    kestrune::message_to_json(
        message, kestrune::ChatMessage{"user", "What is " + expression + "?", {}, "", "", {}});
    messages.push_back(message);
    input["messages"] = messages;
    config.input = input;

    const kestrune::graph::RunResult result = agent->run_stream(config, session.on_event);
    session.close();

    // Prints an empty answer when the output has no final_response.
    std::cout << "answer: " << kestrune::json_value_or(result.output, "final_response", "")
              << "\n\n";
    tracer.print(std::cout);
    return 0;
}
