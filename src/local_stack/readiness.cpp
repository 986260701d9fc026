// Whether a started local instance answers, whether its images keep its browser sessions apart
// from other local instances, and whether what answers at its ports is the person's.

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/async.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/listeners.hpp"
#include "shell_core/device.hpp"
#include "shell_core/server_address.hpp"
#include "src/local_stack/local_stack.hpp"

namespace orvane_desktop::local_stack {

namespace http = platform::http;
namespace async = platform::async;
using platform::fail;
using platform::Status;

namespace {

platform::Result<platform::url::Url> endpoints_address(const local_instances::Instance& instance) {
  auto base = instance.url();
  auto address = platform::url::parse("api/public/endpoints", &base);
  if (!address) return fail("Invalid URL: api/public/endpoints");
  return *address;
}

async::Task<void> probe_into(http::Request request, std::optional<platform::Result<http::Response>>& out) {
  out = co_await http::fetch(std::move(request));
}

bool success(const std::optional<platform::Result<http::Response>>& r) {
  return r && *r && (*r)->status >= 200 && (*r)->status <= 299;
}

// The legacy images keep no session namespace: their answer must at least be a workspace's
// discovery answer that names addresses on this computer only.
Status legacy_answer(const local_instances::Instance& instance, const platform::Result<http::Response>& answer) {
  const std::string refused = not_a_workspace(instance.url().href());
  if (!answer || answer->status < 200 || answer->status > 299) return fail(refused);
  auto endpoints = shell_core::device::EndpointsAnswer::read(answer->body);
  if (!endpoints) return fail(refused);
  for (const std::string& named : {endpoints->api_url, endpoints->ws_url}) {
    auto parsed = platform::url::parse(named);
    if (!parsed || !parsed->has_host() || !shell_core::is_loopback(parsed->hostname())) return fail(refused);
  }
  return {};
}

// The listeners that take a connection to 127.0.0.1:`port` are this account's or root's (the
// container engine's proxy, which publishes the ports); none at all cannot be told apart from a
// listener that went away.
Status verify_listener(std::uint16_t port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  auto cannot_tell = [&](const std::string& why) {
    return fail("Mirevo cannot tell which account listens at " + where + " (" + why +
                "), so it did not open your workspace. Start your workspace again, then retry.");
  };
  auto listening = platform::listeners::at_loopback(port);
  if (!listening) return cannot_tell(listening.error());
  if (listening->empty()) return cannot_tell("nothing listens there");
  if (auto other = platform::listeners::foreign(*listening, ::geteuid()))
    return fail("Another account on this computer (" + platform::listeners::account_name(other->uid) +
                ") listens at " + where +
                ", where your workspace should answer, so Mirevo did not open it. Stop what that account runs "
                "there, then start your workspace again.");
  return {};
}

}  // namespace

std::string not_a_workspace(std::string_view address) {
  return "What answers at " + std::string(address) +
         " is not a Mirevo workspace on this computer, so Mirevo did not connect to it.";
}

async::Task<bool> endpoints_ready(const platform::url::Url& health, const platform::url::Url& endpoints) {
  http::Request a, b;
  a.url = health;
  b.url = endpoints;
  a.timeout = b.timeout = std::chrono::seconds(3);
  std::optional<platform::Result<http::Response>> ra, rb;
  auto first = probe_into(std::move(a), ra);
  auto second = probe_into(std::move(b), rb);
  auto both = async::both(std::move(first), std::move(second));
  co_await std::move(both);
  co_return success(ra) && success(rb);
}

Status wait_for_instance(const local_instances::Instance& instance, std::chrono::seconds limit,
                         std::chrono::milliseconds pause) {
  auto health = platform::url::parse("http://127.0.0.1:" + std::to_string(instance.api_port) + "/api/v1/health/ready");
  if (!health) return fail("Invalid URL: /api/v1/health/ready");
  ORVANE_TRY(auto endpoints, endpoints_address(instance));
  const auto begun = std::chrono::steady_clock::now();
  while (true) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun);
    if (elapsed >= limit) return fail("Mirevo is not ready yet. Choose Retry to continue; your workspace and its keys are kept.");
    auto attempt = endpoints_ready(*health, endpoints);
    if (async::block_on(std::move(attempt))) return {};
    std::this_thread::sleep_for(pause);
  }
}

Status verify_instance_sessions(const local_instances::Instance& instance) {
  ORVANE_TRY(auto endpoints, endpoints_address(instance));
  http::Request request;
  request.url = endpoints;
  request.timeout = std::chrono::seconds(10);
  request.max_body = 1024 * 1024;
  auto answer = http::fetch_blocking(std::move(request));
  if (instance.id == local_instances::kLegacyId) return legacy_answer(instance, answer);
  if (!answer) return fail("Cannot verify this local instance: " + answer.error());
  if (answer->status >= 400 && answer->status <= 599)
    return fail("Cannot verify this local instance: the frontend answered with status " + std::to_string(answer->status) + ".");
  constexpr std::string_view kUnreadable = "The local frontend did not provide instance session settings.";
  auto doc = platform::json::parse(answer->body);
  if (!doc) return fail(std::string(kUnreadable));
  platform::json::Node root(*doc);
  if (!root.value().is_object()) return fail(std::string(kUnreadable));
  auto record = root.record({"session_cookie_namespace"}, platform::json::Unknown::skip, platform::json::Positional::no);
  if (!record) return fail(std::string(kUnreadable));
  std::optional<std::string> space;
  if (auto value = record->get("session_cookie_namespace"); value && !value->is_null()) {
    auto text = value->string();
    if (!text) return fail(std::string(kUnreadable));
    space = *text;
  }
  if (space != instance.id)
    return fail(
        "These Mirevo images do not support isolated local instances yet. Update to images containing desktop "
        "multi-instance support, then retry setup.");
  return {};
}

Status verify_listeners(const local_instances::Instance& instance) {
  ORVANE_CHECK(verify_listener(instance.frontend_port));
  return verify_listener(instance.api_port);
}

Status prove_instance(const local_instances::Instance& instance) {
  ORVANE_CHECK(verify_listeners(instance));
  ORVANE_CHECK(verify_instance_sessions(instance));
  // The answer came from what listened then: it is still the person's.
  return verify_listeners(instance);
}

}  // namespace orvane_desktop::local_stack
