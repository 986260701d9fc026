#include <gtest/gtest.h>

#include <string>

#include "platform/codec.hpp"
#include "shell_core/routine_grants.hpp"

using namespace shell_core::routine_grants;
using platform::codec::base64url_encode;
using platform::codec::parse_uuid;

namespace {

const char* kUser = "11111111-1111-4111-8111-111111111111";
const char* kDevice = "22222222-2222-4222-8222-222222222222";
const char* kOtherDevice = "33333333-3333-4333-8333-333333333333";
const char* kOrg = "44444444-4444-4444-8444-444444444444";
const char* kRoutine = "55555555-5555-4555-8555-555555555555";
const char* kGrant = "66666666-6666-4666-8666-666666666666";
const char* kOrigin = "https://s.example";

Uuid uuid(const char* text) { return *parse_uuid(text); }

std::string token(const std::string& claims, const std::string& header = "eyJhbGciOiJIUzI1NiJ9",
                  const std::string& signature = "c2ln") {
  return header + "." + base64url_encode(claims) + "." + signature;
}

DeviceIdentity device(const char* device_id = kDevice) {
  return DeviceIdentity{kOrigin, uuid(kUser), uuid(device_id)};
}

Operations ops(bool r, bool w, bool x) { return Operations{r, w, x}; }

RoutineGrant grant(bool single, const char* root = "/data/a", Operations o = {true, true, false},
                   const char* device_id = kDevice) {
  RoutineGrant g;
  g.id = uuid(kGrant);
  g.identity = device(device_id);
  g.organization_id = uuid(kOrg);
  if (single) g.routine_id = uuid(kRoutine);
  g.name = "Nightly report";
  g.root = root;
  g.operations = o;
  return g;
}

RoutineScope scope(Operations o = {true, false, false}) {
  return RoutineScope{uuid(kGrant), uuid(kOrg), uuid(kRoutine), uuid(kUser), uuid(kDevice), o};
}

}  // namespace

TEST(DeviceIdentity, FromAccessTokenClaims) {
  std::string good = std::string(R"({"sub":")") + kUser + R"(","sid":")" + kDevice +
                     R"(","type":"access","exp":1})";
  auto id = DeviceIdentity::from_access_token(kOrigin, token(good));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, device());

  // An empty signature and an expired token still name the identity: only the claims are read.
  EXPECT_TRUE(DeviceIdentity::from_access_token(kOrigin, token(good, "h", "")));
  // UUIDs in any standard form.
  std::string upper = R"({"sub":"{11111111-1111-4111-8111-111111111111}","sid":"22222222222242228222222222222222","type":"access"})";
  ASSERT_TRUE(DeviceIdentity::from_access_token(kOrigin, token(upper)));
  EXPECT_EQ(*DeviceIdentity::from_access_token(kOrigin, token(upper)), device());
}

TEST(DeviceIdentity, TokensWithoutAnIdentity) {
  auto claims = [](std::string sub, std::string sid, std::string type_key, std::string type) {
    return R"({"sub":)" + sub + R"(,"sid":)" + sid + R"(,")" + type_key + R"(":)" + type + "}";
  };
  std::string user = std::string("\"") + kUser + "\"", dev = std::string("\"") + kDevice + "\"";
  std::string nil = "\"00000000-0000-0000-0000-000000000000\"";
  std::string good = claims(user, dev, "type", "\"access\"");
  // A payload whose URL-safe text holds "-" or "_" where the standard alphabet has "+" or "/".
  std::string odd = R"({"sub":")" + std::string(kUser) + R"(","sid":")" + kDevice +
                    R"(","type":"access","n":"???>>>"})";
  std::string odd_payload = base64url_encode(odd);
  std::string standard_alphabet = odd_payload;
  for (char& c : standard_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  ASSERT_NE(standard_alphabet, odd_payload);
  ASSERT_TRUE(DeviceIdentity::from_access_token(kOrigin, "h." + odd_payload + ".s"));

  const std::string cases[] = {
      token(claims(user, dev, "typ", "\"access\"")),
      token(claims(user, dev, "type", "\"refresh\"")),
      token(claims(user, dev, "type", "\"Access\"")),
      token(claims(user, dev, "type", "1")),
      token(claims(nil, dev, "type", "\"access\"")),
      token(claims(user, nil, "type", "\"access\"")),
      token(claims("7", dev, "type", "\"access\"")),
      token(claims("\"not-a-uuid\"", dev, "type", "\"access\"")),
      token(R"({"sid":")" + std::string(kDevice) + R"(","type":"access"})"),
      token(R"({"sub":")" + std::string(kUser) + R"(","type":"access"})"),
      token(good.substr(0, good.size() - 1) + R"(,"sub":")" + kUser + "\"}"),  // "sub" twice
      token(good + " x"),
      token("[1,2,3]"),
      token("null"),
      "h." + base64url_encode(good) + "=.s",  // padding
      "h." + base64url_encode(good) + "==.s",
      "h." + standard_alphabet + ".s",
      "h." + base64url_encode(good),                    // two parts
      "h." + base64url_encode(good) + ".s.x",           // four parts
      "." + base64url_encode(good) + ".s",              // empty header
      "h.." + base64url_encode(good),
      "",
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t);
    auto id = DeviceIdentity::from_access_token(kOrigin, t);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "The device session has no identity");
  }
}

