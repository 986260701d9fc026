// The call router: every row of the routing table, the authority of file and shell calls, the
// screen allowance, the call task's one result frame and the count of calls in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/async.hpp"
#include "platform/sync.hpp"
#include "src/device/calls.hpp"
#include "src/device/computer_access.hpp"
#include "src/device/routine_access.hpp"
#include "src/local_work/run.hpp"
#include "src/settings/settings.hpp"
#include "support/temp_home.hpp"

namespace {

namespace device = orvane_desktop::device;
namespace lw = orvane_desktop::local_work;
namespace screen = orvane_desktop::screen;
namespace settings = orvane_desktop::settings;
using nlohmann::json;

const json kInteractive = {{"kind", "interactive"}};

json routine_context(bool write) {
  return {{"kind", "routine"},
          {"grant_id", "00000000-0000-4000-8000-000000000001"},
          {"organization_id", "00000000-0000-4000-8000-000000000002"},
          {"routine_id", "00000000-0000-4000-8000-000000000003"},
          {"user_id", "00000000-0000-4000-8000-000000000004"},
          {"device_id", "00000000-0000-4000-8000-000000000005"},
          {"operations", {{"read", true}, {"write", write}, {"execute", false}}}};
}

struct Fixture : ::testing::Test {
  TempHome home;
  std::filesystem::path folder = home.root() / "work";
  std::filesystem::path reading = home.root() / "reading";
  int asked_screen = 0, held = 0, released = 0, acted = 0, captured = 0;
  bool allow_screen = false;
  std::shared_ptr<device::Tools> tools = std::make_shared<device::Tools>();

  Fixture() {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(reading);
    std::ofstream(folder / "note.txt") << "hello";
    std::ofstream(reading / "note.txt") << "read me";
    EXPECT_TRUE(settings::update(home.paths, [&](settings::Settings& s) {
      s.local_grants = {{folder.string(), lw::Mode::WorkspaceWrite}, {reading.string(), lw::Mode::ReadOnly}};
    }));
    tools->paths = home.paths;
    tools->computer = std::make_shared<orvane_desktop::computer_access::Access>();
    tools->routines = std::make_shared<orvane_desktop::routine_access::Access>();
    tools->screen.state = std::make_shared<screen::ScreenState>();
    tools->screen.ask = [this](const screen::Offer&) -> platform::async::Task<bool> {
      ++asked_screen;
      co_return allow_screen;
    };
    tools->screen.hold = [this](const screen::Offer&) -> platform::async::Task<void> {
      ++held;
      co_return;
    };
    tools->screen.capture = [this]() -> std::expected<json, lw::Refusal> {
      ++captured;
      return json{{"data", "png"}};
    };
    tools->screen.act = [this](const json& args) -> std::expected<json, lw::Refusal> {
      if (!args.contains("action")) return std::unexpected(lw::Refusal::make("denied", "This app does not know that action: null"));
      ++acted;
      return json::object();
    };
    tools->release_screen = [this] { ++released; };
  }

