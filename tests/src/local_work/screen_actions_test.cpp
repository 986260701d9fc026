#include "src/local_work/screen_actions.hpp"

#include <array>
#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>

#include "framework/window.hpp"
#include "src/local_work/screen.hpp"
#include "support/recording_input.hpp"

namespace screen = orvane_desktop::screen;
namespace ps = platform::screen;
using orvane_desktop::local_work::Refusal;

namespace {

platform::json::Value args(std::string_view text) { return *platform::json::parse_value(text); }

struct ReadCase {
  std::string_view args;
  screen::Action expected;
};

TEST(ScreenActionRead, ReadsEveryKindInObjectAndArrayForm) {
  const ReadCase cases[] = {
      {R"({"action":{"action":"click","x":10,"y":20}})", screen::Click{10, 20, screen::MouseButton::left, 1}},
      {R"({"action":{"action":"click","x":640,"y":400,"count":2}})", screen::Click{640, 400, screen::MouseButton::left, 2}},
      {R"({"action":{"y":2,"button":"right","action":"click","x":-1,"count":0}})",
       screen::Click{-1, 2, screen::MouseButton::right, 0}},
      {R"({"action":{"action":"click","x":1,"y":2,"button":{"middle":null}}})",
       screen::Click{1, 2, screen::MouseButton::middle, 1}},
      {R"({"action":["click",1,2]})", screen::Click{1, 2, screen::MouseButton::left, 1}},
      {R"({"action":["click",1,2,"right",3]})", screen::Click{1, 2, screen::MouseButton::right, 3}},
      {R"({"action":{"action":"move","x":5,"y":6}})", screen::Move{5, 6}},
      {R"({"action":["move",5,6]})", screen::Move{5, 6}},
      {R"({"action":{"action":"move","x":2147483647,"y":-2147483648}})", screen::Move{INT32_MAX, INT32_MIN}},
      {R"({"action":{"action":"drag","x":1,"y":2,"to_x":3,"to_y":4}})", screen::Drag{1, 2, 3, 4}},
      {R"({"action":["drag",1,2,3,4]})", screen::Drag{1, 2, 3, 4}},
      {R"({"action":{"action":"scroll","x":1,"y":2,"direction":"down"}})",
       screen::Scroll{1, 2, screen::ScrollDirection::down, 3}},
      {R"({"action":{"action":"scroll","x":1,"y":2,"direction":{"up":null},"amount":-2}})",
       screen::Scroll{1, 2, screen::ScrollDirection::up, -2}},
      {R"({"action":["scroll",1,2,"left"]})", screen::Scroll{1, 2, screen::ScrollDirection::left, 3}},
      {R"({"action":{"action":"type","text":"ctrl+c"}})", screen::Type{"ctrl+c"}},
      {R"({"action":["type","héllo"]})", screen::Type{"héllo"}},
      {R"({"action":{"action":"key","keys":"ctrl+c","modifiers":["shift"]}})", screen::KeyChord{"ctrl+c"}},
      {R"({"action":["key","alt+f4"]})", screen::KeyChord{"alt+f4"}},
  };
  for (const auto& c : cases) {
    auto read = screen::read_call_action(args(c.args));
    ASSERT_TRUE(read) << c.args << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.args;
  }
}

struct RefusalCase {
  std::string_view args;
  std::string_view problem;  // the reader's description, after the fixed opening
};

TEST(ScreenActionRead, RefusesWhatIsNotAnAction) {
  const RefusalCase cases[] = {
      {R"({})", "invalid type: null, expected internally tagged enum Action"},
      {R"({"other":1})", "invalid type: null, expected internally tagged enum Action"},
      {R"({"action":"click"})", "expected internally tagged enum Action"},
      {R"({"action":{"x":1,"y":2}})", "missing field `action`"},
      {R"({"action":[]})", "missing field `action`"},
      {R"({"action":{"action":"wave"}})",
       "unknown variant `wave`, expected one of `click`, `move`, `drag`, `scroll`, `type`, `key`"},
      {R"({"action":{"action":"Click","x":1,"y":2}})", "unknown variant `Click`"},
      {R"({"action":{"action":"click","x":1}})", "missing field `y`"},
      {R"({"action":["move",5]})", "missing field `y`"},
      {R"({"action":["move",5,6,7]})", "invalid length 4"},
      {R"({"action":{"action":"click","x":1,"y":2,"button":"Left"}})", "Left"},
      {R"({"action":{"action":"click","x":1,"y":2,"button":{"left":1}}})", "expected unit variant"},
      {R"({"action":{"action":"click","x":1.5,"y":2}})", "floating point"},
      {R"({"action":{"action":"click","x":"10","y":2}})", "expected an integer"},
      {R"({"action":{"action":"move","x":2147483648,"y":0}})", "expected i32"},
      {R"({"action":{"action":"move","x":-2147483649,"y":0}})", "expected i32"},
      {R"({"action":{"action":"click","x":1,"y":2,"count":-1}})", "expected an unsigned integer"},
      {R"({"action":{"action":"click","x":1,"y":2,"count":4294967296}})", "expected a smaller integer"},
      {R"({"action":{"action":"scroll","x":1,"y":2}})", "missing field `direction`"},
      {R"({"action":{"action":"scroll","x":1,"y":2,"direction":"sideways"}})", "sideways"},
      {R"({"action":{"action":"type"}})", "missing field `text`"},
      {R"({"action":{"action":"key","keys":7}})", "expected a string"},
  };
  const std::string opening = "This app does not know that action: ";
  for (const auto& c : cases) {
    auto read = screen::read_call_action(args(c.args));
    ASSERT_FALSE(read) << c.args;
    EXPECT_EQ(read.error().code, "denied") << c.args;
    const auto& m = read.error().message;
    EXPECT_EQ(m.substr(0, opening.size()), opening) << m;
    EXPECT_NE(m.find(c.problem), std::string::npos) << c.args << " -> " << m;
    EXPECT_NE(m.back(), '.') << m;
  }
}

struct ChordCase {
  std::string_view keys;
  std::vector<ps::Key> expected;
  std::string_view refusal;
};

TEST(ScreenChord, NamesKeysAndRefusesUnknownOnes) {
  using namespace ps::keys;
  auto ch = [](char32_t c) { return ps::Key::character(c); };
  const ChordCase cases[] = {
      {"Ctrl+Shift+T", {control, shift, ch(U't')}, ""},
      {"  alt + f4 ", {alt, function(4)}, ""},
      {"ctrl+", {control}, ""},
      {"ctrl++c", {control, ch(U'c')}, ""},
      {"LEFT", {left}, ""},
      {"F5", {function(5)}, ""},
      {"f01", {function(1)}, ""},
      {"f12", {function(12)}, ""},
      {"page_up+PageDown+esc+Escape", {page_up, page_down, escape, escape}, ""},
      {"del+delete+backspace+enter+return+space+tab", {del, del, backspace, enter, enter, space, tab}, ""},
      {"home+end+up+down+right", {home, end, up, down, right}, ""},
      {"cmd+command+win+super+meta+option+control", {meta, meta, meta, meta, meta, alt, control}, ""},
      {"é", {ch(U'é')}, ""},
      {"5", {ch(U'5')}, ""},
      {"f13", {}, "\"f13\" is not a key this app knows."},
      {"f0", {}, "\"f0\" is not a key this app knows."},
      {"ctrl+ab", {}, "\"ab\" is not a key this app knows."},
      {"page up", {}, "\"page up\" is not a key this app knows."},
      {"ctrl+plus", {}, "\"plus\" is not a key this app knows."},
      {"a\"b\\c", {}, "\"a\\\"b\\\\c\" is not a key this app knows."},
      {"+", {}, "\"+\" names no key."},
      {"", {}, "\"\" names no key."},
      {" + ", {}, "\" + \" names no key."},
      // Unicode white space around a piece is trimmed too.
      {"ctrl\u3000+\u00a0c", {control, ch(U'c')}, ""},
      {"\u3000", {}, "\"\u3000\" names no key."},
  };
  for (const auto& c : cases) {
    auto keys = screen::chord(c.keys);
    if (c.refusal.empty()) {
      ASSERT_TRUE(keys) << c.keys << ": " << keys.error();
      EXPECT_EQ(*keys, c.expected) << c.keys;
    } else {
      ASSERT_FALSE(keys) << c.keys;
      EXPECT_EQ(keys.error(), c.refusal);
    }
  }
  // A capital letter names its small letter's key.
  EXPECT_EQ(screen::named("T"), ps::Key::character(U't'));
}

struct PerformCase {
  screen::Action action;
  std::string fail_on;
  std::vector<std::string> log;
  std::optional<Refusal> refusal;
};

TEST(ScreenPerform, CarriesOutEachKindInOrder) {
  const std::string ctrl = std::to_string(ps::keys::control.keysym);
  const std::string shift = std::to_string(ps::keys::shift.keysym);
  const std::string t = std::to_string(ps::Key::character(U't').keysym);
  const Refusal broke = Refusal::make("io", "The action could not be carried out: simulated failure.");
  const PerformCase cases[] = {
      {screen::Click{10, 20, screen::MouseButton::left, 1}, "", {"move 10 20", "click left"}, {}},
      {screen::Click{10, 20, screen::MouseButton::left, 0}, "", {"move 10 20"}, {}},
      {screen::Click{1, 2, screen::MouseButton::right, 2}, "", {"move 1 2", "click right", "click right"}, {}},
      {screen::Click{1, 2, screen::MouseButton::middle, 2}, "move", {"move 1 2"}, broke},
      {screen::Move{5, 6}, "", {"move 5 6"}, {}},
      {screen::Drag{1, 2, 3, 4}, "", {"move 1 2", "press left", "move 3 4", "release left"}, {}},
      {screen::Scroll{1, 2, screen::ScrollDirection::down, 3}, "", {"move 1 2", "scroll vertical 3"}, {}},
      {screen::Scroll{1, 2, screen::ScrollDirection::up, -2}, "", {"move 1 2", "scroll vertical 2"}, {}},
      {screen::Scroll{1, 2, screen::ScrollDirection::up, 4}, "", {"move 1 2", "scroll vertical -4"}, {}},
      {screen::Scroll{1, 2, screen::ScrollDirection::left, 3}, "", {"move 1 2", "scroll horizontal -3"}, {}},
      {screen::Scroll{1, 2, screen::ScrollDirection::right, 1}, "", {"move 1 2", "scroll horizontal 1"}, {}},
      {screen::Scroll{1, 2, screen::ScrollDirection::down, 0}, "", {"move 1 2"}, {}},
      // The smallest amount cannot be negated in 32 bits; it is bounded instead.
      {screen::Scroll{1, 2, screen::ScrollDirection::up, INT32_MIN}, "", {"move 1 2", "scroll vertical 100"}, {}},
      {screen::Type{"ctrl+c é"}, "", {"text ctrl+c é"}, {}},
      {screen::KeyChord{"Ctrl+Shift+T"}, "",
       {"press key " + ctrl, "press key " + shift, "click key " + t, "release key " + shift, "release key " + ctrl}, {}},
      {screen::KeyChord{"t"}, "", {"click key " + t}, {}},
      {screen::KeyChord{"ctrl+ab"}, "", {}, Refusal::make("denied", "\"ab\" is not a key this app knows.")},
      {screen::KeyChord{""}, "", {}, Refusal::make("denied", "\"\" names no key.")},
      // The held keys are let go also when the last key fails.
      {screen::KeyChord{"ctrl+shift+t"}, "click key",
       {"press key " + ctrl, "press key " + shift, "click key " + t, "release key " + shift, "release key " + ctrl},
       broke},
      {screen::KeyChord{"ctrl+shift+t"}, "press key " + shift,
       {"press key " + ctrl, "press key " + shift, "release key " + ctrl}, broke},
  };
  for (const auto& c : cases) {
    orvane_test::RecordingInput input;
    input.fail_on = c.fail_on;
    auto done = screen::perform(input, c.action);
    EXPECT_EQ(input.log, c.log);
    if (c.refusal) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.refusal);
    } else {
      EXPECT_TRUE(done) << done.error().message;
    }
  }
}