TEST(StoredDeviceIdentity, BoundToTheCredentialFingerprint) {
  std::string claims = std::string(R"({"sub":")") + kUser + R"(","sid":")" + kDevice +
                       R"(","type":"access"})";
  auto stored = StoredDeviceIdentity::make(kOrigin, token(claims), "refresh-1");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->credential_fingerprint, platform::codec::sha256_hex("refresh-1"));
  EXPECT_EQ(stored->credential_fingerprint.size(), 64u);
  EXPECT_TRUE(stored->matches("refresh-1"));
  EXPECT_FALSE(stored->matches("refresh-2"));
  EXPECT_FALSE(stored->matches(""));

  std::string text = stored->dump();
  EXPECT_EQ(text, std::string(R"({"identity":{"origin":"https://s.example","user_id":")") + kUser +
                      R"(","device_id":")" + kDevice + R"("},"credential_fingerprint":")" +
                      stored->credential_fingerprint + "\"}");
  auto back = StoredDeviceIdentity::parse(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->identity, stored->identity);
  EXPECT_TRUE(back->matches("refresh-1"));

  // An upper-case fingerprint is another text.
  StoredDeviceIdentity upper = *stored;
  for (char& c : upper.credential_fingerprint) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(upper.matches("refresh-1"));

  auto no_identity = StoredDeviceIdentity::make(kOrigin, "a.b.c", "refresh-1");
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error(), "The device session has no identity");
}

