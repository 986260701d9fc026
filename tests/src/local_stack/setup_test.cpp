// The set-up form's answers: how the owner record is read, the rules it must pass, and the JSON
// that reaches the server's bootstrap.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "src/local_stack/local_stack.hpp"
#include "support/temp_home.hpp"

namespace ls = orvane_desktop::local_stack;
namespace json = platform::json;

namespace {

ls::Owner good() {
  ls::Owner o;
  o.email = "owner@example.org";
  o.password = "correct horse";
  o.organization = "Acme";
  o.provider = "anthropic";
  return o;
}

// A stand-in for the server image's bootstrap: the module the program imports, whose `main`
// parses its arguments as a command-line parser does and prints what each option received.
constexpr const char* kStandIn = R"py(import argparse, json


class Bootstrap:
    def main(self, argv):
        parser = argparse.ArgumentParser()
        for name in ("--email", "--password", "--org", "--provider"):
            parser.add_argument(name, required=True)
        print(json.dumps(vars(parser.parse_args(argv))))


bootstrap = Bootstrap()
)py";

// What the bootstrap program hands the stand-in for this owner, or what it complained of.
std::string bootstrapped(const std::filesystem::path& modules, const ls::Owner& owner) {
  platform::process::Command python;
  python.program = "/usr/bin/python3";
  python.args = {"-c", std::string(ls::kBootstrapProgram)};
  python.set_env("PYTHONPATH", modules.string()).set_env("ORVANE_BOOTSTRAP_OWNER", ls::owner_json(owner));
  python.out = python.err = platform::process::Stdio::pipe;
  auto child = platform::process::Child::start(std::move(python), platform::process::Group::own);
  if (!child) return child.error();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  auto text = platform::async::block_on([](platform::process::Pipe& out, platform::process::Pipe& err)
                                            -> platform::async::Task<std::string> {
    auto said = co_await platform::process::read_head(out, 1 << 16);
    auto complained = co_await platform::process::read_head(err, 1 << 16);
    co_return said.bytes + complained.bytes;
  }(*out, *err));
  (void)platform::async::block_on(child->wait());
  return text;
}

platform::Result<ls::Owner> read(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return platform::fail(doc.error());
  return ls::read_owner_record(json::Node(*doc));
}

}  // namespace

