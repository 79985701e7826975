// How an application plugs in a model it reaches over HTTP, in outline. kestrune opens no
// connection itself: a Provider turns each CompletionParams into a request, sends it through
// whatever HTTP client the application uses, and turns the response into a ChatCompletion.
//
// Three pieces, each to adapt:
//   - HttpTransport: the application's HTTP client behind one blocking call. This program's
//     LoopbackTransport sends nothing: it prints each request and answers with a canned
//     response, so the program runs without network.
//   - the request body: here the conversation in kestrune's stored message form and the tool
//     definitions; a real service wants its own field names.
//   - the response: here {"message": <stored message form>, "usage": {...}}.
//
// The key is read from the environment (KESTRUNE_EXAMPLE_API_KEY), sent only in a header and
// never printed. HttpChatProvider overrides only `complete`; the library's defaults give it
// the awaitable and streaming entry points (streaming then delivers the whole reply as one
// piece). Run on a worker pool, `complete` may be called from several threads at once, so the
// transport must allow that.
//
//   http_provider_outline

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <kestrune/kestrune.hpp>

#include "calculator.hpp"

namespace {

using kestrune::ChatCompletion;
using kestrune::ChatMessage;
using kestrune::CompletionParams;
using kestrune::json;

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpResponse {
    int status = 0;
    std::string body;
};

// The application's HTTP client: one blocking POST.
class HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    virtual HttpResponse post(const HttpRequest& request) = 0;
};

class HttpChatProvider : public kestrune::Provider {
  public:
    HttpChatProvider(std::shared_ptr<HttpTransport> transport, std::string url,
                     std::string api_key)
        : transport_(std::move(transport)), url_(std::move(url)), api_key_(std::move(api_key)) {}

    ChatCompletion complete(const CompletionParams& params) override {
        // A cancelled run should not start another request.
        if (params.cancel_token && params.cancel_token->is_cancelled()) {
            throw kestrune::graph::CancelledException("before the model request");
        }
        HttpRequest request{url_,
                            {{"Content-Type", "application/json"},
                             {"Authorization", "Bearer " + api_key_}},
                            request_body(params).dump(-1)};
        const HttpResponse response = transport_->post(request);
        if (response.status < 200 || response.status > 299) {
            // The body may echo the request; report only the status.
            throw std::runtime_error("model service answered HTTP " +
                                     std::to_string(response.status));
        }
        return completion_from(json::parse(response.body));
    }

    std::string get_name() const override { return "http-chat"; }

  private:
    static json request_body(const CompletionParams& params) {
        json body = json::object();
        body["model"] = params.model;
        json messages = body["messages"];
        messages = json::array();
        for (const ChatMessage& message : params.messages) {
            json stored;
            kestrune::message_to_json(stored, message);
            messages.push_back(std::move(stored));
        }
        json tools = body["tools"];
        tools = json::array();
        for (const kestrune::ToolDefinition& tool : params.tools) {
            json definition = json::object();
            definition["name"] = tool.name;
            definition["description"] = tool.description;
            definition["parameters"] = tool.parameters;
            tools.push_back(std::move(definition));
        }
        // Rounded, so that 0.7f is sent as 0.7 rather than 0.699999988.
        body["temperature"] = std::round(static_cast<double>(params.temperature) * 1000) / 1000;
        if (params.max_tokens >= 0) body["max_tokens"] = params.max_tokens;
        return body;
    }

    static ChatCompletion completion_from(const json& response) {
        ChatCompletion completion;
        kestrune::message_from_json(response["message"], completion.message);
        const json usage = response["usage"];
        completion.prompt_tokens = kestrune::json_value_or(usage, "prompt_tokens", 0);
        completion.completion_tokens = kestrune::json_value_or(usage, "completion_tokens", 0);
        completion.total_tokens = completion.prompt_tokens + completion.completion_tokens;
        return completion;
    }

    std::shared_ptr<HttpTransport> transport_;
    std::string url_;
    std::string api_key_;
};

// Sends nothing: prints the request (the key masked) and answers as a service might, asking
// for the calculator first and then reporting its result.
class LoopbackTransport : public HttpTransport {
  public:
    HttpResponse post(const HttpRequest& request) override {
        std::cout << "POST " << request.url << "\n";
        for (const auto& [name, value] : request.headers) {
            std::cout << "  " << name << ": " << (name == "Authorization" ? "(hidden)" : value)
                      << "\n";
        }
        std::cout << "  " << request.body << "\n";

        const json body = json::parse(request.body);
        const json messages = body["messages"];
        const json last = messages[messages.size() - 1];
        json reply = json::object();
        json message = reply["message"];
        message = json::object();
        message["role"] = "assistant";
        if (last["role"].get<std::string>() == "tool") {
            message["content"] = "6 * 7 = " + last["content"].get<std::string>();
        } else {
            message["content"] = "";
            json call = json::object();
            call["id"] = "call_1";
            call["name"] = "calculator";
            call["arguments"] = R"({"expression":"6 * 7"})";
            message["tool_calls"] = json::array({call});
        }
        reply["usage"] = json::parse(R"({"prompt_tokens":10,"completion_tokens":5})");
        return HttpResponse{200, reply.dump(-1)};
    }
};

}  // namespace

int main() {
    const char* key = std::getenv("KESTRUNE_EXAMPLE_API_KEY");
    auto provider = std::make_shared<HttpChatProvider>(std::make_shared<LoopbackTransport>(),
                                                       "https://models.example.invalid/v1/chat",
                                                       key != nullptr ? key : "");
    std::vector<std::unique_ptr<kestrune::Tool>> tools;
    tools.push_back(std::make_unique<calculator::CalculatorTool>());
    auto agent = kestrune::graph::create_react_graph(provider, std::move(tools),
                                                     "You answer arithmetic questions.",
                                                     "some-model");

    kestrune::graph::RunConfig config;
    config.input = json::parse(R"({"messages":[{"role":"user","content":"What is 6 * 7?"}]})");
    try {
        const kestrune::graph::RunResult result = agent->run(config);
        std::cout << "\nFinal answer: " << result.output["final_response"].get<std::string>()
                  << "\n";
    } catch (const std::exception& e) {
        std::cerr << "http_provider_outline: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