TEST(Records, UnknownKeysAndRepeatedKeys) {
  std::string identity = std::string(R"({"origin":"o","user_id":")") + kUser +
                         R"(","device_id":")" + kDevice + "\"}";
  std::string fp = std::string(64, 'a');
  std::string ops_text = R"({"read":true,"write":false,"execute":false})";
  std::string scope_keys = std::string(R"("grant_id":")") + kGrant + R"(","organization_id":")" +
                           kOrg + R"(","routine_id":")" + kRoutine + R"(","user_id":")" + kUser +
                           R"(","device_id":")" + kDevice + R"(","operations":)" + ops_text;
  std::string grant_keys = std::string(R"("id":")") + kGrant + R"(","identity":)" + identity +
                           R"(,"organization_id":")" + kOrg + R"(","name":"n","root":"/r","operations":)" +
                           ops_text;

  // Records that skip keys they do not name.
  EXPECT_TRUE(StoredDeviceIdentity::parse(R"({"identity":)" + identity +
                                          R"(,"credential_fingerprint":")" + fp + R"(","extra":1})"));
  EXPECT_TRUE(WorkContext::parse(R"({"kind":"interactive","extra":1,"extra":2})"));
  // Records that refuse them.
  EXPECT_FALSE(DeviceIdentity::parse(identity.substr(0, identity.size() - 1) + R"(,"x":1})"));
  EXPECT_FALSE(Operations::parse(R"({"read":true,"write":false,"execute":false,"x":1})"));
  EXPECT_FALSE(RoutineScope::parse("{" + scope_keys + R"(,"x":1})"));
  EXPECT_FALSE(RoutineGrant::parse("{" + grant_keys + R"(,"x":1})"));
  EXPECT_FALSE(WorkContext::parse(R"({"kind":"routine",)" + scope_keys + R"(,"x":1})"));
  EXPECT_TRUE(WorkContext::parse(R"({"kind":"routine",)" + scope_keys + "}"));
  EXPECT_TRUE(RoutineScope::parse("{" + scope_keys + "}"));

  // Read from text, a repeated key refuses the record; read from a map it was already reduced.
  std::string twice = R"({"read":true,"read":true,"write":false,"execute":false})";
  EXPECT_FALSE(Operations::parse(twice));
  auto reduced = Operations::from_json(nlohmann::json::parse(twice));
  ASSERT_TRUE(reduced);
  EXPECT_EQ(*reduced, ops(true, false, false));
  EXPECT_FALSE(StoredDeviceIdentity::parse(R"({"identity":)" + identity + R"(,"credential_fingerprint":"a","credential_fingerprint":"b"})"));
  // A skipped key that repeats first does not hide a named key repeated later.
  EXPECT_TRUE(StoredDeviceIdentity::parse(R"({"x":1,"x":2,"identity":)" + identity + R"(,"credential_fingerprint":"a"})"));
  EXPECT_FALSE(StoredDeviceIdentity::parse(R"({"x":1,"x":2,"identity":)" + identity + R"(,"credential_fingerprint":"a","credential_fingerprint":"b"})"));

  // Missing keys and wrong types.
  EXPECT_FALSE(Operations::parse(R"({"read":true,"write":false})"));
  EXPECT_FALSE(Operations::parse(R"({"read":1,"write":false,"execute":false})"));
  EXPECT_FALSE(DeviceIdentity::parse(R"({"origin":"o","user_id":")" + std::string(kUser) + "\"}"));
  EXPECT_FALSE(DeviceIdentity::parse(R"({"origin":"o","user_id":")" + std::string(kUser) +
                                     R"(","device_id":"nope"})"));
  EXPECT_FALSE(RoutineGrant::parse("{" + grant_keys + R"(,"routine_id":7})"));
  // Operations may come as an array of three booleans.
  EXPECT_EQ(*Operations::parse("[true,true,false]"), ops(true, true, false));
  EXPECT_FALSE(Operations::parse("[true,true,false,true]"));
}

TEST(WorkContext, Forms) {
  std::string scope_json = scope(ops(true, true, false)).dump();
  std::string routine = R"({"kind":"routine",)" + scope_json.substr(1);
  auto ctx = WorkContext::parse(routine);
  ASSERT_TRUE(ctx) << ctx.error();
  ASSERT_NE(ctx->scope(), nullptr);
  EXPECT_EQ(*ctx->scope(), scope(ops(true, true, false)));
  EXPECT_EQ(ctx->dump(), routine);
  EXPECT_EQ(WorkContext::interactive().dump(), R"({"kind":"interactive"})");
  EXPECT_TRUE(WorkContext::parse(R"({"kind":"interactive"})")->is_interactive());

  const std::string refused[] = {
      R"({"kind":"Routine",)" + scope_json.substr(1),
      R"({"kind":"Interactive"})",
      R"({"kind":"other"})",
      R"({"kind":1})",
      R"({"kind":null})",
      R"({})",
      R"({"kind":"routine"})",
      "null",
      "\"interactive\"",
      "1",
      "true",
      R"(["interactive"])",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(WorkContext::parse(text));
    EXPECT_FALSE(WorkContext::from_json(nlohmann::json::parse(text)));
  }
  EXPECT_FALSE(WorkContext::parse(R"({"kind":"interactive","kind":"interactive"})"));
  // From a call's args, where a repeated key already kept its last value.
  auto from_map = WorkContext::from_json(nlohmann::json::parse(R"({"kind":"x","kind":"interactive"})"));
  ASSERT_TRUE(from_map);
  EXPECT_TRUE(from_map->is_interactive());
}

