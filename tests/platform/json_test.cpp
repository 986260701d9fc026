#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace platform::json;

namespace {

struct SyntaxCase {
  const char* text;
  bool ok;
  const char* fault_start;  // start of the expected fault text
};

class Syntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(Syntax, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto r = parse(c.text);
  EXPECT_EQ(r.has_value(), c.ok) << c.text;
  if (!r) {
    EXPECT_EQ(r.error().rfind(c.fault_start, 0), 0u) << r.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Syntax,
    ::testing::Values(SyntaxCase{"{\"a\":1}\n", true, ""},
                      SyntaxCase{" \t\r\n[1, 2.5, -3, true, null, \"x\"] ", true, ""},
                      SyntaxCase{"{\"a\":1} x", false, "trailing characters at line 1 column 9"},
                      SyntaxCase{"{\"a\":1}{}", false, "trailing characters"},
                      SyntaxCase{"{\"a\":1}\x0b", false, "trailing characters"},
                      SyntaxCase{"", false, "EOF while parsing a value at line 1 column 1"},
                      SyntaxCase{"{\n  \"a\": tru\n}", false, "expected value at line 2 column 11"},
                      SyntaxCase{"[1,]", false, "trailing comma"},
                      SyntaxCase{"{'a':1}", false, "key must be a string"},
                      SyntaxCase{"01", false, "invalid number"},
                      SyntaxCase{"1e999", false, "number out of range"},
                      SyntaxCase{"\"a\x01\"", false, "control character"},
                      SyntaxCase{"\"\\ud800\"", false, "lone leading surrogate"},
                      SyntaxCase{"\"\xff\"", false, "invalid UTF-8"},
                      SyntaxCase{"\"\\q\"", false, "invalid escape"}));

TEST(Json, DepthLimitCountsTheOutermostValue) {
  Options o;
  o.max_depth = 3;
  EXPECT_TRUE(parse("[[[1]]]", o));
  auto deep = parse("[[[[1]]]]", o);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos);
  // The default refuses absurd nesting instead of exhausting the stack.
  std::string bomb(100000, '[');
  EXPECT_FALSE(parse(bomb));
}

TEST(Json, EscapesAndNumbersReadExactly) {
  auto r = parse_value(R"(["\u00e9\ud83d\ude00\n", 18446744073709551615, -9223372036854775808, 1.5, 184467440737095516160])");
  ASSERT_TRUE(r) << r.error();
  const Value& v = *r;
  EXPECT_EQ(v[0].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_TRUE(v[1].is_number_unsigned());
  EXPECT_EQ(v[1].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(v[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[4].is_number_float());
}

TEST(Json, RepeatedKeyKeepsLastInFreeFormAndRefusesRecords) {
  auto doc = parse(R"({"type":"call","args":{"a":1,"a":2},"id":"1"})");
  ASSERT_TRUE(doc);
  Node root(*doc);
  auto rec = root.record({"type", "id", "args"}, Unknown::skip, Positional::no);
  ASSERT_TRUE(rec) << rec.error();
  // The free-form map keeps the last value.
  EXPECT_EQ(rec->get("args")->value()["a"], 2);

  auto twice = parse(R"({"type":"call","type":"cancel"})");
  ASSERT_TRUE(twice);
  auto refused = Node(*twice).record({"type"}, Unknown::skip, Positional::no);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate field `type`");

  // A repeated key the record skips is still a fault when unknown keys are refused,
  // and ignored when they are skipped.
  auto extra = parse(R"({"a":1,"zz":1,"zz":2})");
  EXPECT_TRUE(Node(*extra).record({"a"}, Unknown::skip, Positional::no));
  EXPECT_FALSE(Node(*extra).record({"a", "zz"}, Unknown::skip, Positional::no));
}

TEST(Json, RecordFormsAndFaults) {
  auto doc = parse(R"([["x", "y"], ["x", "y", "z"], {"name":"x","other":1}])");
  ASSERT_TRUE(doc);
  Node root(*doc);
  auto items = root.array();
  ASSERT_TRUE(items);
  auto positional = (*items)[0].record({"id", "name"}, Unknown::skip, Positional::yes);
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional->require("name")->string(), "y");
  auto too_long = (*items)[1].record({"id", "name"}, Unknown::skip, Positional::yes);
  EXPECT_FALSE(too_long);
  auto not_positional = (*items)[0].record({"id", "name"}, Unknown::skip, Positional::no);
  ASSERT_FALSE(not_positional);
  EXPECT_EQ(not_positional.error(), "invalid type: sequence, expected a map");

  auto keyed = (*items)[2].record({"id", "name"}, Unknown::skip, Positional::no);
  ASSERT_TRUE(keyed);
  auto missing = keyed->require("id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `id`");
  auto strict = (*items)[2].record({"name"}, Unknown::refuse, Positional::no);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "unknown field `other`, expected `name`");
}

TEST(Json, UnitEnumTakesNameOrOneKeyObject) {
  const std::initializer_list<std::string_view> names = {"local", "server"};
  struct Case {
    const char* text;
    int index;  // -1: refused
  } cases[] = {{R"("server")", 1}, {R"({"local":null})", 0}, {R"("Local")", -1},
               {R"({"local":1})", -1}, {R"({"local":null,"server":null})", -1}, {"3", -1}};
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    auto r = Node(*doc).unit_enum(names);
    if (c.index < 0) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, static_cast<std::size_t>(c.index));
    }
  }
  auto bad = parse(R"("Local")");
  EXPECT_EQ(Node(*bad).unit_enum(names).error(), "unknown variant `Local`, expected one of `local`, `server`");
}