TEST(ScreenPerform, VeryLargeCountsAreBounded) {
  orvane_test::RecordingInput input;
  ASSERT_TRUE(screen::perform(input, screen::Click{0, 0, screen::MouseButton::left, UINT32_MAX}));
  EXPECT_EQ(input.log.size(), 101u);
}

TEST(ScreenAct, WithoutAScreenEvenAnUnknownKeyIsAnsweredSo) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  auto done = screen::act_call(args(R"({"action":{"action":"key","keys":"ctrl+ab"}})"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "io");
  EXPECT_EQ(done.error().message.rfind("This screen cannot be controlled: ", 0), 0u) << done.error().message;
  EXPECT_EQ(done.error().message.back(), '.');
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}

TEST(ScreenMonitor, PicksThePrimaryElseTheFirst) {
  using M = ps::Monitor;
  EXPECT_EQ(screen::pick_monitor({}), std::nullopt);
  EXPECT_EQ(screen::pick_monitor({M{0, 0, 1, 1, false, std::nullopt}, M{1, 0, 1, 1, false, std::nullopt}}), 0u);
  EXPECT_EQ(screen::pick_monitor({M{0, 0, 1, 1, std::nullopt, std::nullopt}, M{1, 0, 1, 1, true, std::nullopt}}), 1u);
  EXPECT_EQ(screen::pick_monitor({M{0, 0, 1, 1, std::nullopt, std::nullopt}, M{1, 0, 1, 1, std::nullopt, std::nullopt}}), 0u);
}