  device::CallOutcome call(const std::string& op, json args = json::object()) {
    return platform::async::block_on(device::run(tools, op, std::move(args), "call-1"));
  }
  json file_args(const std::filesystem::path& root, const char* mode, json extra = json::object()) {
    json args = {{"root", root.string()}, {"mode", mode}, {"work_context", kInteractive}};
    args.update(extra);
    return args;
  }
};

// ---- routing ----

struct Refused {
  std::string op;
  json args;
  std::string message;
  std::string code = "denied";
};

TEST_F(Fixture, OpsWithoutAHandlerOrAGrantAreRefusedWithTheirText) {
  const std::string root = folder.string();
  const Refused cases[] = {
      {"routine.check", json::object(),
       "The server must supply a current local-work context; update API and workers"},
      {"routine.check", {{"work_context", kInteractive}}, "A routine context is required"},
      {"routine.check", {{"work_context", routine_context(false)}, {"root", 5}}, "A routine folder is required"},
      {"routine.check", {{"work_context", routine_context(false)}, {"root", root}, {"mode", "workspace_write"}},
       "The routine's local-work limits changed; review its permission"},
      {"routine.check", {{"work_context", routine_context(false)}, {"root", root}, {"mode", "read_only"}, {"computer_grant", false}},
       "The routine's local-work limits changed; review its permission"},
      {"routine.check", {{"work_context", routine_context(false)}, {"root", root}, {"mode", "read_only"}, {"computer_grant", nullptr}},
       "Connect this app to a server first"},
      {"browser.open", json::object(), "This computer's app does not do browser.open yet. Update Mirevo."},
      {"agent.start", json::object(), "This computer's app does not do agent.start yet. Update Mirevo."},
      {"service.request", json::object(), "Name an approved local service."},
      {"service.describe", {{"service", "none"}}, "This local service has not been approved, or was removed."},
      {"local.files", json::object(), "This app does not do local.files."},
      {"local.skills", json::object(), "Name the skill sources to use."},
      {"local.skill.read", {{"sources", json::array()}, {"name", "x"}}, "No local skill is called x.", "not_found"},
      {"local.instructions", {{"sources", json::array()}, {"root", folder.string() + "/no"}},
       folder.string() + "/no is not a folder you allowed agents to work in."},
      {"fs.read", json::object(), "No root was named."},
      {"shell.run", {{"root", root}}, "No mode was named."},
      {"fs.read", {{"root", root}, {"mode", "everything"}}, "No mode was named."},
      {"fs.read", {{"root", root}, {"mode", "read_only"}},
       "The server must supply a current local-work context; update API and workers"},
      {"fs.read", {{"root", (home.root() / "elsewhere").string()}, {"mode", "read_only"}, {"work_context", kInteractive}},
       (home.root() / "elsewhere").string() + " is not a folder you allowed agents to work in."},
      {"fs.write", {{"root", root}, {"mode", "read_only"}, {"work_context", kInteractive}, {"computer_grant", nullptr}},
       "Missing computer_grant."},
      {"fs.read", {{"root", root}, {"mode", "workspace_write"}, {"work_context", routine_context(false)}},
       std::string(lw::kRoutineLimits)},
      {"fs.read", {{"root", root}, {"mode", "read_only"}, {"work_context", routine_context(false)}, {"computer_grant", "x"}},
       std::string(lw::kRoutineLimits)},
      {"fs.read", {{"root", root}, {"mode", "read_only"}, {"work_context", routine_context(false)}, {"path", "note.txt"}},
       "Connect this app to a server first"},
      {"system.info.more", json::object(), "This computer's app does not do system.info.more yet. Update Mirevo."},
      {"System.info", json::object(), "This computer's app does not do System.info yet. Update Mirevo."},
      {"shell.run2", json::object(), "This computer's app does not do shell.run2 yet. Update Mirevo."},
      {"routine.check ", json::object(), "This computer's app does not do routine.check  yet. Update Mirevo."},
      {"", json::object(), "This computer's app does not do  yet. Update Mirevo."},
  };
  for (const auto& c : cases) {
    auto outcome = call(c.op, c.args);
    ASSERT_FALSE(outcome) << c.op << " " << c.args.dump();
    EXPECT_EQ(outcome.error().message, c.message) << c.op << " " << c.args.dump();
    EXPECT_EQ(outcome.error().code, c.code) << c.op;
  }
  EXPECT_EQ(asked_screen, 0);
}

TEST_F(Fixture, AnswersSystemInfoAndServesGrantedFolders) {
  auto info = call("system.info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dump(), R"({"platform":"linux","version":"0.2.0"})");

  auto read = call("fs.read", file_args(folder, "read_only", {{"path", "note.txt"}}));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["data"], "aGVsbG8=");

  // A read-only grant serves reads, and refuses both a stronger mode and a write.
  auto stronger = call("fs.write", file_args(reading, "workspace_write", {{"path", "new.txt"}, {"data", "eA=="}}));
  ASSERT_FALSE(stronger);
  EXPECT_EQ(stronger.error().code, "denied");
  auto write = call("fs.write", file_args(reading, "read_only", {{"path", "new.txt"}, {"data", "eA=="}}));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, "read_only");
  EXPECT_FALSE(std::filesystem::exists(reading / "new.txt"));
  auto granted = call("fs.read", file_args(reading, "read_only", {{"path", "note.txt"}}));
  ASSERT_TRUE(granted) << granted.error().message;

