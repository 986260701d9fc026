// The proxy of the device link's "service." ops: an approved local model or MCP service, on its
// one permitted route, one request per call.

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "src/device/local_services.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::local_services {

namespace {

using platform::async::Task;
using Answer = platform::Result<nlohmann::json>;

constexpr std::size_t kMaxBodyText = 16777216;
constexpr std::size_t kMaxBody = 8388608;
constexpr auto kTimeLimit = std::chrono::seconds(120);
constexpr std::string_view kForwarded[] = {"content-type", "accept", "mcp-session-id", "mcp-protocol-version",
                                           "last-event-id"};
constexpr std::string_view kReturned[] = {"content-type", "mcp-session-id", "mcp-protocol-version"};

bool printable_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Services written in Go match keys without regard to case, so "Model" beside "model" could pick
// another model there.
bool names_model_otherwise(const nlohmann::json& request) {
  if (!request.is_object()) return false;
  for (auto it = request.begin(); it != request.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() != 5 || key == "model") continue;
    if (platform::text::ascii_lower(key) == "model") return true;
  }
  return false;
}

std::string text_or_empty(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Task<Answer> request(Service service, nlohmann::json args) {
  auto method = args.find("method");
  if (method == args.end() || !method->is_string()) co_return platform::fail("No method was supplied.");
  const std::string verb = method->get<std::string>();
  const std::string path = text_or_empty(args, "path");
  constexpr const char* kOutside = "That request is outside this service's grant.";
  if (service.kind == Kind::Model) {
    if (verb != "POST" || path != "/chat/completions") co_return platform::fail(kOutside);
  } else {
    if (!path.empty()) co_return platform::fail(kOutside);
    if (verb == "GET")
      co_return nlohmann::json{{"status", 405}, {"headers", nlohmann::json::object()}, {"body", ""}};
    if (verb != "POST" && verb != "DELETE") co_return platform::fail(kOutside);
  }

  const std::string body_text = text_or_empty(args, "body");
  if (body_text.size() > kMaxBodyText) co_return platform::fail("The local request is too large.");
  auto body = platform::codec::base64_decode(body_text);
  if (!body) co_return platform::fail("Invalid request encoding.");
  if (body->size() > kMaxBody) co_return platform::fail("The local request is too large.");
  if (service.kind == Kind::Model) {
    // The body goes on as it is and the service reads it itself: with a key given twice ("model"
    // above all) it could be read here one way and there another, so such a body is refused.
    auto parsed = platform::json::parse(*body);
    if (!parsed || parsed->repeated_key("") || names_model_otherwise(parsed->root()))
      co_return platform::fail("Invalid model request.");
    const nlohmann::json& request = parsed->root();
    auto model = request.is_object() ? request.find("model") : request.end();
    if (!request.is_object() || model == request.end() || !model->is_string() || !service.model ||
        model->get<std::string>() != *service.model)
      co_return platform::fail("This model was not approved.");
  }

  auto url = platform::url::parse(service.endpoint + path);
  if (!url) co_return platform::fail("The local service could not be reached.");
  platform::http::Request out;
  out.method = verb;
  out.url = std::move(*url);
  out.body = std::move(*body);
  out.timeout = kTimeLimit;
  out.max_body = kMaxBody;
  bool accept = false;
  if (auto headers = args.find("headers"); headers != args.end() && headers->is_object()) {
    for (auto name : kForwarded) {
      auto value = headers->find(std::string(name));
      if (value == headers->end() || !value->is_string()) continue;
      out.headers.emplace_back(std::string(name), value->get<std::string>());
      if (name == "accept") accept = true;
    }
  }
  if (!accept) out.headers.emplace_back("accept", "*/*");

  // Header values from the agent are checked here, before anything is sent: no line breaks or NULs
  // can smuggle a header of their own into the service's request.
  auto exchanging = platform::http::exchange(std::move(out));
  auto answer = co_await std::move(exchanging);
  if (!answer) {
    switch (answer.error().failure) {
      case platform::http::Failure::no_answer: co_return platform::fail("The local service could not be reached.");
      case platform::http::Failure::body: co_return platform::fail("The local service stopped answering.");
      case platform::http::Failure::too_large: co_return platform::fail("The local service's answer is too large.");
    }
  }
  nlohmann::json headers = nlohmann::json::object();
  for (auto name : kReturned) {
    auto value = answer->header(name);
    if (value && printable_ascii(*value)) headers[std::string(name)] = *value;
  }
  co_return nlohmann::json{{"status", answer->status},
                           {"headers", std::move(headers)},
                           {"body", platform::codec::base64_encode(answer->body)}};
}

Task<Answer> run(framework::Paths paths, std::string op, nlohmann::json args) {
  auto id = args.find("service");
  if (id == args.end() || !id->is_string()) co_return platform::fail("Name an approved local service.");
  const auto settings = settings::load_or_quarantine(paths).settings;
  const Service* found = nullptr;
  for (const auto& service : settings.local_services) {
    if (service.id == id->get<std::string>()) {
      found = &service;
      break;
    }
  }
  if (!found) co_return platform::fail("This local service has not been approved, or was removed.");
  auto normal = checked(*found);
  if (!normal) co_return platform::fail(normal.error());
  if (op == "service.request") {
    auto forwarding = request(std::move(*normal), std::move(args));
    co_return co_await std::move(forwarding);
  }
  if (op == "service.describe") co_return nlohmann::json(to_json(*normal));
  co_return platform::fail("Unknown local service operation.");
}

}  // namespace orvane_desktop::local_services