// The agent's positions are the captured monitor's: a monitor at (1920, 0) moves every pointer
// position by its corner, and nothing else; the sum stays within 32 bits.
TEST(ScreenMonitor, PointerPositionsAreTakenOnTheMonitor) {
  struct Case {
    screen::Action action;
    std::int32_t x, y;
    screen::Action expected;
  } cases[] = {
      {screen::Click{10, 20, screen::MouseButton::right, 2}, 1920, 0, screen::Click{1930, 20, screen::MouseButton::right, 2}},
      {screen::Move{5, 6}, 0, 0, screen::Move{5, 6}},
      {screen::Move{5, 6}, -1280, 1080, screen::Move{-1275, 1086}},
      {screen::Drag{1, 2, 3, 4}, 1920, 100, screen::Drag{1921, 102, 1923, 104}},
      {screen::Scroll{7, 8, screen::ScrollDirection::left, 2}, 1920, 0, screen::Scroll{1927, 8, screen::ScrollDirection::left, 2}},
      {screen::Type{"hi"}, 1920, 0, screen::Type{"hi"}},
      {screen::KeyChord{"ctrl+c"}, 1920, 0, screen::KeyChord{"ctrl+c"}},
      {screen::Move{INT32_MAX - 1, INT32_MIN + 1}, 1920, -1920, screen::Move{INT32_MAX, INT32_MIN}},
  };
  for (const auto& c : cases) EXPECT_EQ(screen::on_monitor(c.action, c.x, c.y), c.expected) << c.action.index();
}

