// Readers of the records that pages send as command arguments.

#include <gtest/gtest.h>

#include "src/companion/activity.hpp"
#include "src/browsers/native_browser.hpp"
#include "src/companion/notify.hpp"
#include "src/companion/quick_ask.hpp"
#include "src/device/routine_access.hpp"

namespace {

using namespace orvane_desktop;
using platform::json::Value;

template <class F>
std::string read(F reader, std::string_view text) {
  auto doc = platform::json::parse(text);
  EXPECT_TRUE(doc) << text;
  auto r = reader(platform::json::Node(*doc));
  return r ? platform::json::dump(*r) : "error: " + r.error();
}

TEST(PageRecords, Notice) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : std::initializer_list<Case>{
           {R"({"title":"t","body":"b","path":"/inbox","kind":"inbox","extra":[1]})",
            R"({"body":"b","kind":"inbox","path":"/inbox","title":"t"})"},
           {R"(["approval","t","b","/a","ap-1","Yes","No"])",
            R"({"approval_id":"ap-1","approve_label":"Yes","body":"b","kind":"approval","path":"/a","reject_label":"No","title":"t"})"},
           {R"({"kind":"approval","title":"t","body":"b","path":"/a"})", "error: missing field `approval_id`"},
           {R"({"title":"t"})", "error: missing field `kind`"},
           {R"({"kind":"inbox","title":"t","body":"b","path":"/x","path":"/y"})",
            "error: duplicate field `path`"},
           {R"({"kind":"inbox","title":1,"body":"b","path":"/x"})",
            "error: invalid type: integer `1`, expected a string"},
           {R"([])", "error: missing field `kind`"},
       }) {
    EXPECT_EQ(read(notify::read_notice, c.in), c.out) << c.in;
  }
}

TEST(PageRecords, EntriesBoundsAndRoutineRequests) {
  EXPECT_EQ(read(activity::read_entries,
                 R"([{"id":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","title":"","path":"/c","x":1}])"),
            R"([{"id":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","path":"/c","question":false,"stop_conversation":null,"title":""}])")
      << "the id is kept as sent; the command checks it";
  EXPECT_EQ(read(activity::read_entries, R"([{"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","title":"t"}])"),
            "error: missing field `path`");
  EXPECT_EQ(read(activity::read_entries,
                 R"([{"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","title":"t","path":"/","question":"yes"}])"),
            "error: invalid type: string \"yes\", expected a boolean");

  EXPECT_EQ(read(native_browser::read_bounds, R"({"x":1,"y":2.5,"width":3,"height":4})"),
            R"({"height":4.0,"width":3.0,"x":1.0,"y":2.5})");
  EXPECT_EQ(read(native_browser::read_bounds, R"({"x":1,"y":2,"width":3})"), "error: missing field `height`");

  const char* request = R"({"name":"n","root":"/r","device_id":"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",
    "user_id":"3f2504e04f8941d39a0c0305e82c3301","routine_id":null,
    "operations":{"read":true,"write":false,"execute":false},
    "organization_id":"urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301"})";
  EXPECT_EQ(read(routine_access::read_request, request),
            R"({"device_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","name":"n","operations":{"execute":false,"read":true,"write":false},"organization_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","root":"/r","routine_id":null,"user_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"})");
  EXPECT_EQ(read(routine_access::read_request, R"({"name":"n","root":"/r","device_id":"x"})"),
            "error: invalid value: string \"x\", expected a UUID");
}

TEST(PageRecords, QuickAskLabels) {
  EXPECT_TRUE(quick_ask::is_panel_label("quick-ask"));
  EXPECT_TRUE(quick_ask::is_panel_label("quick-ask-3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
  EXPECT_FALSE(quick_ask::is_panel_label("quick-ask-3F2504E0-4F89-41D3-9A0C-0305E82C3301"));
  EXPECT_FALSE(quick_ask::is_panel_label("quick-ask-"));
  EXPECT_FALSE(quick_ask::is_panel_label("main"));
}

}  // namespace
