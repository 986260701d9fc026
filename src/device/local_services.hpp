#pragma once
// Local model and MCP services the user approved.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/paths.hpp"

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include <nlohmann/json_fwd.hpp>
#include "src/device/local_services_records.hpp"

namespace orvane_desktop::local_services {

// The record with its endpoint normalised, or the first rejection: saving and every proxied
// call go through it, so a hand-edited entry is refused at use.
platform::Result<Service> checked(const Service& service);

// The confirmation of a save, answered once (true: "Connect").
using Confirm = std::function<void(const std::string& title, const std::string& message,
                                   std::function<void(bool)> answer)>;

inline constexpr std::string_view kCancelled = "Connection cancelled.";

// Checked, confirmed by the person, then stored at the end (replacing the same id). `done` gets
// the saved list or the rejection. No lock is held while the question is open.
void save(const framework::Paths& paths, const Service& service, const Confirm& confirm,
          std::function<void(platform::Result<std::vector<Service>>)> done);
// Every entry with the id removed (none is no error); the saved list.
platform::Result<std::vector<Service>> remove(const framework::Paths& paths, const std::string& id);

// ---- the proxy of the device link's "service." ops ----

// "service.describe" (the checked record) and "service.request" (one request forwarded on the
// service's one route, within 120 s, bodies of at most 8 MiB); the sentence on refusal.
platform::async::Task<platform::Result<nlohmann::json>> run(framework::Paths paths, std::string op,
                                                            nlohmann::json args);
// The forwarding step of "service.request" for a checked record.
platform::async::Task<platform::Result<nlohmann::json>> request(Service service, nlohmann::json args);

}  // namespace orvane_desktop::local_services
