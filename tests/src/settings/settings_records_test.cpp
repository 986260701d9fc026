// The records kept inside the settings file, each read on its own.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/coding/agent_session_records.hpp"
#include "src/settings/appearance.hpp"
#include "src/companion/glimmet.hpp"
#include "src/device/local_services.hpp"
#include "src/local_work/local_work.hpp"
#include "src/settings/pinned.hpp"

namespace json = platform::json;
using namespace orvane_desktop;
using testing::HasSubstr;

namespace {

// Reads `text` with `reader` and writes the record back compactly, or gives the fault.
template <class F>
platform::Result<std::string> reread(F reader, std::string_view text) {
  auto doc = json::parse(text, {.positions = true});
  if (!doc) return platform::fail(doc.error());
  json::Node node(*doc);
  auto r = reader(node);
  if (!r) return platform::fail(r.error());
  return json::dump(to_json(*r));
}

struct Case {
  const char* name;
  std::function<platform::Result<std::string>(std::string_view)> read;
  const char* text;
  const char* expected;  // the record written compact, or a part of the fault
  bool ok;
};

auto grant = [](std::string_view t) { return reread(local_work::read_grant, t); };
auto service = [](std::string_view t) { return reread(local_services::read, t); };
auto remembered = [](std::string_view t) { return reread(agent_session::read_remembered, t); };
auto consent = [](std::string_view t) { return reread(agent_session::read_consent, t); };
auto pinned_agent = [](std::string_view t) { return reread(pinned::read, t); };
auto look = [](std::string_view t) { return reread(appearance::read, t); };
auto companion = [](std::string_view t) { return reread(glimmet::read, t); };
auto face = [](std::string_view t) { return reread(glimmet::read_character, t); };

constexpr const char* kDefaultCompanion =
    R"({"enabled":true,"character":{"kind":"cast","id":"tumblet"},"chatter":"normal","activity":true,"roams":true,"size":1.0,"position":null})";

class Records : public testing::TestWithParam<Case> {};

TEST_P(Records, Read) {
  const Case& c = GetParam();
  auto r = c.read(c.text);
  if (c.ok) {
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.name;
  } else {
    ASSERT_FALSE(r) << c.name << " read as " << *r;
    EXPECT_THAT(r.error(), HasSubstr(c.expected)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Records,
    testing::Values(
        // Folder grants.
        Case{"grant keyed", grant, R"({"mode": "full_access", "x": 1, "path": "/w"})",
             R"({"path":"/w","mode":"full_access"})", true},
        Case{"grant positional", grant, R"(["/w", "read_only"])", R"({"path":"/w","mode":"read_only"})", true},
        Case{"grant repeated", grant, R"({"path": "/w", "path": "/v", "mode": "read_only"})",
             "duplicate field `path`", false},
        Case{"grant missing mode", grant, R"({"path": "/w"})", "missing field `mode`", false},
        Case{"grant wrong type", grant, R"({"path": 3, "mode": "read_only"})",
             "invalid type: integer `3`, expected a string", false},
        Case{"grant unknown mode", grant, R"({"path": "/w", "mode": "Read_Only"})",
             "unknown variant `Read_Only`, expected one of `read_only`, `workspace_write`, `full_access`", false},
        // Local services.
        Case{"service keyed", service,
             R"({"id":"s","name":"N","kind":"mcp","endpoint":"http://127.0.0.1:1","model":null,"more":[]})",
             R"({"id":"s","name":"N","kind":"mcp","endpoint":"http://127.0.0.1:1","model":null})", true},
        Case{"service without model", service,
             R"({"id":"s","name":"N","kind":"model","endpoint":"http://127.0.0.1:1"})",
             R"({"id":"s","name":"N","kind":"model","endpoint":"http://127.0.0.1:1","model":null})", true},
        Case{"service positional", service, R"(["s","N","model","http://127.0.0.1:1","m"])",
             R"({"id":"s","name":"N","kind":"model","endpoint":"http://127.0.0.1:1","model":"m"})", true},
        Case{"service repeated", service,
             R"({"id":"s","id":"t","name":"N","kind":"model","endpoint":"e"})", "duplicate field `id`", false},
        Case{"service wrong kind", service, R"({"id":"s","name":"N","kind":"llm","endpoint":"e"})",
             "unknown variant `llm`", false},
        Case{"service wrong type", service, R"({"id":"s","name":"N","kind":"mcp","endpoint":"e","model":1})",
             "expected a string or null", false},
        // Remembered coding sessions.
        Case{"remembered keyed", remembered,
             R"({"session_id":"x","key":{"agent":"codex","scope":"s","root":"/w","connection":"c","z":0}})",
             R"({"key":{"scope":"s","root":"/w","connection":"c","agent":"codex"},"session_id":"x"})", true},
        Case{"remembered positional", remembered, R"([["s","/w","c","claude_code"],"x"])",
             R"({"key":{"scope":"s","root":"/w","connection":"c","agent":"claude_code"},"session_id":"x"})", true},
        Case{"remembered repeated", remembered,
             R"({"key":["s","/w","c","codex"],"session_id":"x","session_id":"x"})",
             "duplicate field `session_id`", false},
        Case{"remembered key missing agent", remembered, R"({"key":["s","/w","c"],"session_id":"x"})",
             "missing field `agent`", false},
        Case{"remembered wrong type", remembered, R"({"key":"s","session_id":"x"})",
             "expected a map or a sequence", false},
        // Coding consents.
        Case{"consent keyed", consent, R"({"adapter":"a@1","agent":"codex","connection":"c","root":"/w","n":null})",
             R"({"root":"/w","connection":"c","agent":"codex","adapter":"a@1"})", true},
        Case{"consent positional", consent, R"(["/w","c","codex","a@1"])",
             R"({"root":"/w","connection":"c","agent":"codex","adapter":"a@1"})", true},
        Case{"consent too long", consent, R"(["/w","c","codex","a@1","extra"])",
             "invalid length 5, expected at most 4 elements", false},
        Case{"consent repeated", consent, R"({"root":"/w","root":"/w","connection":"c","agent":"codex","adapter":"a"})",
             "duplicate field `root`", false},
        Case{"consent wrong agent", consent, R"({"root":"/w","connection":"c","agent":"cursor","adapter":"a"})",
             "unknown variant `cursor`, expected one of `claude_code`, `codex`", false},
        // Pinned agents.
        Case{"pinned keyed", pinned_agent, R"({"name":"N","id":"not checked","x":{}})",
             R"({"id":"not checked","name":"N"})", true},
        Case{"pinned positional", pinned_agent, R"(["i","N"])", R"({"id":"i","name":"N"})", true},
        Case{"pinned repeated", pinned_agent, R"({"id":"i","name":"N","name":"N"})", "duplicate field `name`", false},
        Case{"pinned missing name", pinned_agent, R"(["i"])", "missing field `name`", false},
        Case{"pinned wrong type", pinned_agent, R"({"id":"i","name":null})", "expected a string", false},
        // Appearance.
        Case{"appearance look only", look, R"({"look":"paper"})", R"({"look":"paper","mode":"system"})", true},
        Case{"appearance mode only", look, R"({"mode":"dark"})", R"({"look":"glass","mode":"dark"})", true},
        Case{"appearance empty", look, "{}", R"({"look":"glass","mode":"system"})", true},
        Case{"appearance unknown key", look, R"({"look":"midnight","tone":4,"mode":"light"})",
             R"({"look":"midnight","mode":"light"})", true},
        Case{"appearance one-key objects", look, R"({"look":{"graphite":null},"mode":{"light":null}})",
             R"({"look":"graphite","mode":"light"})", true},
        Case{"appearance positional", look, R"(["standard"])", R"({"look":"standard","mode":"system"})", true},
        Case{"appearance too long", look, R"(["standard","dark","x"])", "invalid length 3", false},
        Case{"appearance capital", look, R"({"look":"Paper"})", "unknown variant `Paper`", false},
        Case{"appearance repeated", look, R"({"look":"glass","look":"paper"})", "duplicate field `look`", false},
        Case{"appearance wrong type", look, R"({"mode":1})", "invalid type: integer `1`", false},
        // Companion settings.
        Case{"companion empty", companion, "{}", kDefaultCompanion, true},
        Case{"companion chatter only", companion, R"({"chatter":"quiet"})",
             R"({"enabled":true,"character":{"kind":"cast","id":"tumblet"},"chatter":"quiet","activity":true,"roams":true,"size":1.0,"position":null})", true},
        Case{"companion positional", companion, R"([false, ["custom","seed",null], "chatty", false])",
             R"({"enabled":false,"character":{"kind":"custom","seed":"seed","color_slot":null},"chatter":"chatty","activity":false,"roams":true,"size":1.0,"position":null})", true},
        Case{"companion size and position", companion, R"({"size":3,"position":[10,-2.5],"other":1})",
             R"({"enabled":true,"character":{"kind":"cast","id":"tumblet"},"chatter":"normal","activity":true,"roams":true,"size":3.0,"position":{"x":10.0,"y":-2.5}})", true},
        Case{"companion null position", companion, R"({"position":null})", kDefaultCompanion, true},
        Case{"companion position without y", companion, R"({"position":{"x":1}})", "missing field `y`", false},
        Case{"companion repeated", companion, R"({"roams":true,"roams":true})", "duplicate field `roams`", false},
        Case{"companion wrong chatter", companion, R"({"chatter":"loud"})",
             "unknown variant `loud`, expected one of `quiet`, `normal`, `chatty`", false},
        Case{"companion wrong type", companion, R"({"enabled":"yes"})", "expected a boolean", false},
        Case{"companion too long", companion, "[true,null,null,true,true,1,null,8]", "invalid length 8", false},
        // Faces.
        Case{"face kind after id", face, R"({"id":"dollop","kind":"cast"})", R"({"kind":"cast","id":"dollop"})", true},
        Case{"face unknown cast id kept", face, R"({"kind":"cast","id":"Tumblet"})", R"({"kind":"cast","id":"Tumblet"})", true},
        Case{"face agent without slot", face, R"({"kind":"agent","agent_id":"a","slug":"s","name":"N","seed":1,"seed":2})",
             R"({"kind":"agent","agent_id":"a","slug":"s","name":"N","color_slot":null})", true},
        Case{"face agent positional", face, R"(["agent","a","s","N",10])",
             R"({"kind":"agent","agent_id":"a","slug":"s","name":"N","color_slot":10})", true},
        Case{"face agent positional short", face, R"(["agent","a","s","N"])", "invalid length 4", false},
        Case{"face without kind", face, R"({"id":"tumblet"})", "missing field `kind`", false},
        Case{"face wrong kind", face, R"({"kind":"robot"})", "unknown variant `robot`, expected one of `cast`, `agent`, `custom`", false},
        Case{"face missing seed", face, R"({"kind":"custom"})", "missing field `seed`", false},
        Case{"face repeated", face, R"({"kind":"cast","id":"a","id":"b"})", "duplicate field `id`", false},
        Case{"face slot too big", face, R"({"kind":"custom","seed":"s","color_slot":256})", "expected a smaller integer", false},
        Case{"face slot negative", face, R"({"kind":"custom","seed":"s","color_slot":-1})", "expected an unsigned integer", false}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

}  // namespace

TEST(Cast, SixMembersInOrderAndTumbletFirst) {
  auto cast = glimmet::cast();
  ASSERT_EQ(cast.size(), 6u);
  const char* ids[] = {"tumblet", "dollop", "nibblet", "wispen", "leaflet", "gleamy"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(cast[i].id, ids[i]);
  EXPECT_EQ(cast[3].name, "Wispen");
  EXPECT_EQ(glimmet::Character::default_face(), glimmet::Character::cast_face("tumblet"));
  EXPECT_EQ(glimmet::cast().data(), cast.data());  // parsed once, the same list every time
}

TEST(ModeOrder, GrantsCompareByReach) {
  EXPECT_LT(local_work::Mode::ReadOnly, local_work::Mode::WorkspaceWrite);
  EXPECT_LT(local_work::Mode::WorkspaceWrite, local_work::Mode::FullAccess);
}
