#include <gtest/gtest.h>

#include <string>

#include "platform/json.hpp"
#include "shell_core/device.hpp"

using namespace shell_core::device;

namespace {

std::string nested(std::size_t levels) {
  // The frame's own object is level 1; the rest nests inside "args".
  std::string inner;
  for (std::size_t i = 2; i < levels; ++i) inner += "[";
  inner += "1";
  for (std::size_t i = 2; i < levels; ++i) inner += "]";
  return R"({"type":"call","id":"1","op":"x","args":{"a":)" + inner + "}}";
}

}  // namespace

TEST(ServerFrame, ReadsCallsAndCancels) {
  struct Case {
    const char* text;
    const char* id;
    const char* op;  // nullptr: a cancel
    const char* args;
  };
  const Case cases[] = {
      {R"({"type":"call","id":"7","op":"system.info"})", "7", "system.info", "{}"},
      {R"({"op":"fs.read","trace":1,"id":"a","args":{"path":"x"},"type":"call"})", "a", "fs.read",
       R"({"path":"x"})"},
      {R"({"type":"cancel","id":"7","reason":"x"})", "7", nullptr, nullptr},
      {"{\"type\":\"call\",\"id\":\"\",\"op\":\"\"}\n", "", "", "{}"},
      {" \t\r\n{\"type\":\"cancel\",\"id\":\"9\"} \t\r\n", "9", nullptr, nullptr},
      // Skipped keys may repeat; a key repeated inside "args" keeps its last value.
      {R"({"type":"call","x":1,"x":2,"id":"1","op":"o","args":{"b":1,"a":2,"b":3}})", "1", "o",
       R"({"a":2,"b":3})"},
      {R"({"type":"cancel","id":"1","op":1,"op":2})", "1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto frame = ServerFrame::read(c.text);
    ASSERT_TRUE(frame) << frame.error();
    if (c.op) {
      const auto* call = frame->call();
      ASSERT_NE(call, nullptr);
      EXPECT_EQ(call->id, c.id);
      EXPECT_EQ(call->op, c.op);
      EXPECT_EQ(platform::json::dump(call->args), c.args);
    } else {
      const auto* cancel = frame->cancel();
      ASSERT_NE(cancel, nullptr);
      EXPECT_EQ(cancel->id, c.id);
    }
  }
}

TEST(ServerFrame, RefusesMalformedFrames) {
  const char* cases[] = {
      // args of the wrong type
      R"({"type":"call","id":"7","op":"system.info","args":null})",
      R"({"type":"call","id":"7","op":"system.info","args":[]})",
      R"({"type":"call","id":"7","op":"system.info","args":"x"})",
      // wrong types and missing keys
      R"({"type":"call","id":7,"op":"system.info"})",
      R"({"type":"call","id":"7","op":null})",
      R"({"type":"call","op":"system.info"})",
      R"({"type":"call","id":"7"})",
      R"({"type":"cancel"})",
      R"({"type":"cancel","id":false})",
      // the tag
      R"({"type":"Call","id":"7","op":"x"})",
      R"({"type":"ping"})",
      R"({"type":"result","id":"7"})",
      R"({"id":"7","op":"x"})",
      R"({"type":1,"id":"7"})",
      R"({"type":null,"id":"7"})",
      R"({"type":"call","type":"call","id":"7","op":"x"})",
      R"({"type":"cancel","id":"7","type":"call","op":"x"})",
      // a named key given twice, also behind a skipped key that repeats first
      R"({"type":"call","id":"7","id":"8","op":"x"})",
      R"({"type":"call","id":"7","op":"x","op":"y"})",
      R"({"type":"call","id":"7","op":"x","args":{},"args":{}})",
      R"({"type":"call","t":1,"t":2,"id":"7","id":"8","op":"x"})",
      R"({"type":"cancel","id":"7","id":"8"})",
      // not one object
      R"(null)",
      R"("call")",
      R"(7)",
      R"(true)",
      R"([{"type":"cancel","id":"7"}])",
      R"({"type":"cancel","id":"7"}{"type":"cancel","id":"8"})",
      R"({"type":"cancel","id":"7"} x)",
      "{\"type\":\"cancel\",\"id\":\"7\"}\f",
      R"({"type":"cancel","id":"7")",
      "",
      // text that is not UTF-8
      "{\"type\":\"cancel\",\"id\":\"\xFF\"}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ServerFrame::read(text));
  }
}

TEST(ServerFrame, ErrorsNameTheFirstFault) {
  EXPECT_EQ(ServerFrame::read(R"({"type":"call"})").error(), "missing field `id`");
  EXPECT_EQ(ServerFrame::read(R"({"type":"call","id":"1"})").error(), "missing field `op`");
  EXPECT_EQ(ServerFrame::read(R"({"id":"1"})").error(), "missing field `type`");
  EXPECT_EQ(ServerFrame::read(R"({"type":"x","type":"call"})").error(), "duplicate field `type`");
}

TEST(ServerFrame, NestsAtMost127Levels) {
  EXPECT_TRUE(ServerFrame::read(nested(127)));
  EXPECT_FALSE(ServerFrame::read(nested(128)));
  EXPECT_FALSE(ServerFrame::read(nested(100000)));  // no stack exhaustion
}

TEST(AppFrame, WritesKeysInOrder) {
  Capabilities caps{{"read_only", "workspace_write", "full_access"}, true, true};
  EXPECT_EQ((AppFrame{AppFrame::Hello{"0.2.0", caps}}.write()),
            R"({"type":"hello","version":"0.2.0","capabilities":{"sandbox_modes":["read_only","workspace_write","full_access"],"screen":true,"routine_grants":true}})");
  EXPECT_EQ((AppFrame{AppFrame::Hello{"0.2.0", Capabilities{}}}.write()),
            R"({"type":"hello","version":"0.2.0","capabilities":{"sandbox_modes":[],"screen":false,"routine_grants":false}})");
  EXPECT_EQ(AppFrame{AppFrame::Ping{}}.write(), R"({"type":"ping"})");

  EXPECT_EQ((AppFrame::answer("9", Refusal{"No such file.", "not_found"}).write()),
            R"({"type":"result","id":"9","ok":false,"value":{},"error":"No such file.","kind":"not_found"})");
  EXPECT_EQ(AppFrame::answer("9", Value::parse(R"({"b":1,"a":2})")).write(),
            R"({"type":"result","id":"9","ok":true,"value":{"a":2,"b":1}})");
  std::expected<Value, Refusal> refused = std::unexpected(Refusal{"Too big.", "too_large"});
  EXPECT_EQ(AppFrame::answer("x", refused).write(),
            R"({"type":"result","id":"x","ok":false,"value":{},"error":"Too big.","kind":"too_large"})");
}

TEST(AppFrame, ResultFrameHasNoNullErrorOrKind) {
  auto frame = AppFrame::answer("1", Value::object());
  auto back = Value::parse(frame.write());
  EXPECT_FALSE(back.contains("error"));
  EXPECT_FALSE(back.contains("kind"));
  EXPECT_EQ(back["ok"], true);
}

// The fast writer must give exactly what the program's JSON dump gives for any value.
TEST(AppFrame, ValuesAreWrittenAsTheJsonDumpWritesThem) {
  std::string control;
  for (int c = 0; c < 0x20; ++c) control.push_back(static_cast<char>(c));
  const Value values[] = {
      Value::parse(R"({"z":[1,-2,3.5,1e300,-0.0,true,false,null],"a":{"":"","\u00e9":"\ud83d\ude00"}})"),
      Value{{"text", control + "\"\\/\x7F end"}},
      Value{{"big", UINT64_MAX}, {"small", INT64_MIN}, {"f", 0.1}, {"g", 100.0}},
      Value{{"bad utf8", std::string("a\xFF\xC3(b\xED\xA0\x80z")}},
      Value{{"replacement", "\xEF\xBF\xBD ok"}},
      Value{{"key\n\x01", 1}},
      Value::object(),
      Value::array(),
  };
  for (const auto& v : values) {
    std::string expected = R"({"type":"result","id":"i","ok":true,"value":)" + platform::json::dump(v) + "}";
    EXPECT_EQ(AppFrame::answer("i", v).write(), expected);
  }
  // Ids and messages are strings like any other.
  EXPECT_EQ((AppFrame::answer("a\"b", Refusal{"line\nbreak", "io"}).write()),
            R"({"type":"result","id":"a\"b","ok":false,"value":{},"error":"line\nbreak","kind":"io"})");
}

TEST(AppFrame, ResultRoundTripsThroughTheReaderOfItsValue) {
  std::string content(4096, 'x');
  content[100] = '\n';
  content[200] = '"';
  Value value{{"content", content}, {"size", 4096}};
  auto text = AppFrame::answer("id-1", value).write();
  auto back = platform::json::parse_value(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["value"], value);
}

TEST(Backoff, DoublesUpToSixtySeconds) {
  const std::pair<std::uint32_t, long> cases[] = {{0, 1},  {1, 2},  {2, 4},  {3, 8}, {4, 16},
                                                  {5, 32}, {6, 60}, {7, 60}, {31, 60},
                                                  {UINT32_MAX, 60}};
  for (auto [attempt, seconds] : cases) {
    EXPECT_EQ(backoff(attempt).count(), seconds) << attempt;
  }
}
