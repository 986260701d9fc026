#include "src/companion/shortcuts.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/accelerator.hpp"
#include "framework/app.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "src/shell/command_call.hpp"
#include "src/shell/console.hpp"
#include "src/companion/quick_ask.hpp"
#include "src/shell/shell_menu.hpp"

namespace orvane_desktop::shortcuts {

namespace {

using platform::Status;
using settings::Action;

// The framework hears the keys on the main loop; the actions run here, one after the other, so
// that loading the settings or waiting for a window never holds up the loop and a release never
// overtakes its press. Never freed: it lives as long as the process.
class Listener {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      std::thread([this] { serve(); }).detach();
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A throwing action must not take the listener, and every later shortcut, with it.
      try {
        job();
      } catch (const std::exception& e) {
        platform::log::line("shortcut", e.what());
      } catch (...) {
        platform::log::plain("shortcut: an action failed.");
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

void on_listener(std::function<void()> job) {
  static Listener* listener = new Listener;
  listener->post(std::move(job));
}

void forget(Bindings& bindings, Action action) {
  std::lock_guard lock(bindings.mutex);
  bindings.registered.erase(action);
  bindings.failures.erase(action);
}

void failed(Bindings& bindings, Action action, const std::string& accelerator, std::string sentence, bool taken) {
  std::lock_guard lock(bindings.mutex);
  bindings.failures[action] = Failure{accelerator, std::move(sentence), taken};
}

Status reflect(const Env& env) { return env.reflect_menu ? env.reflect_menu() : platform::ok(); }

Status missing(std::string_view what) { return platform::fail("No handler is set for the " + std::string(what) + " shortcut."); }

}  // namespace

std::string_view label(Action action) {
  switch (action) {
    case Action::OpenConsole: return "OpenConsole";
    case Action::ScreenshotChat: return "ScreenshotChat";
    case Action::QuickAsk: return "QuickAsk";
    case Action::Dictate: return "Dictate";
    case Action::VoiceCall: return "VoiceCall";
  }
  return "Shortcut";
}

platform::json::Ordered Binding::to_json() const {
  platform::json::Ordered out;
  out["action"] = std::string(settings::action_name(action));
  out["accelerator"] = accelerator ? platform::json::Ordered(*accelerator) : platform::json::Ordered();
  out["problem"] = problem ? platform::json::Ordered(*problem) : platform::json::Ordered();
  return out;
}

Service desktop_service() {
  Service s;
  s.parse = [](const std::string& accelerator) -> Status {
    auto parsed = framework::parse_accelerator(accelerator);
    if (!parsed) return platform::fail(parsed.error());
    return platform::ok();
  };
  // Key grabs belong to the main loop; set_shortcut asks from the blocking pool.
  s.grab = [](const std::string& accelerator, std::function<void(framework::KeyState)> handler,
              framework::ShortcutAnswer answered) {
    platform::main_thread::call([&] {
      framework::register_global_shortcut(accelerator, std::move(handler), std::move(answered));
    });
  };
  s.release = [](const std::string& accelerator) {
    return platform::main_thread::call([&] { return framework::unregister_global_shortcut(accelerator); });
  };
  s.reach = [] {
    switch (platform::main_thread::call([] { return framework::shortcut_reach(); })) {
      case framework::ShortcutReach::desktop: return Reach::desktop;
      case framework::ShortcutReach::own_windows: return Reach::own_windows;
      case framework::ShortcutReach::none: return Reach::none;
    }
    return Reach::desktop;
  };
  return s;
}

std::shared_ptr<Env> env_for(framework::App& app) {
  auto env = std::make_shared<Env>();
  env->paths = app.paths();
  env->bindings = app.state<Bindings>();
  if (!env->bindings) env->bindings = std::make_shared<Bindings>();
  env->service = desktop_service();
  framework::App* a = &app;
  env->actions.bring_console = [a] { return platform::main_thread::call([a] { return console::bring_console(*a); }); };
  env->actions.screenshot_to_chat = [a] {
    if (auto services = a->state<commands::Services>()) commands::screenshot_to_chat(*services);
  };
  env->actions.toggle_quick_ask = [a](const settings::Settings& s) {
    return quick_ask::toggle(*a, s.server_url, s.appearance.mode);
  };
  env->actions.dictate = [a](const settings::Settings& s, bool pressed) {
    return quick_ask::dictate(*a, s.server_url, s.appearance.mode, pressed);
  };
  // A failure known only once the console page ran its navigation script is written as the
  // others are.
  env->actions.start_in_chat = [a](std::string_view mode) {
    return platform::main_thread::call([a, mode = std::string(mode)]() -> Status {
      auto outcome = std::make_shared<std::optional<Status>>();
      auto waiting = std::make_shared<bool>(true);
      console::start_in_chat(*a, mode, [outcome, waiting](Status done) {
        if (*waiting) {
          *outcome = std::move(done);
        } else if (!done) {
          platform::log::line(label(Action::VoiceCall), done.error());
        }
      });
      *waiting = false;
      return *outcome ? **outcome : platform::ok();
    });
  };
  std::shared_ptr<Bindings> bindings = env->bindings;
  env->reflect_menu = [a, bindings]() -> Status {
    auto menu = a->state<shell_menu::ShellMenu>();
    if (!menu) return platform::ok();  // no tray menu was made: nothing shows accelerators
    auto s = settings::load_or_quarantine(a->paths()).settings;
    auto shown = views(s.shortcuts, *bindings);
    return platform::main_thread::call([&] { return menu->reflect_shortcuts(*a, shown); });
  };
  return env;
}

namespace {

// The environment of the application's shortcuts, made once and kept with its state.
std::shared_ptr<Env> app_env(framework::App& app) {
  auto env = app.state<Env>();
  if (!env) {
    env = env_for(app);
    app.manage(env);
  }
  return env;
}

}  // namespace

// ---- registering ----

namespace {

void learn_reach(const Env& env) {
  if (!env.service.reach) return;
  Reach reach = env.service.reach();
  std::lock_guard lock(env.bindings->mutex);
  env.bindings->reach = reach;
}

}  // namespace

void register_shortcut(const std::shared_ptr<Env>& env, Action action, const std::string& accelerator,
                       Answered answered) {
  learn_reach(*env);
  if (auto parsed = env->service.parse(accelerator); !parsed) {
    std::string sentence = accelerator + " is not a shortcut: " + parsed.error();
    failed(*env->bindings, action, accelerator, sentence, false);
    if (answered) answered(platform::fail(sentence));
    return;
  }
  auto handler = [held = env, action](framework::KeyState state) {
    auto run = [held, action, state] { perform(*held, action, state); };
    if (held->listen) {
      held->listen(std::move(run));
    } else {
      on_listener(std::move(run));
    }
  };
  {
    std::lock_guard lock(env->bindings->mutex);
    env->bindings->registered[action] = accelerator;
    env->bindings->failures.erase(action);
  }
  env->service.grab(accelerator, std::move(handler),
                    [env, action, accelerator, answered = std::move(answered)](Status grabbed) {
                      // Where the desktop's answer came later, it also tells where keys are heard.
                      learn_reach(*env);
                      if (grabbed) {
                        if (answered) answered(platform::ok());
                        return;
                      }
                      std::string sentence = "Cannot bind " + accelerator + ": " + grabbed.error();
                      {
                        std::lock_guard lock(env->bindings->mutex);
                        auto it = env->bindings->registered.find(action);
                        // A binding changed meanwhile is not this one.
                        if (it != env->bindings->registered.end() && it->second == accelerator) {
                          env->bindings->registered.erase(it);
                          env->bindings->failures[action] =
                              Failure{accelerator, sentence, framework::shortcut_taken(grabbed.error())};
                        }
                      }
                      if (answered) answered(platform::fail(sentence));
                    });
}

void register_shortcut(framework::App& app, Action action, const std::string& accelerator, Answered answered) {
  register_shortcut(app_env(app), action, accelerator, std::move(answered));
}

namespace {

// Registers and gives the outcome: off the main thread once the desktop has answered; on it, an
// answer still to come counts as ok.
Status register_now(const std::shared_ptr<Env>& env, Action action, const std::string& accelerator) {
  struct Box {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Status> outcome;
  };
  auto box = std::make_shared<Box>();
  register_shortcut(env, action, accelerator, [box](Status outcome) {
    std::lock_guard lock(box->mutex);
    box->outcome = std::move(outcome);
    box->ready.notify_all();
  });
  std::unique_lock lock(box->mutex);
  if (!box->outcome && !platform::main_thread::is_current())
    box->ready.wait(lock, [&] { return box->outcome.has_value(); });
  return box->outcome ? *box->outcome : platform::ok();
}

}  // namespace

void register_all(const std::shared_ptr<Env>& env, const settings::Shortcuts& shortcuts) {
  // Answers after this returns came from the desktop later: the menu is shown again for them.
  auto returned = std::make_shared<bool>(false);
  for (auto action : settings::kActions) {
    const auto& accelerator = shortcuts.get(action);
    if (!accelerator) continue;
    register_shortcut(env, action, *accelerator, [env, returned](Status done) {
      if (!done) platform::log::plain(done.error());
      if (*returned && !done) {
        if (auto shown = reflect(*env); !shown) platform::log::line("shortcut menu", shown.error());
      }
    });
  }
  *returned = true;
  if (auto shown = reflect(*env); !shown) platform::log::line("shortcut menu", shown.error());
}

void register_all(framework::App& app, const settings::Shortcuts& shortcuts) {
  register_all(app_env(app), shortcuts);
}

// ---- a fired shortcut ----

void perform(const Env& env, Action action, framework::KeyState state) {
  bool pressed = state == framework::KeyState::pressed;
  auto loaded = [&env] { return settings::load_or_quarantine(env.paths).settings; };
  Status done = platform::ok();
  if (action == Action::Dictate) {
    done = env.actions.dictate ? env.actions.dictate(loaded(), pressed) : missing("dictation");
  } else if (!pressed) {
    return;
  } else {
    switch (action) {
      case Action::OpenConsole:
        done = env.actions.bring_console ? env.actions.bring_console() : missing("console");
        break;
      case Action::ScreenshotChat:
        if (env.actions.screenshot_to_chat) env.actions.screenshot_to_chat();
        break;
      case Action::QuickAsk:
        done = env.actions.toggle_quick_ask ? env.actions.toggle_quick_ask(loaded()) : missing("quick-ask");
        break;
      case Action::VoiceCall:
        done = env.actions.start_in_chat ? env.actions.start_in_chat("call") : missing("voice-call");
        break;
      case Action::Dictate: break;
    }
  }
  if (!done) platform::log::line(label(action), done.error());
}

void perform(framework::App& app, Action action, framework::KeyState state) {
  perform(*app_env(app), action, state);
}

// ---- changing a binding ----

platform::Result<std::optional<std::string>> set_shortcut(const std::shared_ptr<Env>& env, Action action,
                                                          std::optional<std::string> accelerator) {
  std::optional<std::string> wanted;
  if (accelerator) {
    std::string text(platform::text::trim(*accelerator));
    if (!text.empty()) wanted = std::move(text);
  }

  auto old = settings::load_or_quarantine(env->paths).settings.shortcuts.get(action);
  if (old) {
    if (auto released = env->service.release(*old); !released)
      platform::log::plain("could not release " + *old + ": " + released.error());
    forget(*env->bindings, action);
  }

  if (wanted) {
    if (auto bound_now = register_now(env, action, *wanted); !bound_now) {
      if (old) {
        if (auto back = register_now(env, action, *old); !back)
          platform::log::plain("could not put " + *old + " back: " + back.error());
      }
      if (auto shown = reflect(*env); !shown) platform::log::line("shortcut menu", shown.error());
      return std::unexpected(bound_now.error());
    }
  }

  auto saved = settings::update(env->paths, [&](settings::Settings& s) { s.shortcuts.get(action) = wanted; });
  if (!saved) return std::unexpected(saved.error());

  ORVANE_CHECK(reflect(*env));
  return wanted;
}

platform::Result<std::optional<std::string>> set_shortcut(framework::App& app, Action action,
                                                          std::optional<std::string> accelerator) {
  return set_shortcut(app_env(app), action, std::move(accelerator));
}

// ---- views ----

Binding view(const std::optional<std::string>& held, const std::optional<std::string>& registered, Action action,
             Reach reach, const Failure* failure) {
  Binding b;
  b.action = action;
  b.accelerator = held;
  if (!held) return b;
  if (registered == held) {
    if (reach == Reach::own_windows) b.problem = *held + std::string(kOwnWindowsOnly);
    return b;
  }
  if (reach == Reach::none) {
    b.problem = *held + std::string(kNotAvailable);
  } else if (failure && failure->accelerator == *held && !failure->taken) {
    b.problem = failure->sentence;
  } else {
    b.problem = *held + " could not be bound - another application holds it. Pick another combination.";
  }
  return b;
}

std::optional<std::string> bound(Bindings& bindings, Action action) {
  std::lock_guard lock(bindings.mutex);
  auto it = bindings.registered.find(action);
  if (it == bindings.registered.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> bound(framework::App& app, Action action) {
  auto bindings = app.state<Bindings>();
  return bindings ? bound(*bindings, action) : std::nullopt;
}

platform::json::Ordered views(const settings::Shortcuts& shortcuts, Bindings& bindings) {
  auto out = platform::json::Ordered::array();
  for (auto action : settings::kActions) {
    std::optional<Failure> failure;
    Reach reach;
    {
      std::lock_guard lock(bindings.mutex);
      reach = bindings.reach;
      if (auto it = bindings.failures.find(action); it != bindings.failures.end()) failure = it->second;
    }
    out.push_back(view(shortcuts.get(action), bound(bindings, action), action, reach, failure ? &*failure : nullptr)
                      .to_json());
  }
  return out;
}

platform::json::Ordered views(framework::App& app, const settings::Shortcuts& shortcuts) {
  auto bindings = app.state<Bindings>();
  Bindings none;
  return views(shortcuts, bindings ? *bindings : none);
}

}  // namespace orvane_desktop::shortcuts