TEST(RoutineGrant, WritesKeysInOrderAndNormalisesUuids) {
  std::string text = std::string(R"({"operations":{"execute":false,"write":true,"read":true},"root":"/data/a","name":"n","organization_id":"{44444444-4444-4444-8444-444444444444}","identity":{"device_id":"22222222222242228222222222222222","user_id":"URN:UUID:11111111-1111-4111-8111-111111111111","origin":"https://s.example"},"id":"66666666-6666-4666-8666-666666666666"})");
  auto g = RoutineGrant::parse(text);
  ASSERT_TRUE(g) << g.error();
  EXPECT_TRUE(g->shared());
  EXPECT_EQ(g->dump(),
            std::string(R"({"id":"66666666-6666-4666-8666-666666666666","identity":{"origin":"https://s.example","user_id":"11111111-1111-4111-8111-111111111111","device_id":"22222222-2222-4222-8222-222222222222"},"organization_id":"44444444-4444-4444-8444-444444444444","routine_id":null,"name":"n","root":"/data/a","operations":{"read":true,"write":true,"execute":false}})"));
  // Upper-case hex is read and written in lower case; null routine_id is a shared grant.
  auto single = grant(true);
  single.routine_id = uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  std::string single_text = single.dump();
  std::string upper = single_text;
  auto pos = upper.find("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  ASSERT_NE(pos, std::string::npos);
  upper.replace(pos, 36, "AAAAAAAABBBB4CCC8DDDEEEEEEEEEEEE");
  auto back = RoutineGrant::parse(upper);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, single);
  RoutineGrant copy = single;
  EXPECT_EQ(copy, single);

  auto list = parse_grants("[" + single_text + "," + g->dump() + "]");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(dump_grants(*list), "[" + single_text + "," + g->dump() + "]");
  EXPECT_EQ(dump_grants({}), "[]");
  EXPECT_FALSE(parse_grants("[" + single_text + ",{}]"));
  EXPECT_FALSE(parse_grants("[" + single_text + "] x"));
  EXPECT_FALSE(parse_grants("{}"));
  EXPECT_EQ(platform::json::dump(to_json(std::optional<RoutineGrant>())), "null");
  EXPECT_EQ(platform::json::dump(to_json(std::optional<DeviceIdentity>())), "null");
}

TEST(Operations, Allows) {
  struct Case {
    const char* op;
    Operations ops;
    bool allowed;
  };
  const Case cases[] = {
      {"fs.read", ops(true, false, false), true},      {"fs.stat", ops(true, false, false), true},
      {"fs.list", ops(true, false, false), true},      {"fs.exists", ops(true, false, false), true},
      {"fs.realpath", ops(true, false, false), true},  {"fs.read", ops(false, true, true), false},
      {"fs.write", ops(true, true, false), true},      {"fs.mkdir", ops(true, true, false), true},
      {"fs.remove", ops(true, true, false), true},     {"fs.write", ops(true, false, true), false},
      {"shell.run", ops(true, true, true), true},      {"shell.run", ops(true, true, false), false},
      {"routine.check", ops(false, false, false), true},
      {"fs.Read", ops(true, true, true), false},       {"fs.copy", ops(true, true, true), false},
      {"", ops(true, true, true), false},              {"shell.run ", ops(true, true, true), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ops.allows(c.op), c.allowed) << c.op;
}

TEST(RoutineGrant, Authorize) {
  const std::string unusable = kUnusableOperations, no_consent = kNoConsent,
                    outside = kOutsideRoot, not_root = kNotLocalRoot;
  struct Case {
    const char* what;
    RoutineGrant grant;
    DeviceIdentity device;
    RoutineScope scope;
    const char* folder;
    const char* op;
    std::string error;  // empty: allowed
  };
  RoutineScope wrong_grant = scope();
  wrong_grant.grant_id = uuid(kOrg);
  RoutineScope wrong_org = scope();
  wrong_org.organization_id = uuid(kGrant);
  RoutineScope wrong_routine = scope();
  wrong_routine.routine_id = uuid(kOrg);
  RoutineScope other_device_scope = scope();
  other_device_scope.device_id = uuid(kOtherDevice);
  DeviceIdentity other_origin = device();
  other_origin.origin = "https://t.example";

  const Case cases[] = {
      {"unusable grant before anything else", grant(true, "/x", ops(true, false, true)), device(),
       wrong_grant, "/other", "fs.read", unusable},
      {"grant without read, even for routine.check", grant(false, "/data/a", ops(false, true, false)),
       device(), scope(), "/data/a", "routine.check", unusable},
      {"unusable scope", grant(true), device(), scope(ops(false, false, false)), "/data/a",
       "routine.check", unusable},
      {"single: exact root", grant(true), device(), scope(), "/data/a", "fs.read", ""},
      {"single: below root", grant(true), device(), scope(), "/data/a/sub", "fs.read", no_consent},
      {"single: trailing slash", grant(true), device(), scope(), "/data/a/", "fs.read", no_consent},
      {"single: another routine", grant(true), device(), wrong_routine, "/data/a", "fs.read", no_consent},
      {"single: earlier device session", grant(true, "/data/a", ops(true, true, false), kOtherDevice),
       device(), scope(), "/data/a", "fs.read", no_consent},
      {"shared: earlier device session", grant(false, "/data/a", ops(true, true, false), kOtherDevice),
       device(), scope(), "/data/a", "fs.read", ""},
      {"shared: another origin", grant(false), other_origin, scope(), "/data/a", "fs.read", no_consent},
      {"scope names another grant", grant(false), device(), wrong_grant, "/data/a", "fs.read", no_consent},
      {"scope names another organisation", grant(false), device(), wrong_org, "/data/a", "fs.read",
       no_consent},
      {"scope names another device", grant(false), device(), other_device_scope, "/data/a", "fs.read",
       no_consent},
      {"shared: root itself", grant(false), device(), scope(), "/data/a", "fs.read", ""},
      {"shared: below root", grant(false), device(), scope(), "/data/a/sub", "fs.read", ""},
      {"shared: dot component", grant(false), device(), scope(), "/data/a/./sub", "fs.read", ""},
      {"shared: trailing slash", grant(false), device(), scope(), "/data/a/", "fs.read", ""},
      {"shared: sibling with common prefix", grant(false), device(), scope(), "/data/ab", "fs.read",
       outside},
      {"shared: above root", grant(false), device(), scope(), "/data", "fs.read", outside},
      {"shared: parent traversal", grant(false), device(), scope(), "/data/a/../b", "fs.read", not_root},
      {"shared: relative folder", grant(false), device(), scope(), "data/a", "fs.read", not_root},
      {"shared: relative stored root", grant(false, "data/a"), device(), scope(), "/data/a", "fs.read",
       not_root},
      {"shared: relative root, op not allowed first", grant(false, "data/a"), device(), scope(),
       "/data/a", "fs.write", no_consent},
      {"scope asks execute beyond the grant", grant(false, "/data/a", ops(true, true, false)), device(),
       scope(ops(true, true, true)), "/data/a", "fs.read", no_consent},
      {"scope asks write beyond the grant", grant(false, "/data/a", ops(true, false, false)), device(),
       scope(ops(true, true, false)), "/data/a", "fs.read", no_consent},
      {"op outside the scope", grant(false), device(), scope(ops(true, false, false)), "/data/a",
       "fs.write", no_consent},
      {"unknown op", grant(false), device(), scope(), "/data/a", "fs.copy", no_consent},
      {"shell under execute", grant(false, "/data/a", ops(true, true, true)), device(),
       scope(ops(true, true, true)), "/data/a/x", "shell.run", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.grant.authorize(c.device, c.scope, c.folder, c.op);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.folder);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(LocalRoot, AbsoluteWithoutParentTraversal) {
  for (const char* ok : {"/", "/data", "/data/./a", "//data//a/", "/data/a..", "/data/..a"}) {
    auto r = local_root(ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(*r, ok);
  }
  for (const char* bad : {"", "data", "./data", "/data/..", "/../x", "/a/../b", "~/x"}) {
    auto r = local_root(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Routine folders must be absolute local paths without parent traversal");
  }
}

TEST(RoutineGrant, DropReplacedGrants) {
  RoutineGrant same = grant(true, "/old", ops(true, false, false), kOtherDevice);
  RoutineGrant shared = grant(false);
  RoutineGrant other_routine = grant(true);
  other_routine.routine_id = uuid(kOrg);
  RoutineGrant other_org = grant(true);
  other_org.organization_id = uuid(kGrant);
  RoutineGrant other_origin = grant(true);
  other_origin.identity.origin = "https://t.example";
  std::vector<RoutineGrant> list = {same, shared, other_routine, other_org, other_origin, same};

  auto kept = list;
  drop_replaced_grants(kept, grant(false));  // a new shared grant removes nothing
  EXPECT_EQ(kept, list);

  drop_replaced_grants(kept, grant(true, "/new"));
  EXPECT_EQ(kept, (std::vector<RoutineGrant>{shared, other_routine, other_org, other_origin}));
}