  // A call without "args" is served with an empty object.
  auto bare = call("fs.read", nullptr);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "No root was named.");
}

TEST_F(Fixture, PluggedSubsystemsGetTheirOpsAndTheirFailuresAreDenied) {
  std::string seen;
  tools->browser = [&](std::string op, json) -> platform::async::Task<platform::Result<json>> {
    seen = op;
    co_return platform::fail("The browser is closed.");
  };
  auto browsed = call("browser.navigate");
  EXPECT_EQ(seen, "browser.navigate");
  ASSERT_FALSE(browsed);
  EXPECT_EQ(browsed.error().message, "The browser is closed.");
  EXPECT_EQ(browsed.error().code, "denied");

  std::string opened_by;
  tools->agent = [&](std::string, json, std::string call_id) -> platform::async::Task<device::CallOutcome> {
    opened_by = call_id;
    co_return json{{"session", "s"}};
  };
  EXPECT_TRUE(call("agent.start"));
  EXPECT_EQ(opened_by, "call-1");
}

// ---- the screen ----

TEST_F(Fixture, ScreenCallsAskOnceAnHourAndHoldTheOutline) {
  EXPECT_TRUE(call("screen.release"));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(asked_screen, 0) << "releasing never asks";

  auto refused = call("screen.capture");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The person did not allow you to use their screen.");
  EXPECT_EQ(asked_screen, 1);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(captured, 0);

  allow_screen = true;
  auto shot = call("screen.capture");
  ASSERT_TRUE(shot);
  EXPECT_EQ((*shot)["data"], "png");
  EXPECT_EQ(held, 1);
  EXPECT_TRUE(screen::allowed(*tools->screen.state));

  allow_screen = false;  // the allowance stands: no new question
  EXPECT_TRUE(call("screen.act", {{"action", {{"action", "move"}, {"x", 1}, {"y", 2}}}}));
  EXPECT_EQ(acted, 1);
  auto other = call("screen.zoom");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "This app does not do screen.zoom yet. Update Mirevo.");
  EXPECT_EQ(asked_screen, 2);
  EXPECT_EQ(held, 3) << "every allowed screen call holds the outline";
}

TEST(ScreenQuestion, AsksOnlyForWhatThisSessionGivesAndNamesAWayToStopThatExists) {
  struct Case {
    std::optional<std::string> no_input;
    screen::StopWay stop;
    std::string text;
  };
  const std::string frame = " Một khung viền sẽ hiện khi agent làm việc; ";
  const std::string item = "để dừng bất cứ lúc nào, chọn “Lấy lại quyền điều khiển màn hình” trong menu ";
  const Case cases[] = {
      {std::nullopt, screen::StopWay::key,
       "Agent của bạn muốn xem màn hình này và dùng chuột, bàn phím." + frame + "nhấn Ctrl+Alt+Escape để dừng bất cứ lúc nào."},
      {"no input here", screen::StopWay::tray,
       "Agent của bạn muốn xem màn hình này." + frame + item + "của biểu tượng Mirevo ở khay hệ thống."},
      {"no input here", screen::StopWay::companion, "Agent của bạn muốn xem màn hình này." + frame + item + "của Glimmet."},
      {std::nullopt, screen::StopWay::window,
       "Agent của bạn muốn xem màn hình này và dùng chuột, bàn phím." + frame +
           "để dừng bất cứ lúc nào, đóng cửa sổ Mirevo (Mirevo sẽ thoát)."},
  };
  for (const auto& c : cases) {
    screen::Offer offer;
    offer.no_input = c.no_input;
    offer.stop = c.stop;
    EXPECT_EQ(screen::ask_message(offer), c.text);
  }
  EXPECT_EQ(screen::ask_message(), cases[0].text) << "by default the stop key is named";
  EXPECT_EQ(screen::overlay_url(screen::StopWay::key), "orvane-app://localhost/screen-overlay.html");
  EXPECT_EQ(screen::overlay_url(screen::StopWay::tray), "orvane-app://localhost/screen-overlay.html?stop=tray");
}