// The outline's place is the display's monitor that is the captured one: the same rectangle in
// physical pixels on X11 (where GDK_SCALE=2 halves the logical one), or in logical pixels on a
// Wayland display, which lays monitors out as the compositor does; where the display does not
// list it, the monitor's own place over the one scale of an X11 screen.
TEST(ScreenMonitor, TheOutlineStandsOnTheDisplaysSameMonitor) {
  auto monitor = [](std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
    ps::Monitor m;
    m.x = x, m.y = y, m.layout_width = w, m.layout_height = h;
    return m;
  };
  using F = framework::Monitor;
  struct Case {
    const char* name;
    ps::Monitor captured;
    std::vector<F> display;
    std::optional<std::array<int, 4>> place;
  } cases[] = {
      {"X11", monitor(1920, 0, 1920, 1080), {{0, 0, 1920, 1080, 1.0}, {1920, 0, 1920, 1080, 1.0}},
       std::array{1920, 0, 1920, 1080}},
      {"X11 at GDK_SCALE=2", monitor(3840, 0, 3840, 2160), {{0, 0, 3840, 2160, 2.0}, {3840, 0, 3840, 2160, 2.0}},
       std::array{1920, 0, 1920, 1080}},
      {"sway, the right output at scale 2", monitor(1920, 0, 1280, 720),
       {{0, 0, 1920, 1080, 1.0}, {3840, 0, 2560, 1440, 2.0}}, std::array{1920, 0, 1280, 720}},
      {"X11 listing only the monitor with an output", monitor(1920, 0, 1920, 1080), {{0, 0, 1920, 1080, 2.0}},
       std::array{960, 0, 960, 540}},
      {"no such monitor among monitors of two scales", monitor(5000, 0, 800, 600),
       {{0, 0, 1920, 1080, 1.0}, {1920, 0, 2560, 1440, 2.0}}, std::nullopt},
      {"no display monitor", monitor(0, 0, 800, 600), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto place = screen::outline_place(c.captured, c.display);
    ASSERT_EQ(place.has_value(), c.place.has_value()) << c.name;
    if (!place) continue;
    EXPECT_EQ((std::array{place->x, place->y, place->width, place->height}), *c.place) << c.name;
  }
}

TEST(ScreenAllowance, HoldsUntilItsDeadline) {
  screen::ScreenState state;
  EXPECT_FALSE(screen::allowed(state));
  auto now = std::chrono::steady_clock::now();
  screen::set_allowed(state, now + std::chrono::hours(1));
  EXPECT_TRUE(screen::allowed(state));
  screen::set_allowed(state, now);
  EXPECT_FALSE(screen::allowed(state));
  screen::set_allowed(state, now + std::chrono::hours(1));
  screen::stop(state);
  EXPECT_FALSE(screen::allowed(state));
  EXPECT_FALSE(state.allowed_until);
}

}  // namespace
