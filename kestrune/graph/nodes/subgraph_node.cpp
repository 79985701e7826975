/*
 * Wraps a compiled inner GraphEngine, built from an inline topology or one read from a file, as a
 * single node. The factory guards compilation with two thread-local records: a nesting depth, and
 * a stack of the definition files being compiled. Scope guards keep both balanced even when an
 * exception unwinds. At run time, build_subgraph_input maps outer channels into the inner run's
 * input, and the inner engine runs plainly or streaming. extract_output then maps the inner
 * channel values back into outer writes. channel_map reads both maps from the node's
 * configuration.
 */
#include <kestrune/graph/nodes/subgraph_node.hpp>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kestrune/graph/detail/builtin_node_types.hpp>
#include <kestrune/graph/detail/name_list.hpp>
#include <kestrune/graph/node_factory.hpp>

namespace kestrune::graph {

using kestrune::graph::detail::echoed_name;

namespace {

// Every factory error carries this prefix, with the node name passed through echoed_name.
std::string failure_text(const std::string& node_name, const std::string& what) {
    return "subgraph node '" + echoed_name(node_name) + "': " + what;
}

// The whole content of a regular file, or nothing when the path cannot be opened or names
// something else: a directory, a device or a named pipe would hang or mislead the read. The
// file is opened without blocking and checked on the opened descriptor, so a path swapped
// between the check and the read cannot slip through.
std::optional<std::string> read_regular_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        text.emplace();
        char chunk[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                text->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                text.reset();
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

// Each level of subgraphs compiles inside the one around it, so the nesting is bounded far
// above any real graph before it can run the stack out.
constexpr int kMaxSubgraphNesting = 64;

// Counts the subgraph compilations active on this thread. Because it is thread_local, graphs
// compiled on different threads do not add to each other's depth.
thread_local int subgraph_nesting = 0;

class NestingGuard {
  public:
    explicit NestingGuard(const std::string& node_name) {
        // The check comes before the increment, and a constructor that throws runs no destructor,
        // so a rejected level leaves the count unchanged. Example: at depth 64, the 65th nested
        // node throws.
        if (subgraph_nesting >= kMaxSubgraphNesting) {
            throw std::runtime_error(failure_text(
                node_name,
                "subgraphs nested deeper than " + std::to_string(kMaxSubgraphNesting) + " levels"));
        }
        ++subgraph_nesting;
    }
    ~NestingGuard() { --subgraph_nesting; }
    NestingGuard(const NestingGuard&) = delete;  // a scope marker, not a value
    NestingGuard& operator=(const NestingGuard&) = delete;
};

// The definition files being compiled on this thread, outermost first, by canonical path: a
// file that is met again would otherwise recurse until the stack runs out.
thread_local std::vector<std::string> definition_files_in_progress;

class DefinitionFileGuard {
  public:
    DefinitionFileGuard(const std::string& node_name, const std::string& path) {
        std::error_code error;
        // Canonical paths make "a.json" and "./a.json" one entry. When canonicalisation fails, the
        // path is compared as given.
        std::string canonical = std::filesystem::canonical(path, error).string();
        if (error) canonical = path;
        for (const std::string& open : definition_files_in_progress) {
            if (open == canonical) {
                throw std::runtime_error(
                    failure_text(node_name, "recursive definition: " + echoed_name(path)));
            }
        }
        definition_files_in_progress.push_back(std::move(canonical));
    }
    // Pops the entry this guard pushed. The guards are non-copyable scope markers that nest
    // strictly, so the back entry is its own.
    ~DefinitionFileGuard() { definition_files_in_progress.pop_back(); }
    DefinitionFileGuard(const DefinitionFileGuard&) = delete;  // a scope marker, not a value
    DefinitionFileGuard& operator=(const DefinitionFileGuard&) = delete;
};

std::shared_ptr<GraphEngine> compile_definition(const json& definition,
                                                const NodeContext& context) {
    return GraphEngine::compile(definition, context, nullptr);
}

// An object gives one entry per member, and each value must be a string. A missing key, or a value
// that is neither an object nor an array, gives an empty map, which makes the node pass every
// channel under its own name.
std::map<std::string, std::string> channel_map(const json& config, const char* key) {
    std::map<std::string, std::string> map;
    if (!config.contains(key)) return map;
    const json members = config.at(key).get<json>();
    if (members.is_object()) {
        for (auto it = members.begin(); it != members.end(); ++it) {
            map[it.key()] = it.value().get<std::string>();
        }
    } else if (members.is_array()) {
        for (const auto& element : members) map[""] = element.get<std::string>();
    }
    return map;
}

}  // namespace

SubgraphNode::SubgraphNode(const std::string& name, std::shared_ptr<GraphEngine> engine,
                           std::map<std::string, std::string> input_map,
                           std::map<std::string, std::string> output_map)
    : name(name),
      engine(std::move(engine)),
      input_map(std::move(input_map)),
      output_map(std::move(output_map)) {}

// Example: with input_map {"topic": "question"} and an outer topic of "cats", the input is
// {"question": "cats"}. The map is walked in key order, so when two outer channels name the same
// inner channel, the later key wins.
json SubgraphNode::build_subgraph_input(const GraphState& state) const {
    json input;
    if (!input_map.empty()) {
        for (const auto& [outer, inner] : input_map) input[inner] = state.get(outer);
    } else {
        for (const std::string& channel : state.channel_names())
            input[channel] = state.get(channel);
    }
    return input;
}

// Expects output shaped {"channels": {name: {"value": v}}}, and skips an inner channel that has no
// "value". Example: output_map {"answer": "reply"} with an inner answer of "42" gives one write of
// "42" to "reply". Output without "channels" gives no writes.
std::vector<ChannelWrite> SubgraphNode::extract_output(const json& output) const {
    std::vector<ChannelWrite> writes;
    if (!output.contains("channels")) return writes;
    const json channels = output.at("channels");
    if (!output_map.empty()) {
        for (const auto& [inner, outer] : output_map) {
            if (channels.contains(inner) && channels.at(inner).contains("value")) {
                writes.push_back(ChannelWrite{outer, channels.at(inner).at("value").get<json>()});
            }
        }
    } else {
        for (auto it = channels.begin(); it != channels.end(); ++it) {
            const json channel = it.value();
            if (channel.contains("value")) {
                writes.push_back(ChannelWrite{it.key(), channel.at("value").get<json>()});
            }
        }
    }
    return writes;
}

asio::awaitable<NodeResult> SubgraphNode::run(NodeInput input) {
    RunConfig config;
    config.input = build_subgraph_input(*input.state);
    // Each run builds its configuration afresh and moves it into the engine, so concurrent runs of
    // this node share only the engine.
    config.max_steps = 50;
    config.stream_mode = StreamMode::all;
    config.cancel_token = input.context->cancel_token;

    // The awaitables are bound to locals before they are awaited: g++ 12 mishandles
    // temporaries with destructors inside a co_await expression.
    RunResult inner;
    // Streams only when the callback pointer is set and the callback it points to is non-empty.
    // Both paths produce the same RunResult.
    if (input.on_event != nullptr && *input.on_event) {
        auto inner_run = engine->run_stream_async(std::move(config), *input.on_event);
        inner = co_await std::move(inner_run);
    } else {
        auto inner_run = engine->run_async(std::move(config));
        inner = co_await std::move(inner_run);
    }

    NodeResult result;
    result.writes = extract_output(inner.output);
    co_return result;
}

std::unique_ptr<GraphNode> make_subgraph_node(const std::string& node_name, const json& config,
                                              const NodeContext& context) {
    if (!config.contains("definition")) {
        throw std::runtime_error(failure_text(node_name, "missing 'definition' field"));
    }
    const json definition = config.at("definition");
    // Taken before the definition kind is checked, so inline and file definitions each count one
    // level. It is released when the factory returns or throws.
    const NestingGuard nesting(node_name);

    std::shared_ptr<GraphEngine> engine;
    if (definition.is_string()) {
        const std::string path = definition.get<std::string>();
        // The file is read and parsed before the recursion guard is taken, so a file that includes
        // itself is read one more time before the inner factory rejects it.
        const std::optional<std::string> text = read_regular_file(path);
        if (!text)
            throw std::runtime_error(
                failure_text(node_name, "cannot open file: " + echoed_name(path)));
        const json parsed = json::parse(*text);
        // The guard spans the inner compile, during which any subgraph definition naming this same
        // file throws instead of recursing.
        DefinitionFileGuard guard(node_name, path);
        engine = compile_definition(parsed, context);
    } else {
        engine = compile_definition(definition, context);
    }

    return std::make_unique<SubgraphNode>(node_name, std::move(engine),
                                          channel_map(config, "input_map"),
                                          channel_map(config, "output_map"));
}

namespace detail {

const std::string_view kSubgraphSchema = R"json({
  "type": "object",
  "properties": {
    "definition": {
      "description": "Inner graph: an inline topology object, or a string path to a .json topology file.",
      "oneOf": [{"type": "object"}, {"type": "string"}]
    },
    "input_map": {
      "type": "object",
      "additionalProperties": {"type": "string"},
      "description": "Map outer channel name -> inner channel name for inputs."
    },
    "output_map": {
      "type": "object",
      "additionalProperties": {"type": "string"},
      "description": "Map inner channel name -> outer channel name for outputs."
    }
  },
  "required": ["definition"]
})json";

void register_subgraph(NodeFactory& factory) {
    factory.register_type("subgraph", make_subgraph_node, json::parse(kSubgraphSchema));
}

}  // namespace detail

}  // namespace kestrune::graph