TEST_F(Fixture, WhatTheSessionCannotDoIsRefusedBeforeAskingAndAFailedCallTakesTheOutlineDown) {
  int released_outline = 0;
  tools->screen.offer = [] {
    screen::Offer offer;
    offer.no_input = "this is a Wayland session, and mouse and keyboard input can be simulated only in an X11 session";
    return offer;
  };
  tools->screen.release = [&] { ++released_outline; };
  auto act = call("screen.act", {{"action", {{"action", "move"}, {"x", 1}, {"y", 2}}}});
  ASSERT_FALSE(act);
  EXPECT_EQ(act.error(), lw::Refusal::make("io", "This screen cannot be controlled: this is a Wayland session, and mouse "
                                                 "and keyboard input can be simulated only in an X11 session."));
  EXPECT_EQ(asked_screen, 0) << "nothing is asked for what cannot be given";
  EXPECT_EQ(held, 0);
  EXPECT_EQ(acted, 0);

  tools->screen.offer = [] {
    screen::Offer offer;
    offer.no_capture = "this desktop lets no application capture the screen";
    return offer;
  };
  auto shot = call("screen.capture");
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().message, "The screen could not be captured: this desktop lets no application capture the screen.");
  EXPECT_EQ(asked_screen, 0);

  // Allowed, held, then the capture fails: the outline goes with it; the allowance stays.
  tools->screen.offer = nullptr;
  allow_screen = true;
  tools->screen.capture = []() -> std::expected<json, lw::Refusal> {
    return std::unexpected(lw::Refusal::make("io", "The screen could not be captured: the person refused."));
  };
  ASSERT_FALSE(call("screen.capture"));
  EXPECT_EQ(held, 1);
  EXPECT_EQ(released_outline, 1);
  EXPECT_TRUE(screen::allowed(*tools->screen.state));
  // A bad action is the agent's own: the outline stays.
  tools->screen.act = [](const json&) -> std::expected<json, lw::Refusal> {
    return std::unexpected(lw::Refusal::make("denied", "\"ab\" is not a key this app knows."));
  };
  auto unknown = call("screen.act", {{"action", {{"action", "key"}, {"keys", "ctrl+ab"}}}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(released_outline, 1);
}

// ---- authority of file and shell calls ----

TEST_F(Fixture, WholeComputerConsentRunsUnpromptedAndResolvesFromTheRoot) {
  int asked = 0;
  lw::Authorities a;
  a.paths = home.paths;
  a.context = [](const json& args) { return orvane_desktop::routine_access::context(args); };
  a.computer_check = [](const json& args) -> platform::Status {
    if (args.value("computer_grant", "") != "g-1") return platform::fail("Whole-computer access was not granted or has been revoked.");
    return {};
  };
  a.ask = [&](std::string, std::string) -> platform::async::Task<bool> {
    ++asked;
    co_return true;
  };
  const json consent = {{"computer_grant", "g-1"}, {"conversation_id", "c"}};
  json args = file_args(home.root() / "anywhere", "full_access", consent);
  args["path"] = (reading / "note.txt").string();
  auto absolute = platform::async::block_on(lw::run(a, "fs.read", args));
  ASSERT_TRUE(absolute) << absolute.error().message;
  EXPECT_EQ((*absolute)["data"], "cmVhZCBtZQ==");

  json relative = file_args(folder, "full_access", consent);
  relative["path"] = "note.txt";
  auto joined = platform::async::block_on(lw::run(a, "fs.read", relative));
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ((*joined)["data"], "aGVsbG8=");

  json command = file_args(folder, "full_access", consent);
  command["command"] = "printf ran";
  auto ran = platform::async::block_on(lw::run(a, "shell.run", command));
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ((*ran)["stdout"], "ran");
  EXPECT_EQ(asked, 0) << "a whole-computer consent is asked for nothing more";

  // The same command under a full-access folder grant asks first.
  ASSERT_TRUE(settings::update(home.paths, [&](settings::Settings& s) {
    s.local_grants.push_back({(home.root() / "full").string(), lw::Mode::FullAccess});
  }));
  std::filesystem::create_directories(home.root() / "full");
  json granted = file_args(home.root() / "full", "full_access");
  granted["command"] = "printf asked";
  auto prompted = platform::async::block_on(lw::run(a, "shell.run", granted));
  ASSERT_TRUE(prompted) << prompted.error().message;
  EXPECT_EQ(asked, 1);

  json wrong = file_args(folder, "full_access", {{"computer_grant", "other"}, {"conversation_id", "c"}});
  wrong["path"] = "note.txt";
  auto refused = platform::async::block_on(lw::run(a, "fs.read", wrong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Whole-computer access was not granted or has been revoked.");
}

// Under a whole-computer consent the file tool works from the filesystem root; removing or
// writing a link acts on the link, as in a granted folder, never on the whole of what it names.
TEST_F(Fixture, UnderAConsentRemovalAndWritesActOnTheLinkItself) {
  namespace fs = std::filesystem;
  lw::Authorities a;
  a.paths = home.paths;
  a.context = [](const json& args) { return orvane_desktop::routine_access::context(args); };
  a.computer_check = [](const json&) -> platform::Status { return {}; };
  const json consent = {{"computer_grant", "g-1"}, {"conversation_id", "c"}};
  auto op = [&](const std::string& name, const std::string& path, json extra = json::object()) {
    json args = file_args(folder, "full_access", consent);
    args["path"] = path;
    args.update(extra);
    return platform::async::block_on(lw::run(a, name, args));
  };
  const fs::path kept = home.root() / "kept";
  fs::create_directories(kept / "sub");
  std::ofstream(kept / "a.txt") << "a";
  std::ofstream(kept / "sub" / "b.txt") << "b";
  fs::create_directory_symlink(kept, folder / "absolute");
  fs::create_directory_symlink("../kept", folder / "relative");

  // Named relative to the root, or by its absolute path: the link goes, the folder stays whole.
  for (const std::string& path : {std::string("absolute"), (folder / "relative").string()}) {
    auto removed = op("fs.remove", path);
    ASSERT_TRUE(removed) << path << ": " << removed.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / fs::path(path).filename()))) << path;
    EXPECT_TRUE(fs::exists(kept / "a.txt")) << path;
    EXPECT_TRUE(fs::exists(kept / "sub" / "b.txt")) << path;
  }
  // A link among the folders above the entry is still followed.
  fs::create_directory_symlink(kept, folder / "via");
  ASSERT_TRUE(op("fs.remove", "via/sub/b.txt"));
  EXPECT_FALSE(fs::exists(kept / "sub" / "b.txt"));
  EXPECT_TRUE(fs::is_symlink(folder / "via"));

  // A write through a link lands where a granted folder's would: its target, the link kept.
  fs::create_symlink("../kept/a.txt", folder / "to_a");
  auto written = op("fs.write", "to_a", {{"data", "d3JpdHRlbg=="}});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(fs::is_symlink(folder / "to_a"));
  std::ifstream target(kept / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "written");
  // Reads still follow a link at the end, absolute ones included.
  fs::create_symlink(kept / "a.txt", folder / "abs_a");
  auto read = op("fs.read", "abs_a");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["data"], "d3JpdHRlbg==");
  // So do writes: beneath the root a link to an absolute path stays inside.
  auto absolute = op("fs.write", "abs_a", {{"data", "eA=="}});
  ASSERT_TRUE(absolute) << absolute.error().message;
  EXPECT_TRUE(fs::is_symlink(folder / "abs_a"));
  std::ifstream again(kept / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "x");

  // A path that is not UTF-8 reaches the system as its own bytes: a write through a link to such
  // a folder lands in it, and no folder of another spelling is made beside it. Sentences show it.
  fs::create_directories(home.root() / "lat\xe9n");
  fs::create_directory_symlink("../lat\xe9n", folder / "to_latin");
  auto latin = op("fs.write", "to_latin/new.txt", {{"data", "eA=="}});
  ASSERT_TRUE(latin) << latin.error().message;
  EXPECT_TRUE(fs::exists(home.root() / "lat\xe9n/new.txt"));
  EXPECT_FALSE(fs::exists(home.root() / "lat\xef\xbf\xbdn"));
  auto missing = op("fs.read", (home.root() / "lat\xe9n/missing.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            lw::Refusal::make("not_found", "No such file: " + (home.root() / "lat\xef\xbf\xbdn/missing.txt").string()));
}

}  // namespace
