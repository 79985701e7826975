// Runs the deep-research agent over a folder of text notes, pausing twice for a human: once
// for a clarifying question, once to review the report.
//
// THE MODEL IS SCRIPTED. No language model is called: ScriptedResearchModel below answers each
// request from its prompt with canned decisions, so the run is the same every time. The
// tools are real: "web_search" ranks the notes in the folder by the words of a query and
// "fetch_url" reads one of them. Replace the scripted model by a Provider that calls a real
// model to do real research over your own notes.
//
//   deep_research                       # the notes shipped in examples/research_notes
//   deep_research path/to/notes/folder  # any folder of .txt files

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/core/chat.hpp>
#include <kestrune/core/json.hpp>
#include <kestrune/core/provider.hpp>
#include <kestrune/core/tool.hpp>
#include <kestrune/graph/graph_engine.hpp>
#include <kestrune/graph/in_memory_checkpoint_store.hpp>
#include <kestrune/graph/prebuilt/deep_research.hpp>

#ifndef KESTRUNE_EXAMPLE_NOTES_DIR
#define KESTRUNE_EXAMPLE_NOTES_DIR "examples/research_notes"
#endif

namespace {

using kestrune::json;
namespace fs = std::filesystem;

// ---- the notes and the two tools over them -------------------------------------------

// The .txt files of one folder, read once. The tools only read it, so they are safe to call
// from several researcher threads at once.
class NoteFolder {
  public:
    explicit NoteFolder(const fs::path& folder) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".txt") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            notes_["notes://" + entry.path().filename().string()] = text.str();
        }
        if (notes_.empty()) throw std::runtime_error("no .txt notes in " + folder.string());
    }

    // The note's text, or null. Only the folder's own notes have urls, so a url that a model
    // makes up can never reach a file outside the folder.
    const std::string* find(const std::string& url) const {
        const auto it = notes_.find(url);
        return it == notes_.end() ? nullptr : &it->second;
    }

    const std::map<std::string, std::string>& notes() const { return notes_; }

  private:
    std::map<std::string, std::string> notes_;  // url -> text
};

// The lower-cased words of more than three letters or digits.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            if (word.size() > 3) words.push_back(word);
            word.clear();
        }
    }
    return words;
}

json one_string_argument(const char* name) {
    json property = json::object();
    property["type"] = "string";
    json properties = json::object();
    properties[name] = std::move(property);
    json parameters = json::object();
    parameters["type"] = "object";
    parameters["properties"] = std::move(properties);
    json required = json::array();
    required.push_back(json(name));
    parameters["required"] = std::move(required);
    return parameters;
}

// Ranks the notes by how often they use the query's words; answers with up to three
// "url | title | snippet" lines.
class NoteSearch : public kestrune::Tool {
  public:
    explicit NoteSearch(std::shared_ptr<const NoteFolder> folder) : folder_(std::move(folder)) {}

    kestrune::ToolDefinition get_definition() const override {
        return {"web_search", "Search the research notes. Returns urls with titles and snippets.",
                one_string_argument("query")};
    }
    std::string get_name() const override { return "web_search"; }

    std::string execute(const json& arguments) override {
        const std::vector<std::string> query = words_of(arguments.at("query").get<std::string>());
        std::vector<std::pair<long, std::string>> ranked;
        for (const auto& [url, text] : folder_->notes()) {
            const std::vector<std::string> words = words_of(text);
            long score = 0;
            for (const std::string& word : query) {
                score += std::count(words.begin(), words.end(), word);
            }
            if (score > 0) ranked.emplace_back(score, url);
        }
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        if (ranked.empty()) return "no results";
        std::string results;
        for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) {
            const std::string& text = *folder_->find(ranked[i].second);
            const std::string title = text.substr(0, text.find('\n'));
            const std::string body =
                title.size() < text.size() ? text.substr(title.size() + 1) : "";
            results += ranked[i].second + " | " + title + " | " + body.substr(0, 120) + "...\n";
        }
        return results;
    }

  private:
    std::shared_ptr<const NoteFolder> folder_;
};

// Reads one note by the url that the search gave.
class NoteFetch : public kestrune::Tool {
  public:
    explicit NoteFetch(std::shared_ptr<const NoteFolder> folder) : folder_(std::move(folder)) {}

    kestrune::ToolDefinition get_definition() const override {
        return {"fetch_url", "Read one note in full, by the url that web_search gave.",
                one_string_argument("url")};
    }
    std::string get_name() const override { return "fetch_url"; }

    std::string execute(const json& arguments) override {
        const std::string url = arguments.at("url").get<std::string>();
        const std::string* text = folder_->find(url);
        if (text == nullptr) throw std::invalid_argument("no such note: " + url);
        return *text;
    }

  private:
    std::shared_ptr<const NoteFolder> folder_;
};

// ---- the scripted model ----------------------------------------------------------------

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

kestrune::ChatCompletion says(std::string text) {
    kestrune::ChatCompletion reply;
    reply.message.role = "assistant";
    reply.message.content = std::move(text);
    return reply;
}

// A reply that calls one tool with the arguments {argument: value}, or {} without one.
kestrune::ChatCompletion calls(const std::string& name, const std::string& id,
                               const char* argument = nullptr, const std::string& value = "") {
    json arguments = json::object();
    if (argument != nullptr) arguments[argument] = value;
    kestrune::ChatCompletion reply = says("");
    reply.message.tool_calls.push_back({id, name, arguments.dump(-1)});
    return reply;
}

