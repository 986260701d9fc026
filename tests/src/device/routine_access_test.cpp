// Routine access without the credential store: fingerprints and their entry names, the approval
// request as the page sends it, the question shown, and a broken lock.

#include <gtest/gtest.h>

#include <stdexcept>

#include "src/device/routine_access.hpp"
#include "support/temp_home.hpp"

namespace {

namespace ra = orvane_desktop::routine_access;
using platform::json::Value;

TEST(RoutineStore, FingerprintsAndOneEntryPerConfigurationFolder) {
  EXPECT_EQ(ra::fingerprint("[]"), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(ra::fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string one = ra::authority_user("/home/a/.config/app.mirevo.desktop/routine-access.json");
  const std::string two = ra::authority_user("/home/b/.config/app.mirevo.desktop/routine-access.json");
  EXPECT_EQ(one, "routine-permissions:" + ra::fingerprint("/home/a/.config/app.mirevo.desktop/routine-access.json"));
  EXPECT_NE(one, two);
  // A path that is not UTF-8 is fingerprinted as text with U+FFFD in place of the bad byte.
  EXPECT_EQ(ra::authority_user("/tmp/\xff/routine-access.json"),
            "routine-permissions:" + ra::fingerprint("/tmp/\xEF\xBF\xBD/routine-access.json"));

  TempHome home;
  auto store = ra::store(home.paths);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->path(), home.config() / "routine-access.json");
}

std::string read(std::string_view text) {
  auto doc = platform::json::parse(text);
  EXPECT_TRUE(doc) << text;
  auto r = ra::read_request(platform::json::Node(*doc));
  return r ? platform::json::dump(*r) : "error: " + r.error();
}

TEST(RoutineRequest, ReadsTheRecordAndRefusesUnknownKeys) {
  const std::string org = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string user = "11111111-1111-4111-8111-111111111111";
  const std::string dev = "22222222-2222-4222-8222-222222222222";
  const std::string routine = "33333333-3333-4333-8333-333333333333";
  const std::string ops = R"({"read":true,"write":true,"execute":false})";
  const std::string normal = R"({"device_id":")" + dev + R"(","name":"Nightly","operations":{"execute":false,"read":true,"write":true},"organization_id":")" + org +
                             R"(","root":"/data","routine_id":")" + routine + R"(","user_id":")" + user + R"("})";
  const std::string shared = R"({"device_id":")" + dev + R"(","name":"Nightly","operations":{"execute":false,"read":true,"write":true},"organization_id":")" + org +
                             R"(","root":"/data","routine_id":null,"user_id":")" + user + R"("})";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"organization_id":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","routine_id":")" + routine + R"(","user_id":")" + user +
           R"(","device_id":")" + dev + R"(","name":"Nightly","root":"/data","operations":)" + ops + "}",
       normal},
      {R"([")" + org + R"(",")" + routine + R"(",")" + user + R"(",")" + dev + R"(","Nightly","/data",[true,true,false]])", normal},
      {R"({"organization_id":")" + org + R"(","user_id":")" + user + R"(","device_id":")" + dev +
           R"(","name":"Nightly","root":"/data","operations":)" + ops + "}",
       shared},
      {R"({"organization_id":")" + org + R"(","routine_id":null,"user_id":")" + user + R"(","device_id":")" + dev +
           R"(","name":"Nightly","root":"/data","operations":)" + ops + "}",
       shared},
      {R"({"organization_id":")" + org + R"(","user_id":")" + user + R"(","device_id":")" + dev +
           R"(","name":"Nightly","root":"/data","operations":)" + ops + R"(,"agent":"x"})",
       "error: unknown field `agent`, expected one of `organization_id`, `routine_id`, `user_id`, `device_id`, `name`, `root`, `operations`"},
      {R"({"organization_id":")" + org + R"(","user_id":")" + user + R"(","device_id":")" + dev +
           R"(","name":"Nightly","root":"/data","operations":{"read":true,"write":true,"execute":false,"admin":true}})",
       "error: unknown field `admin`, expected one of `read`, `write`, `execute`"},
      {R"({"name":"n","root":"/r","device_id":"x"})", "error: invalid value: string \"x\", expected a UUID"},
      {R"({"name":"n","root":"/r","device_id":")" + dev + R"("})", "error: missing field `organization_id`"},
      {R"({"organization_id":")" + org + R"(","user_id":")" + user + R"(","device_id":")" + dev +
           R"(","name":7,"root":"/data","operations":)" + ops + "}",
       "error: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.in), c.out) << c.in;
}

ra::Request request(bool single, ra::Operations ops) {
  ra::Request r;
  r.organization_id = *platform::codec::parse_uuid("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  if (single) r.routine_id = *platform::codec::parse_uuid("33333333-3333-4333-8333-333333333333");
  r.name = "Nightly <b>report</b>";
  r.root = "/data/reports";
  r.operations = ops;
  return r;
}

TEST(RoutineQuestion, SaysWhoMayDoWhatWhere) {
  EXPECT_EQ(ra::access_text({true, false, false}), "read only");
  EXPECT_EQ(ra::access_text({true, true, false}), "read and write");
  EXPECT_EQ(ra::access_text({true, true, true}), "read, write and sandboxed commands");

  auto single = ra::allow_question(request(true, {true, true, false}), "https://example.test:8443");
  EXPECT_EQ(single.title, "Allow this routine to work in this folder?");
  EXPECT_EQ(single.message,
            "Routine: Nightly <b>report</b>\n"
            "Routine ID: 33333333-3333-4333-8333-333333333333\n"
            "Organization ID: 3f2504e0-4f89-41d3-9a0c-0305e82c3301\n"
            "Server: https://example.test:8443\n"
            "Folder: /data/reports\n"
            "Allowed: read and write\n"
            "\n"
            "This routine may use these operations without this dialog while the app is open. Revoke this permission "
            "in Desktop settings to stop future operations.");

  auto shared = ra::allow_question(request(false, {true, false, false}), "https://example.test");
  EXPECT_EQ(shared.title, "Allow your routines to work in this folder?");
  EXPECT_EQ(shared.message,
            "Every routine you set up to act as you in this organization, now or later, may use this folder and the "
            "folders inside it.\n"
            "\n"
            "Organization ID: 3f2504e0-4f89-41d3-9a0c-0305e82c3301\n"
            "Server: https://example.test\n"
            "Folder: /data/reports\n"
            "Allowed: read only\n"
            "\n"
            "They run without this dialog while the app is open, also after you sign in again. Revoke this "
            "permission in Desktop settings to stop future operations.");
}

TEST(RoutineAccess, ABrokenLockRefusesEveryChange) {
  TempHome home;
  ra::Access access;
  try {
    auto guard = access.lock.lock();
    throw std::runtime_error("a holder failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ra::clear(access, home.paths).error(), "Routine permissions are unavailable");
  EXPECT_EQ(ra::revoke_folder(access, home.paths, "/data").error(), "Routine permissions are unavailable");
  EXPECT_EQ(ra::retain_shared(access, home.paths, std::nullopt).error(), "Routine permissions are unavailable");
  EXPECT_FALSE(std::filesystem::exists(home.config() / "routine-access.json"));
}

}  // namespace