TEST(Owner, TheRulesInFieldOrder) {
  const std::string email = "Enter an email address to sign in with.";
  const std::string password = "Choose a password of at least 8 characters.";
  const std::string organization = "Name your organization - up to 100 characters.";
  const std::string name = "Name this instance using 1\u201380 characters.";
  struct Case {
    const char* what;
    std::function<void(ls::Owner&)> change;
    std::string error;  // empty: valid
  } cases[] = {
      {"as given", [](ls::Owner&) {}, ""},
      {"email with white space around", [](ls::Owner& o) { o.email = "  owner@example.org\t"; }, ""},
      {"a dot right after the @", [](ls::Owner& o) { o.email = "a@.b"; }, ""},
      {"space inside the email", [](ls::Owner& o) { o.email = "own er@example.org"; }, email},
      {"email starting with @", [](ls::Owner& o) { o.email = "@example.org"; }, email},
      {"no dot after the @", [](ls::Owner& o) { o.email = "owner.name@example"; }, email},
      {"no @", [](ls::Owner& o) { o.email = "example.org"; }, email},
      {"a no-break space inside", [](ls::Owner& o) { o.email = "a\u00a0b@example.org"; }, email},
      {"password of 8", [](ls::Owner& o) { o.password = "12345678"; }, ""},
      {"password of 7", [](ls::Owner& o) { o.password = "1234567"; }, password},
      {"8 non-ASCII characters", [](ls::Owner& o) { o.password = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"; }, ""},
      {"spaces count in a password", [](ls::Owner& o) { o.password = "        "; }, ""},
      {"organization of 100", [](ls::Owner& o) { o.organization = std::string(100, 'o'); }, ""},
      {"organization of 100 and spaces", [](ls::Owner& o) { o.organization = " " + std::string(100, 'o') + " "; }, ""},
      {"organization of 101", [](ls::Owner& o) { o.organization = std::string(101, 'o'); }, organization},
      {"organization of spaces", [](ls::Owner& o) { o.organization = "   "; }, organization},
      {"every provider",
       [](ls::Owner& o) {
         for (const char* p : {"openai", "google", "openrouter"}) {
           o.provider = p;
           EXPECT_TRUE(ls::validate(o)) << p;
         }
       },
       ""},
      {"a provider in capitals", [](ls::Owner& o) { o.provider = "OpenAI"; }, "OpenAI is not a provider Mirevo can start on."},
      {"a provider with a space", [](ls::Owner& o) { o.provider = "openai "; },
       "openai  is not a provider Mirevo can start on."},
      {"an empty instance name", [](ls::Owner& o) { o.instance_name = ""; }, name},
      {"an instance name of 80", [](ls::Owner& o) { o.instance_name = std::string(80, 'n'); }, ""},
      {"an instance name of 81", [](ls::Owner& o) { o.instance_name = std::string(81, 'n'); }, name},
      {"a tab in the instance name", [](ls::Owner& o) { o.instance_name = "Home\tWork"; }, name},
      {"an instance name of spaces", [](ls::Owner& o) { o.instance_name = "  "; }, name},
      {"the first failing field wins",
       [](ls::Owner& o) {
         o.password = "short";
         o.provider = "none";
       },
       password},
      {"the id is not checked here", [](ls::Owner& o) { o.instance_id = "not an id"; }, ""},
  };
  for (const auto& c : cases) {
    ls::Owner owner = good();
    c.change(owner);
    auto r = ls::validate(owner);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.what;
  }
}

TEST(Owner, ReadAsAnObjectOrAnArray) {
  auto full = read(R"({"email":"e@x.io","password":"p","organization":"o","provider":"google","api_key":null,
                       "instance_name":"Home","instance_id":"","extra":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->instance_name, "Home");
  EXPECT_EQ(full->instance_id, "");
  EXPECT_FALSE(full->api_key);

  auto listed = read(R"(["e@x.io","p","o","google",null])");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->provider, "google");
  EXPECT_FALSE(listed->instance_name);

  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {R"({"password":"p","organization":"o","provider":"google"})", "missing field `email`"},
      {R"({"email":"e","organization":"o","provider":"google"})", "missing field `password`"},
      {R"({"email":"e","password":"p","provider":"google"})", "missing field `organization`"},
      {R"({"email":"e","password":"p","organization":"o"})", "missing field `provider`"},
      {R"({"email":"e","email":"f","password":"p","organization":"o","provider":"google"})", "duplicate field `email`"},
      {R"({"email":7,"password":"p","organization":"o","provider":"google"})",
       "invalid type: integer `7`, expected a string"},
      {R"(["e","p","o","google"])", "invalid length 4, expected struct Owner with 7 elements"},
      {R"(["e","p","o","google",null,null,null,null])", "invalid length 8, expected at most 7 elements"},
      {R"("owner")", "invalid type: string \"owner\", expected a map or a sequence"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " -> " << r.error();
  }
}

TEST(Owner, TheBootstrapsJsonHasEveryKeyInOrder) {
  ls::Owner o = good();
  o.api_key = "sk-1";
  EXPECT_EQ(ls::owner_json(o),
            R"({"email":"owner@example.org","password":"correct horse","organization":"Acme","provider":"anthropic",)"
            R"("api_key":"sk-1","instance_name":null,"instance_id":null})");
}

TEST(Owner, EveryValueReachesTheBootstrapAsItsOptionsValue) {
  TempHome home;
  const auto modules = home.root() / "image";
  std::filesystem::create_directories(modules / "app" / "commands");
  std::ofstream(modules / "app" / "__init__.py") << "";
  std::ofstream(modules / "app" / "commands" / "__init__.py") << "";
  std::ofstream(modules / "app" / "commands" / "bootstrap.py") << kStandIn;
  struct Case {
    std::string email, password, organization;
  } cases[] = {
      {"owner@example.org", "correct horse", "Acme"},
      {"-x@example.org", "-hsecret1", "-Acme"},
      {"--org=x@example.org", "--org=Other", "--provider=openai"},
      {"a=b@example.org", "pass=word=", "= Acme ="},
      {"owner@example.org", "-- two  spaces --", "  -- Acme --  "},
      {"o'n\"er@example.org", "it's \"quoted\" \\ too", "\"Acme\" 'Ltd'"},
  };
  for (const auto& c : cases) {
    ls::Owner owner = good();
    owner.email = c.email;
    owner.password = c.password;
    owner.organization = c.organization;
    ASSERT_TRUE(ls::validate(owner)) << "the form passes: " << c.password;
    const std::string said = bootstrapped(modules, owner);
    auto parsed = json::parse_value(said);
    ASSERT_TRUE(parsed && parsed->is_object()) << said;
    EXPECT_EQ(*parsed, (json::Value{{"email", c.email},
                                    {"password", c.password},
                                    {"org", std::string(platform::text::trim(c.organization))},
                                    {"provider", "anthropic"}}))
        << said;
  }
}
