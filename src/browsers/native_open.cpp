// Opening an in-app tab: the conversation's existing tab for a new run, or a new hidden child
// webview of the console window after the person allowed the conversation.

#include <filesystem>
#include <system_error>

#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "platform/log.hpp"
#include "src/browsers/native_internal.hpp"

namespace orvane_desktop::native_browser {

namespace {

using platform::async::Task;
using platform::Result;

constexpr framework::Bounds kFirstBounds{0, 80, 1000, 650};

// Owns a new webview until its tab is registered; dropped while still owning it (a failure, a
// cancelled call), it closes the webview.
class UnpublishedView {
 public:
  UnpublishedView(framework::App& app, std::string id) : app_(&app), id_(std::move(id)) {}
  UnpublishedView(const UnpublishedView&) = delete;
  UnpublishedView& operator=(const UnpublishedView&) = delete;
  ~UnpublishedView() {
    if (!armed_) return;
    framework::App* a = app_;
    platform::main_thread::invoke([a, id = id_] {
      if (auto closed = close_tab_now(*a, id); !closed)
        platform::log::line("Could not close an unpublished native tab", closed.error());
    });
  }
  void release() { armed_ = false; }

 private:
  framework::App* app_;
  std::string id_;
  bool armed_ = true;
};

Result<Domains> read_domains(const Json& args) {
  auto it = args.find("allowed_domains");
  if (it == args.end() || it->is_null()) return Domains{};
  if (!it->is_array()) return platform::fail("Invalid browser domains.");
  std::vector<std::string> out;
  for (const auto& p : *it) {
    if (!p.is_string()) return platform::fail("Invalid browser domains.");
    out.push_back(p.get<std::string>());
  }
  return Domains{std::move(out)};
}

std::optional<std::string> text_of(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json answer(const std::string& id, const std::string& lease, bool reused) {
  return Json{{"id", id}, {"lease", lease}, {"native", true}, {"reused", reused}};
}

Result<platform::url::Url> start_address(const Json& args, const Domains& domains) {
  auto text = text_of(args, "start_url");
  if (!text) return platform::fail("Name the browser's initial address.");
  auto url = platform::url::parse(*text);
  if (!url) return platform::fail("Use a web address.");
  if (!allowed(*url, domains)) return platform::fail("This address is outside the agent's allowed domains.");
  return *url;
}

// The person's answer to the consent question; false when the answer is lost.
Task<bool> ask_person(NativeBrowsers& state) {
  auto channel = platform::async::oneshot<bool>();
  auto sender = std::make_shared<std::optional<platform::async::OneShotSender<bool>>>();
  sender->emplace(std::move(channel.first));
  auto mutex = std::make_shared<std::mutex>();
  std::function<void(bool)> answer = [sender, mutex](bool yes) {
    std::optional<platform::async::OneShotSender<bool>> taken;
    {
      std::lock_guard lock(*mutex);
      if (*sender) {
        taken.emplace(std::move(**sender));
        sender->reset();
      }
    }
    if (taken) taken->send(yes);
  };
  const std::string title(kConsentTitle), message(kConsentMessage);
  if (state.ask) {
    state.ask(title, message, answer);
  } else {
    platform::main_thread::invoke([title, message, answer] {
      // Granting: Cancel is the default, so Enter, Escape and closing refuse.
      framework::ask_to_grant({title, message, framework::MessageKind::warning}, "OK", "Cancel", answer);
    });
  }
  auto receiving = channel.second.receive();
  auto got = co_await std::move(receiving);
  co_return got.value_or(false);
}

// Until the first document has loaded, or shows the page script and is past loading.
Task<void> first_document(framework::Webview view, std::shared_ptr<std::atomic<bool>> loaded) {
  for (;;) {
    if (loaded->load()) co_return;
    auto probing = evaluated(view,
                             "JSON.stringify(location.href !== 'about:blank' && !!window.__orvaneNative && "
                             "document.readyState !== 'loading')",
                             World::own);
    auto probe = co_await std::move(probing);
    if (probe && *probe == Json(true)) co_return;
    auto pause = platform::async::sleep_for(std::chrono::milliseconds(50));
    co_await std::move(pause);
  }
}

struct Request {
  std::optional<std::string> scope;
  std::optional<std::string> consent_scope;
  Domains domains;
};

Task<Result<Json>> create(framework::App& app, const Json& args, std::uint64_t generation, const Request& request) {
  auto start = start_address(args, request.domains);
  if (!start) co_return platform::fail(start.error());
  auto simple = fresh_uuid(true);
  if (!simple) co_return platform::fail(simple.error());
  const std::string id = std::string(kTabPrefix) + *simple;

  framework::Capability input;
  input.identifier = capability_of(id);
  input.remote = {"https://*:*/*", "http://*:*/*"};
  input.webviews = {id};
  input.permissions = {"allow-native-browser-input"};
  auto acl = app.acl();
  if (!acl) co_return platform::fail("The application's permissions are not ready.");
  if (auto added = acl->add_capability(input); !added) co_return platform::fail(added.error());

  auto loaded = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<bool>>(false);

  auto cache = app.paths().cache_dir();
  if (!cache) {
    acl->remove_capability(input.identifier);
    co_return platform::fail(cache.error());
  }
  const auto data_dir = *cache / "native-browsers" / id;

  framework::WebviewOptions options;
  options.user_scripts.push_back({std::string(page_script()), false, std::string(kScriptWorld)});
  options.user_scripts.push_back({std::string(gate_script()), false, {}});
  options.private_data_dir = data_dir.string();

  std::optional<UnpublishedView> guard;
  framework::App* a = &app;
  auto making = platform::async::on_main([a, id, options, loaded, domains = request.domains,
                                          href = start->href()]() mutable -> platform::Status {
    auto window = a->window(kConsoleLabel);
    if (!window) return platform::fail("Open the console before opening its browser.");
    std::error_code ec;
    std::filesystem::create_directories(options.private_data_dir.value(), ec);
    ORVANE_TRY(auto view, window->add_child_webview(id, options, kFirstBounds));
    view.on_page_load([loaded](const std::string&, framework::LoadEvent event) {
      if (event == framework::LoadEvent::finished) loaded->store(true);
    });
    view.on_navigation([domains](const std::string& url) {
      auto parsed = platform::url::parse(url);
      return parsed && allowed(*parsed, domains);
    });
    view.on_new_window([](const std::string&) { return false; });
    ORVANE_CHECK(view.hide());
    return view.navigate(href);
  });
  auto made = co_await std::move(making);
  // From here on a webview may exist: the guard closes it unless the tab is registered.
  guard.emplace(app, id);
  if (!made) co_return platform::fail(made.error());

  auto view_found = page(app, id);
  auto view = co_await std::move(view_found);
  if (!view) co_return platform::fail(view.error());

  auto waiting = first_document(*view, loaded);
  const bool ready = co_await platform::async::with_timeout(std::chrono::seconds(5), std::move(waiting));
  if (!ready) co_return platform::fail("The native browser did not load its initial document.");

  auto lease = fresh_uuid(false);
  if (!lease) co_return platform::fail(lease.error());
  auto registry = state_of(app).registry.lock();
  if (!registry) co_return platform::fail(registry.error());
  Registry& r = **registry;
  bool scope_taken = request.scope && std::any_of(r.tabs.begin(), r.tabs.end(), [&](const auto& entry) {
                       return entry.second.scope == request.scope;
                     });
  if (r.generation != generation || r.tabs.size() >= kTabLimit || scope_taken)
    co_return platform::fail("The browser connection changed while opening its tab.");
  Tab tab;
  tab.scope = request.scope;
  tab.consent_scope = request.consent_scope;
  tab.allowed_domains = request.domains;
  tab.lease = *lease;
  tab.last_used = tab.lease_renewed = Clock::now();
  tab.held = held;
  r.tabs.emplace(id, std::move(tab));
  guard->release();
  co_return answer(id, *lease, false);
}

}  // namespace

Task<Result<Json>> open(framework::App& app, Json args) {
  Request request;
  if (auto scope = text_of(args, "scope")) {
    if (!is_scope(*scope)) co_return platform::fail("Invalid browser conversation scope.");
    request.scope = scope;
  }
  if (auto consent = text_of(args, "consent_scope")) {
    if (!request.scope || !is_scope(*consent)) co_return platform::fail("Invalid browser consent scope.");
    request.consent_scope = consent;
  } else {
    request.consent_scope = request.scope;
  }
  auto domains = read_domains(args);
  if (!domains) co_return platform::fail(domains.error());
  request.domains = std::move(*domains);

  NativeBrowsers& state = state_of(app);
  auto locking = state.locks->open.lock();
  auto open_lock = co_await std::move(locking);

  // The sweep looks webviews up, so it runs on the main thread.
  framework::App* a = &app;
  NativeBrowsers* s = &state;
  auto sweeping = platform::async::on_main([a, s]() -> Result<std::pair<std::uint64_t, std::vector<std::string>>> {
    auto registry = s->registry.lock();
    if (!registry) return platform::fail(registry.error());
    auto removed = (*registry)->sweep(Clock::now(), [a](const std::string& id) { return a->webview(id).has_value(); });
    return std::pair{(*registry)->generation, std::move(removed)};
  });
  auto swept = co_await std::move(sweeping);
  if (!swept) co_return platform::fail(swept.error());
  const std::uint64_t generation = swept->first;
  close_tabs(app, std::move(swept->second), "Could not close an idle native tab");

  {
    auto registry = state.registry.lock();
    if (!registry) co_return platform::fail(registry.error());
    Registry& r = **registry;
    if (r.generation != generation) co_return platform::fail("The browser connection changed.");
    if (request.scope) {
      for (auto& [id, tab] : r.tabs) {
        if (tab.scope != request.scope) continue;
        if (tab.allowed_domains != request.domains)
          co_return platform::fail("This conversation's browser policy changed. Close its tab before reopening it.");
        if (tab.lease)
          co_return platform::fail(
              "Another run is using this conversation's browser. Wait for it to finish; a stopped run's lease "
              "expires after two minutes.");
        auto lease = fresh_uuid(false);
        if (!lease) co_return platform::fail(lease.error());
        tab.lease = *lease;
        tab.last_used = tab.lease_renewed = Clock::now();
        co_return answer(id, *lease, true);
      }
    }
    if (r.tabs.size() >= kTabLimit)
      co_return platform::fail("Close an open browser tab before opening another (limit: 8).");
  }
  if (auto resume = args.find("resume"); resume != args.end() && *resume == Json(true))
    co_return platform::fail("No browser tab is open for this conversation.");
  if (auto start = start_address(args, request.domains); !start) co_return platform::fail(start.error());

  bool consented = false;
  {
    auto registry = state.registry.lock();
    if (!registry) co_return platform::fail(registry.error());
    consented = (*registry)->consented(request.consent_scope, request.domains);
  }
  if (!consented) {
    auto asking = ask_person(state);
    if (!co_await std::move(asking)) co_return platform::fail("Local browsing was cancelled.");
    auto registry = state.registry.lock();
    if (!registry) co_return platform::fail(registry.error());
    if (auto approved = (*registry)->approve(generation, request.consent_scope, request.domains); !approved)
      co_return platform::fail(approved.error());
  }
  auto creating = create(app, args, generation, request);
  co_return co_await std::move(creating);
}

}  // namespace orvane_desktop::native_browser