TEST(Json, FaultsNameLineAndColumnWhenAsked) {
  Options o;
  o.positions = true;
  auto doc = parse("{\n  \"onboarded\": null\n}", o);
  ASSERT_TRUE(doc);
  Node root(*doc);
  auto rec = root.record({"onboarded"}, Unknown::skip, Positional::no);
  ASSERT_TRUE(rec);
  auto b = rec->require("onboarded")->boolean();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "invalid type: null, expected a boolean at line 2 column 20");
}

TEST(Json, WritersKeepTheirOrders) {
  Value free = Value::object();
  free["b"] = 1;
  free["a"] = "\xC3\xA9";
  EXPECT_EQ(dump(free), "{\"a\":\"\xC3\xA9\",\"b\":1}");

  Ordered rec = Ordered::object();
  rec["z"] = nullptr;
  rec["list"] = Ordered::array();
  rec["size"] = 1.0;
  rec["nested"] = Ordered::object();
  rec["items"] = Ordered::array({1, "x"});
  EXPECT_EQ(dump_pretty(rec),
            "{\n  \"z\": null,\n  \"list\": [],\n  \"size\": 1.0,\n  \"nested\": {},\n"
            "  \"items\": [\n    1,\n    \"x\"\n  ]\n}");
}

}  // namespace

// Numbers below a double's range read as the nearest double, as JSON allows; above it they are
// refused (as nlohmann's own parser does).
TEST(Json, NumbersAtTheEdgesOfTheDoubleRange) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"5e-900", true, 0.0},
      {"-5e-900", true, -0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000001",
       true, 0.0},
      {"1e-99999999999999999999999", true, 0.0},
      {"4.9406564584124654e-324", true, 4.9406564584124654e-324},  // the least subnormal
      {"2.2250738585072014e-308", true, 2.2250738585072014e-308},
      {"1e999", false, 0},
      {"-1e999", false, 0},
      {"1000000000000000000000000000000e300", false, 0},
      {"0.00001e400", false, 0},  // 1e395
  };
  for (const auto& c : cases) {
    auto r = parse_value(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().rfind("number out of range", 0), 0u) << r.error();
      continue;
    }
    EXPECT_EQ(r->get<double>(), c.value) << c.text;
    EXPECT_EQ(std::signbit(r->get<double>()), std::signbit(c.value)) << c.text;
  }
  EXPECT_FALSE(parse_value("[1, 5e-900"));  // the reader still wants the rest of the text
  auto frame = parse_value(R"({"type":"call","id":"1","op":"x","args":{"t":5e-900}})");
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ((*frame)["args"]["t"].get<double>(), 0.0);
}