// NOT A LANGUAGE MODEL: picks canned answers by the system prompt of each request. It keeps
// no state, so the researchers may call it from several threads at once.
class ScriptedResearchModel : public kestrune::Provider {
  public:
    kestrune::ChatCompletion complete(const kestrune::CompletionParams& params) override {
        const std::string& system = params.messages.front().content;
        const std::string& last = params.messages.back().content;
        if (starts_with(system, "You decide whether")) {
            return says(
                "DECISION: ASK\nQUESTION: Should the report cover only how a single bee "
                "finds its way, or also how bees tell each other where food is?");
        }
        if (starts_with(system, "You convert")) {
            return says("## Brief\n" + last.substr(last.find('\n') + 1) +
                        "\n\nSub-questions: which cues guide a flying bee; how foragers share "
                        "locations. Out of scope: other insects.");
        }
        if (starts_with(system, "You are a lead research supervisor")) return supervise(params);
        if (starts_with(system, "You are a focused researcher")) return research(params);
        if (starts_with(system, "Compress raw research notes")) {
            // The researcher's final answer is the last assistant line of the transcript.
            const std::size_t at = last.rfind("[assistant] ") + 12;
            return says(last.substr(at, last.find('\n', at) - at));
        }
        if (starts_with(system, "You are a senior analyst")) {
            std::string findings = last.substr(last.find("### Finding"));
            while (!findings.empty() && findings.back() == '\n') findings.pop_back();
            return says("# How honeybees navigate\n\n" + findings);
        }
        throw std::runtime_error("the scripted model has no answer for this prompt");
    }

    std::string get_name() const override { return "scripted-research-model"; }

  private:
    // Two topics at first (and after feedback), then done.
    static kestrune::ChatCompletion supervise(const kestrune::CompletionParams& params) {
        const kestrune::ChatMessage& last = params.messages.back();
        const bool follow_up = last.role == "user" && starts_with(last.content, "[USER FOLLOW-UP");
        const bool reported =
            std::any_of(params.messages.begin(), params.messages.end(),
                        [](const kestrune::ChatMessage& m) { return m.role == "tool"; });
        if (reported && !follow_up) return calls("research_complete", "done-1");
        kestrune::ChatCompletion reply = says("Two topics in parallel.");
        const std::vector<std::pair<std::string, std::string>> topics = {
            {"topic-1", "waggle dance direction distance"},
            {"topic-2", "sun compass polarised light landmarks"}};
        for (const auto& [id, topic] : topics) {
            json arguments = json::object();
            arguments["research_topic"] = topic;
            reply.message.tool_calls.push_back({id, "conduct_research", arguments.dump(-1)});
        }
        return reply;
    }

    // Search, read the best hit, then answer with its first sentences and its url.
    static kestrune::ChatCompletion research(const kestrune::CompletionParams& params) {
        const kestrune::ChatMessage& last = params.messages.back();
        if (last.role == "user") return calls("web_search", "search-1", "query", last.content);
        if (last.tool_name == "web_search") {
            return calls("fetch_url", "fetch-1", "url",
                         last.content.substr(0, last.content.find(' ')));
        }
        const kestrune::ToolCall& fetch =
            params.messages[params.messages.size() - 2].tool_calls.front();
        const std::string url = json_value_or(json::parse(fetch.arguments), "url", std::string());
        const std::string text = last.content.substr(last.content.find('\n') + 1);
        const std::size_t sentence_end = text.find('.', 300);
        return says((sentence_end == std::string::npos ? text : text.substr(0, sentence_end + 1)) +
                    " (" + url + ")");
    }
};

// ---- the run ---------------------------------------------------------------------------

std::string report_of(const kestrune::graph::RunResult& result) {
    const json& output = result.output;
    return json_value_or(output["channels"]["final_report"], "value", std::string());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrune::graph;
    try {
        const auto folder =
            std::make_shared<const NoteFolder>(argc > 1 ? argv[1] : KESTRUNE_EXAMPLE_NOTES_DIR);
        std::vector<std::unique_ptr<kestrune::Tool>> tools;
        tools.push_back(std::make_unique<NoteSearch>(folder));
        tools.push_back(std::make_unique<NoteFetch>(folder));

        DeepResearchConfig config;
        config.model = "scripted";
        config.enable_clarification = true;
        config.enable_human_review = true;
        auto engine = create_deep_research_graph(std::make_shared<ScriptedResearchModel>(),
                                                 std::move(tools), config);
        // A pause can be resumed only from the checkpoints of a thread.
        engine->set_checkpoint_store(std::make_shared<InMemoryCheckpointStore>());

        std::mutex print_mutex;  // researchers report from pool threads
        const GraphEventCallback progress = [&print_mutex](const GraphEvent& event) {
            if (event.type != GraphEventType::node_end) return;
            std::lock_guard<std::mutex> lock(print_mutex);
            std::cout << "  [" << event.node << " done]\n";
        };

        RunConfig run;
        run.thread_id = "honeybees";
        run.input = json::object();
        run.input["user_query"] = "How do honeybees navigate?";
        run.stream_mode = StreamMode::lifecycle;
        std::cout << "question: How do honeybees navigate?\n";
        RunResult result = engine->run_stream(run, progress);

        // The human's answers are scripted too: one to the clarifying question, then an
        // approval of the report.
        for (const std::string answer :
             {"Both: the cues a bee uses and the waggle dance.", "approve"}) {
            if (!result.interrupted) break;
            std::cout << "\n--- paused ---\n" << result.interrupt_node << "\n\n";
            std::cout << "human answers: " << answer << "\n";
            result = engine->resume(run.thread_id, json(answer), progress);
        }
        std::cout << "\n--- final report ---\n" << report_of(result) << "\n";
        return result.interrupted ? 1 : 0;
    } catch (const std::exception& e) {
        std::cerr << "deep_research: " << e.what() << "\n";
        return 1;
    }
}
