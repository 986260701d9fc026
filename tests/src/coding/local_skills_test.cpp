// Local skills (front matter, capped reading, discovery over real folders and links, the device
// ops and the console's listing) and instruction files (the global choice and the folder walk).

#include "src/coding/local_skills.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async.hpp"
#include "platform/files.hpp"
#include "src/local_work/grants.hpp"
#include "src/settings/settings.hpp"
#include "support/link_chain.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace ls = orvane_desktop::local_skills;
namespace lw = orvane_desktop::local_work;
namespace settings = orvane_desktop::settings;
using json = nlohmann::json;
using ls::Source;
using lw::Refusal;

namespace {

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void set_mtime(const fs::path& path, time_t seconds, long nanos = 0) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string skill_md(std::string_view name, std::string_view description = "") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nBody.\n";
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kMarker(ls::kCutMarker);

class Skills : public ::testing::Test {
 protected:
  fs::path root(Source source) const {
    return home.root() / std::string(ls::source_folder(source)) / "skills";
  }
  fs::path skill(Source source, const std::string& folder, std::string_view content) {
    write(root(source) / folder / "SKILL.md", content);
    return root(source) / folder;
  }
  void link(const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(target, at);
  }
  TempHome home;
};

struct Listed {
  std::string name;
  std::string source;
  std::string shadowed_by;  // "" for none
  bool operator==(const Listed&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << "{" << l.name << " " << l.source << " " << l.shadowed_by << "}";
}
std::vector<Listed> summary(const std::vector<ls::Found>& found) {
  std::vector<Listed> out;
  for (const auto& f : found) {
    out.push_back({f.name, std::string(ls::source_name(f.source)),
                   f.shadowed_by ? std::string(ls::source_name(*f.shadowed_by)) : ""});
  }
  return out;
}
std::vector<Listed> summary(const std::vector<ls::ListedSkill>& listed) {
  std::vector<Listed> out;
  for (const auto& l : listed) {
    out.push_back({l.name, std::string(ls::source_name(l.source)),
                   l.shadowed_by ? std::string(ls::source_name(*l.shadowed_by)) : ""});
  }
  return out;
}

json with_sources(std::vector<std::string> sources, json rest = json::object()) {
  rest["sources"] = sources;
  return rest;
}

}  // namespace

TEST(FrontMatter, Cases) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    Map want;
  } cases[] = {
      {"# Title\nname: x\n", {}},
      {"\n---\nname: x\n---\n", {}},
      {"  ---\t\nname: spaced\n---\n", {{"name", "spaced"}}},
      {"---\nname: open\ndescription: to the end", {{"name", "open"}, {"description", "to the end"}}},
      {"---\r\nname: crlf\r\n---\r\nname: after\r\n", {{"name", "crlf"}}},
      {"---\nname: \"'mixed\"'\n", {{"name", "mixed"}}},
      {"---\ndescription: >\n  first line\n  second line\nname: b\n", {{"description", "first line second line"}, {"name", "b"}}},
      {"---\ndescription: |-\n\tone\n", {{"description", "one"}}},
      {"---\nd: a\n   \n  b\n", {{"d", "a  b"}}},
      {"---\nurl: http://x:1/y\nurl: again\n", {{"url", "again"}}},
      {"---\na: 1\njunk line\n  more\n", {{"a", "1 more"}}},
      {"---\n  indented: x\n", {{"indented", "x"}}},
      {"---\n  orphan continuation\n", {}},
      {"---\nk: '>'\n", {{"k", ">"}}},
      {"---\nname: a\n  ---  \nname: b\n", {{"name", "a"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ls::front_matter(c.text), c.want) << c.text;
}

TEST(TextOf, CutsAtTheLimitAndReplacesInvalidBytes) {
  TempHome home;
  struct Case {
    std::string bytes;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello!", 5, "hello" + kMarker},
      {"a\xff b", 10, "a\xef\xbf\xbd b"},
      {"ab\xc3\xa9", 3, "ab\xef\xbf\xbd" + kMarker},
      {"", 4, ""},
  };
  for (const auto& c : cases) {
    const fs::path file = home.root() / "f";
    write(file, c.bytes);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ls::text_of(fd, c.limit).value(), c.want) << c.bytes;
    ::close(fd);
  }
  EXPECT_EQ(ls::text_of(-1, 4).error().code, EBADF);
}

// Vectors from an independent Python implementation, cross-checked against CPython's own
// SipHash-1-3 (hash() of bytes with PYTHONHASHSEED=0 uses the zero key).
TEST(SharedId, SipHash13Vectors) {
  struct Case {
    std::string bytes;
    std::uint64_t want;
  } zero_key[] = {
      {"", 0xd1fba762150c532cULL},
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"abcdefg", 0x6db12aae9070f506ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"/home/user/.agents/skills/review", 0x736513ca30eb7dfdULL},
  };
  for (const auto& c : zero_key) EXPECT_EQ(ls::siphash13(0, 0, c.bytes), c.want) << c.bytes;
  std::string count(64, '\0');
  for (int i = 0; i < 64; ++i) count[i] = static_cast<char>(i);
  EXPECT_EQ(ls::siphash13(0, 0, count), 0x75e05fd5bbc870c6ULL);
  // Key 00..0f (little-endian words), message 00..0e.
  EXPECT_EQ(ls::siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, count.substr(0, 15)), 0xd320d86d2a519956ULL);
  EXPECT_EQ(ls::shared_id("/home/user/.agents/skills/review"), "736513ca30eb7dfd");
  EXPECT_EQ(ls::shared_id(""), "d1fba762150c532c");
}

TEST(Sources, ReadsTheRequiredList) {
  const Refusal refused = Refusal::make("denied", std::string(ls::kNameSources));
  for (const json& args : {json::object(), json{{"sources", "agents"}}, json{{"sources", nullptr}},
                           json{{"sources", json::array({"agents", "cursor"})}},
                           json{{"sources", json::array({7})}}, json{{"sources", json::array({json{{"claude", 1}}})}},
                           json::array({"agents"})}) {
    EXPECT_EQ(ls::sources(args).error(), refused) << args;
  }
  EXPECT_TRUE(ls::sources(json{{"sources", json::array()}}).value().empty());
  json mixed = {{"sources", json::array({"codex", json{{"claude", nullptr}}, "codex"})}};
  EXPECT_EQ(ls::sources(mixed).value(), (std::vector<Source>{Source::codex, Source::claude, Source::codex}));
}

TEST_F(Skills, NamesDescriptionsAndWhatIsLeftOut) {
  const Source a = Source::agents;
  skill(a, "plain", "No front matter here.\n");
  skill(a, "q1", "---\nname: \"quoted-name\"\ndescription: '  spread\n  over   lines  \n---\n");
  skill(a, "sp", skill_md("has space"));
  skill(a, "dot", skill_md(".hidden"));
  skill(a, "long65", skill_md(std::string(65, 'a')));
  skill(a, "long64", skill_md(std::string(64, 'b')));
  skill(a, "empty", "---\nname:\ndescription: d\n---\n");
  skill(a, ".dotdir", "plain\n");
  skill(a, "desc301", skill_md("desc301", repeat("é", 301)));
  skill(a, "desc300", skill_md("desc300", repeat("é", 300)));
  skill(a, "block", "---\ndescription: >\n  first line\n  second line\n---\n");
  fs::create_directories(root(a) / "nomd");
  fs::create_directories(root(a) / "mddir" / "SKILL.md");
  write(root(a) / "file.txt", "not a folder");
  // A link is named by its own entry, not by its target.
  write(home.root() / "elsewhere" / "target-name" / "SKILL.md", "no front matter");
  link(home.root() / "elsewhere" / "target-name", root(a) / "alias");
  // A SKILL.md link leading out of its folder passes the regular-file test but not the confined open.
  write(home.root() / "outside.md", skill_md("escaped"));
  fs::create_directories(root(a) / "escape");
  fs::create_symlink(home.root() / "outside.md", root(a) / "escape" / "SKILL.md");

  std::map<std::string, ls::Found> by_name;
  std::vector<std::string> order;
  for (auto& f : ls::discover(home.root(), std::vector<Source>{a})) {
    order.push_back(f.name);
    by_name[f.name] = f;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"alias", "block", "desc300", "desc301", "empty",
                                             std::string(64, 'b'), "plain", "quoted-name"}));
  EXPECT_EQ(by_name["plain"].description, "");
  EXPECT_EQ(by_name["quoted-name"].description, "spread over lines");
  EXPECT_EQ(by_name["empty"].description, "d");
  EXPECT_EQ(by_name["block"].description, "first line second line");
  EXPECT_EQ(by_name["desc300"].description, repeat("é", 300));
  EXPECT_EQ(by_name["desc301"].description, repeat("é", 299) + "…");
  EXPECT_EQ(by_name["alias"].folder, fs::canonical(home.root() / "elsewhere" / "target-name"));
}

TEST_F(Skills, ShadowingAndFoldersReachedTwice) {
  skill(Source::agents, "review", skill_md("review", "agents one"));
  skill(Source::claude, "review", skill_md("review", "claude one"));
  skill(Source::claude, "a-x", skill_md("dup", "lower"));
  skill(Source::claude, "B-x", skill_md("dup", "upper"));
  write(home.root() / "shared" / "SKILL.md", skill_md("shared"));
  link(home.root() / "shared", root(Source::agents) / "s1");
  link(home.root() / "shared", root(Source::agents) / "s2");
  link(home.root() / "shared", root(Source::codex) / "s");

  // One discovery, in precedence order whatever the request's order.
  const std::vector<Source> all{Source::codex, Source::claude, Source::agents, Source::codex};
  EXPECT_EQ(summary(ls::discover(home.root(), all)),
            (std::vector<Listed>{{"review", "agents", ""},
                                 {"shared", "agents", ""},
                                 {"dup", "claude", ""},
                                 {"dup", "claude", "claude"},
                                 {"review", "claude", "agents"}}));
  auto listed = ls::list(with_sources({"claude", "agents", "codex"})).value();
  EXPECT_EQ(listed, json::parse(R"({"skills":[
      {"description":"agents one","name":"review","shadowed_by":null,"source":"agents"},
      {"description":"","name":"shared","shadowed_by":null,"source":"agents"},
      {"description":"upper","name":"dup","shadowed_by":null,"source":"claude"}]})"));
  EXPECT_EQ(ls::read(with_sources({"claude", "agents"}, {{"name", "review"}})).value(),
            json({{"text", skill_md("review", "agents one")}}));
  EXPECT_EQ(ls::read(with_sources({"claude"}, {{"name", "review"}})).value(),
            json({{"text", skill_md("review", "claude one")}}));

  // The console's listing: each source alone, in the request's order, shadowed ones included.
  auto console = ls::listed_skills(home.root(), all);
  EXPECT_EQ(summary(console), (std::vector<Listed>{{"shared", "codex", ""},
                                                   {"dup", "claude", ""},
                                                   {"dup", "claude", "claude"},
                                                   {"review", "claude", ""},
                                                   {"review", "agents", ""},
                                                   {"shared", "agents", ""},
                                                   {"shared", "codex", ""}}));
  const std::string shared = ls::shared_id(fs::canonical(home.root() / "shared"));
  EXPECT_EQ(console[0].shared_id, shared);
  EXPECT_EQ(console[5].shared_id, shared);
  EXPECT_EQ(console[6].shared_id, shared);
  EXPECT_NE(console[3].shared_id, console[4].shared_id);
  EXPECT_EQ(console[3].shared_id, ls::shared_id(fs::canonical(root(Source::claude) / "review")));
  EXPECT_EQ(platform::json::dump(console[2].to_json()),
            R"({"name":"dup","description":"lower","source":"claude","shadowed_by":"claude","shared_id":")" +
                console[2].shared_id + R"("})");
}

TEST_F(Skills, OneDiscoveryCollectsAtMost300) {
  for (int i = 0; i <= 300; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "s%03d", i);
    skill(Source::agents, name, "plain\n");
  }
  skill(Source::claude, "s000", "plain\n");
  auto found = ls::discover(home.root(), std::vector<Source>{Source::agents, Source::claude});
  ASSERT_EQ(found.size(), 300u);
  EXPECT_EQ(found.back().name, "s299");
  // The claude root alone is a discovery of its own.
  EXPECT_EQ(ls::listed_skills(home.root(), std::vector<Source>{Source::claude}).size(), 1u);
}

TEST_F(Skills, ReadingASkillAndItsFiles) {
  const std::string big = "---\nname: tools\n---\n" + std::string(65537 - 20, 'x');
  ASSERT_EQ(big.size(), 65537u);
  const fs::path folder = skill(Source::agents, "tools", big);
  write(folder / "notes.md", "  notes\n");
  write(folder / "sub" / "inner.txt", "inner");
  write(folder / "image.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  write(folder / "edge.txt", std::string(262144, 'e'));
  write(folder / "big.txt", std::string(262145, 'b'));
  write(home.root() / ".agents" / "skills" / "other" / "secret.txt", "secret");
  write(home.root() / "outside.txt", "outside");
  fs::create_symlink(home.root() / "outside.txt", folder / "escape");
  fs::create_symlink("loop", folder / "loop");

  auto read = [](json file) {
    json args = with_sources({"agents"}, {{"name", "tools"}});
    if (!file.is_null()) args["file"] = file;
    return ls::read(args);
  };
  EXPECT_EQ(read(nullptr).value()["text"], big.substr(0, 65536) + kMarker);
  EXPECT_EQ(read(7).value()["text"], big.substr(0, 65536) + kMarker);
  EXPECT_EQ(read("SKILL.md").value()["text"], big);
  EXPECT_EQ(read("notes.md").value(), json({{"text", "  notes\n"}}));
  EXPECT_EQ(read("./sub/../notes.md").value()["text"], "  notes\n");
  EXPECT_EQ(read((fs::canonical(folder) / "sub" / "inner.txt").string()).value()["text"], "inner");
  EXPECT_EQ(read("edge.txt").value()["text"].get<std::string>().size(), 262144u);

  const std::string outside(orvane_desktop::local_fs::kOutside);
  struct Case {
    std::string file;
    Refusal want;
  } refused[] = {
      {"../other/secret.txt", Refusal::make("denied", outside)},
      {(home.root() / "outside.txt").string(), Refusal::make("denied", outside)},
      {"sub", Refusal::make("not_found", "sub could not be read: " + std::string(orvane_desktop::local_fs::kRegularOnly))},
      {".", Refusal::make("not_found", ". could not be read: " + std::string(orvane_desktop::local_fs::kRegularOnly))},
      {"missing.txt", Refusal::make("not_found", "missing.txt could not be read: " + platform::files::os_error(ENOENT))},
      {"loop", Refusal::make("not_found", "loop could not be read: " + platform::files::os_error(ELOOP))},
      {"image.png", Refusal::make("denied", std::string(ls::kNotText))},
      {"big.txt", Refusal::make("denied", std::string(ls::kTooLarge))},
  };
  for (const auto& c : refused) EXPECT_EQ(read(c.file).error(), c.want) << c.file;
  EXPECT_EQ(read("escape").error().code, "not_found");

  EXPECT_EQ(ls::read(with_sources({"agents"})).error(), Refusal::make("not_found", "No local skill is called ."));
  EXPECT_EQ(ls::read(with_sources({}, {{"name", "tools"}})).error(),
            Refusal::make("not_found", "No local skill is called tools."));
  EXPECT_EQ(ls::list(with_sources({})).value(), json({{"skills", json::array()}}));
}

// A skill folder linked out of its root (here to the home folder, which holds Mirevo's own
// folders), and one inside them: reading inside the skill's folder reaches nothing of them,
// through whatever link, and a skill inside them is none.
TEST_F(Skills, ASkillLinkedOutOfItsRootReadsNothingOfMirevosOwnFolders) {
  write(home.root() / "SKILL.md", skill_md("notes"));
  write(home.settings_file(), R"({"local_grants": []})");
  write(home.config() / "SKILL.md", skill_md("settings"));
  link("../..", root(Source::agents) / "notes");
  link("../../config/app.mirevo.desktop", root(Source::agents) / "settings");
  fs::create_symlink("config/app.mirevo.desktop/server.json", home.root() / "settings-link");
  const std::string own = home.config().string();
  auto read = [](std::string name, json file) {
    json args = with_sources({"agents"}, {{"name", name}});
    if (!file.is_null()) args["file"] = file;
    return ls::read(args);
  };
  EXPECT_EQ(read("notes", nullptr).value()["text"], skill_md("notes"));
  for (const std::string& file :
       {std::string("config/app.mirevo.desktop/server.json"), std::string("settings-link"), (home.config() / "server.json").string()}) {
    SCOPED_TRACE(file);
    auto refused = read("notes", file);
    ASSERT_FALSE(refused) << refused->dump();
    EXPECT_EQ(refused.error().code, "denied");
    EXPECT_NE(refused.error().message.find("Mirevo's own folder (" + own + "), which agents never use."), std::string::npos)
        << refused.error().message;
  }
  EXPECT_EQ(summary(ls::discover(home.root(), std::vector<Source>{Source::agents})),
            (std::vector<Listed>{{"notes", "agents", ""}}));
  EXPECT_EQ(read("settings", nullptr).error(), Refusal::make("not_found", "No local skill is called settings."));
}

TEST_F(Skills, HomeFolderFallsBackToUserProfile) {
  skill(Source::codex, "mine", skill_md("mine"));
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", home.root().c_str(), 1);
  EXPECT_EQ(ls::list(with_sources({"codex"})).value()["skills"].size(), 1u);
  EXPECT_EQ(ls::local_skills(std::vector<Source>{Source::codex}).value().size(), 1u);

  ::unsetenv("USERPROFILE");
  const Refusal no_home = Refusal::make("denied", std::string(ls::kNoHome));
  EXPECT_EQ(ls::list(with_sources({"codex"})).error(), no_home);
  EXPECT_EQ(ls::read(with_sources({"codex"}, {{"name", "mine"}})).error(), no_home);
  EXPECT_EQ(ls::local_skills(std::vector<Source>{Source::codex}).error(), ls::kNoHome);
  auto answer = platform::async::block_on(ls::instructions(with_sources({"codex"}), {}));
  EXPECT_EQ(answer.error(), no_home);
  ::setenv("HOME", home.root().c_str(), 1);
}

// ---- instruction files ----

namespace {

class Instructions : public Skills {
 protected:
  void SetUp() override {
    work = home.root() / "work";
    fs::create_directories(work);
    settings::Settings s;
    s.local_grants = {{work.string(), lw::Mode::ReadOnly}};
    ASSERT_TRUE(settings::save(home.paths, s));
  }
  ls::RootAuthority by_grant() {
    return [this](const json&, const std::string& root) -> std::expected<fs::path, Refusal> {
      ++asked;
      auto folder = lw::granted_folder(home.paths, root, lw::Mode::ReadOnly);
      if (!folder) return std::unexpected(folder.error());
      return fs::path(*folder);
    };
  }
  std::expected<json, Refusal> ask(json args) {
    return platform::async::block_on(ls::instructions(std::move(args), by_grant()));
  }
  json folder_at(std::string path) {
    auto answer = ask(with_sources({}, {{"root", work.string()}, {"path", path}}));
    EXPECT_TRUE(answer.has_value()) << path << ": " << answer.error().message;
    return answer ? (*answer)["folder"] : json("failed");
  }
  fs::path work;
  int asked = 0;
};

}  // namespace

TEST_F(Instructions, GlobalFileIsTheNewestCandidate) {
  const fs::path claude = home.root() / ".claude", codex = home.root() / ".codex";
  write(claude / "AGENTS.md", "claude agents");
  write(claude / "CLAUDE.md", "  claude md\n");
  set_mtime(claude / "AGENTS.md", 1000, 5);
  set_mtime(claude / "CLAUDE.md", 1000, 5);
  write(codex / "AGENTS.md", "codex agents");
  set_mtime(codex / "AGENTS.md", 1000, 6);

  auto global = [&](std::vector<std::string> sources) {
    auto answer = ask(with_sources(sources));
    EXPECT_TRUE(answer.has_value());
    return answer ? (*answer)["global"] : json("failed");
  };
  EXPECT_EQ(platform::json::dump(ask(with_sources({"claude"})).value()),
            R"({"folder":null,"global":{"source":"claude","text":"  claude md\n"}})");
  EXPECT_EQ(global({"claude", "codex"}), json({{"source", "codex"}, {"text", "codex agents"}}));
  EXPECT_EQ(global({"agents"}), json());
  EXPECT_EQ(asked, 0);

  // The newest file decides even when it cannot be used; the older ones are not tried.
  write(codex / "AGENTS.md", " \n\t");
  set_mtime(codex / "AGENTS.md", 2000);
  EXPECT_EQ(global({"claude", "codex"}), json());
  fs::remove(codex / "AGENTS.md");
  write(codex / "notes.txt", "text");
  fs::create_symlink(codex / "notes.txt", codex / "AGENTS.md");
  set_mtime(codex / "AGENTS.md", 2000);
  EXPECT_EQ(global({"claude", "codex"}), json());
  fs::remove(codex / "AGENTS.md");
  write(codex / "NOTES.Md", std::string(70000, 'n'));
  fs::create_symlink(codex / "NOTES.Md", codex / "AGENTS.md");
  set_mtime(codex / "AGENTS.md", 2000);
  EXPECT_EQ(global({"claude", "codex"}), json({{"source", "codex"}, {"text", std::string(65536, 'n') + kMarker}}));
}

// A FIFO by the chosen name reads as empty instead of holding the call until a writer comes.
TEST_F(Instructions, GlobalFifoDoesNotHang) {
  fs::create_directories(home.root() / ".claude");
  ASSERT_EQ(::mkfifo((home.root() / ".claude" / "CLAUDE.md").c_str(), 0600), 0);
  EXPECT_EQ(ask(with_sources({"claude"})).value()["global"], json());
}

TEST_F(Instructions, FolderChainFromTheRootDown) {
  write(work / "AGENTS.md", "\n root agents \n");
  write(work / "sub" / "CLAUDE.md", "sub claude");
  write(work / "sub" / "deeper" / "AGENTS.md", "   ");
  write(work / "sub" / "deeper" / "CLAUDE.md", "deeper claude");
  write(work / "file.txt", "x");

  EXPECT_EQ(folder_at("."), "### AGENTS.md\n\nroot agents");
  EXPECT_EQ(folder_at("sub"), "### AGENTS.md\n\nroot agents\n\n### sub/CLAUDE.md\n\nsub claude");
  const std::string all =
      "### AGENTS.md\n\nroot agents\n\n### sub/CLAUDE.md\n\nsub claude\n\n### sub/deeper/CLAUDE.md\n\ndeeper claude";
  EXPECT_EQ(folder_at("sub/./deeper/"), all);
  EXPECT_EQ(folder_at((work / "sub" / "deeper").string()), all);
  EXPECT_EQ(folder_at("sub/missing/more"), "### AGENTS.md\n\nroot agents\n\n### sub/CLAUDE.md\n\nsub claude");
  EXPECT_EQ(asked, 5);

  // Both files of one folder, AGENTS.md first.
  write(work / "CLAUDE.md", "root claude");
  EXPECT_EQ(folder_at("."), "### AGENTS.md\n\nroot agents\n\n### CLAUDE.md\n\nroot claude");

  // Blank files only: no folder text.
  fs::remove(work / "AGENTS.md");
  fs::remove(work / "CLAUDE.md");
  write(work / "AGENTS.md", "\n\n");
  EXPECT_EQ(folder_at("."), json());

  // Without "path" the root itself is walked.
  EXPECT_EQ(ask(with_sources({}, {{"root", work.string()}, {"path", 7}})).value()["folder"], json());
}

TEST_F(Instructions, OneWalkReadsAtMostTheBudget) {
  write(work / "AGENTS.md", "\n" + std::string(69999, 'a'));
  write(work / "CLAUDE.md", "root claude");
  write(work / "sub" / "AGENTS.md", "sub agents");
  EXPECT_EQ(folder_at("sub"), "### AGENTS.md\n\n" + std::string(65535, 'a') + kMarker);

  // A file that overruns what is left is cut there and ends the walk.
  write(work / "AGENTS.md", std::string(65000, 'a'));
  write(work / "CLAUDE.md", std::string(1000, 'c'));
  EXPECT_EQ(folder_at("sub"), "### AGENTS.md\n\n" + std::string(65000, 'a') + "\n\n### CLAUDE.md\n\n" +
                                  std::string(536, 'c') + kMarker);
  // Exactly filling the budget also ends it.
  write(work / "CLAUDE.md", std::string(536, 'c'));
  EXPECT_EQ(folder_at("sub"), "### AGENTS.md\n\n" + std::string(65000, 'a') + "\n\n### CLAUDE.md\n\n" +
                                  std::string(536, 'c'));
}

TEST_F(Instructions, DepthAndRefusals) {
  std::string path;
  for (int i = 1; i <= 31; ++i) path += (i > 1 ? "/d" : "d") + std::to_string(i);
  write(work / path / "AGENTS.md", "deepest");
  write(work / "file.txt", "x");
  EXPECT_EQ(folder_at(path), "### " + path + "/AGENTS.md\n\ndeepest");

  auto refusal = [&](json args) {
    args["sources"] = json::array();
    auto answer = ask(args);
    EXPECT_FALSE(answer.has_value()) << args;
    return answer ? Refusal{} : answer.error();
  };
  const json root = {{"root", work.string()}};
  auto at = [&](std::string p) {
    json args = root;
    args["path"] = p;
    return args;
  };
  EXPECT_EQ(refusal(at(path + "/d32")), Refusal::make("denied", std::string(ls::kTooDeep)));
  const Refusal outside = Refusal::make("denied", std::string(ls::kOutsideFolder));
  EXPECT_EQ(refusal(at("..")), outside);
  EXPECT_EQ(refusal(at("sub/../../work")), outside);
  EXPECT_EQ(refusal(at(home.root().string())), outside);

  fs::create_directories(work / "odd" / "AGENTS.md");
  EXPECT_EQ(refusal(at("odd")), Refusal::make("denied", "odd/AGENTS.md could not be read: " +
                                                           std::string(orvane_desktop::local_fs::kRegularOnly)));
  EXPECT_EQ(refusal(at("file.txt/inner")),
            Refusal::make("denied", "file.txt/AGENTS.md could not be read: " + platform::files::os_error(ENOTDIR)));
  // What stops the walk is named: the instruction file, or the way that could not be told.
  fs::create_directories(work / "looped");
  fs::create_symlink("AGENTS.md", work / "looped" / "AGENTS.md");
  fs::create_symlink("loop", work / "loop");
  const std::string loop = platform::files::os_error(ELOOP);
  EXPECT_EQ(refusal(at("looped")), Refusal::make("denied", "looped/AGENTS.md could not be read: " + loop));
  EXPECT_EQ(refusal(at("loop/deeper")),
            Refusal::make("denied", "Not allowed: Mirevo cannot tell whether loop/deeper lies in its own folders (" +
                                        loop + "), so agents do not use it."));

  fs::create_directories(work / "child");
  const std::string child = (work / "child").string();
  EXPECT_EQ(refusal({{"root", child}}),
            Refusal::make("denied", child + " is not a folder you allowed agents to work in."));
  // The authority's refusal is the whole answer, also with a global file at hand.
  write(home.root() / ".claude" / "CLAUDE.md", "global");
  auto with_global = ask({{"sources", json::array({"claude"})}, {"root", child}});
  EXPECT_FALSE(with_global.has_value());
  // "root" that is not a text asks for no authority.
  const int before = asked;
  EXPECT_EQ(ask({{"sources", json::array({"claude"})}, {"root", 7}}).value()["folder"], json());
  EXPECT_EQ(asked, before);
}

TEST_F(Instructions, NoneAreReadFromMirevosOwnFolders) {
  // A grant that holds them, as a granted home folder does.
  settings::Settings s = settings::current(home.paths);
  s.local_grants.push_back({home.root().string(), lw::Mode::ReadOnly});
  ASSERT_TRUE(settings::save(home.paths, s));
  write(home.config() / "AGENTS.md", "the application's own");
  fs::create_symlink("config/app.mirevo.desktop", home.root() / "linked");
  for (const std::string path : {"config/app.mirevo.desktop", "linked"}) {
    SCOPED_TRACE(path);
    auto answer = ask({{"sources", json::array()}, {"root", home.root().string()}, {"path", path}});
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_EQ(answer.error(), Refusal::make("denied", "Not allowed: " + path + " is Mirevo's own folder (" +
                                                          home.config().string() + "), which agents never use."));
  }
  EXPECT_EQ(ask({{"sources", json::array()}, {"root", home.root().string()}, {"path", "work"}}).value()["folder"], json());
}

// An instruction file that is a link into Mirevo's own folders, in a folder of the walk or as the
// person's global file: none of what it leads to is read.
TEST_F(Instructions, ALinkedInstructionFileLeadsNowhereInMirevosOwnFolders) {
  settings::Settings s = settings::current(home.paths);
  s.local_grants.push_back({home.root().string(), lw::Mode::ReadOnly});
  ASSERT_TRUE(settings::save(home.paths, s));
  const std::string own_settings = "the settings";
  write(home.config() / "notes.md", own_settings);
  write(home.root() / "proj" / "sub" / "CLAUDE.md", "mine");
  fs::create_symlink("../config/app.mirevo.desktop/server.json", home.root() / "proj" / "AGENTS.md");
  fs::create_symlink("../../config/app.mirevo.desktop/notes.md", home.root() / "proj" / "sub" / "AGENTS.md");
  for (const std::string path : {"proj", "proj/sub"}) {
    SCOPED_TRACE(path);
    auto answer = ask({{"sources", json::array()}, {"root", home.root().string()}, {"path", path}});
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_EQ(answer.error(), Refusal::make("denied", "Not allowed: proj/AGENTS.md is in Mirevo's own folder (" +
                                                          home.config().string() + "), which agents never use."));
  }
  // The global file leading there is no global file: nothing of it is read.
  fs::create_directories(home.root() / ".claude");
  fs::create_symlink("../config/app.mirevo.desktop/notes.md", home.root() / ".claude" / "CLAUDE.md");
  auto global = ask({{"sources", json::array({"claude"})}});
  ASSERT_TRUE(global.has_value()) << global.error().message;
  EXPECT_EQ((*global)["global"], json()) << global->dump();
}

// A folder swapped for a link into Mirevo's own folders and back, over and over, while instruction
// files and a skill's file are read through it: no read answers what the configuration folder
// holds.
TEST_F(Instructions, AFolderSwappedForALinkIsNeverFollowedIntoMirevosOwnFolders) {
  settings::Settings s = settings::current(home.paths);
  s.local_grants.push_back({home.root().string(), lw::Mode::ReadOnly});
  ASSERT_TRUE(settings::save(home.paths, s));
  write(home.config() / "AGENTS.md", "own instructions");
  write(home.config() / "notes.md", "own notes");
  const fs::path d = home.root() / "d";
  write(d / "AGENTS.md", "mine");
  write(d / "notes.md", "mine");
  // A skill whose folder is the home, as a link out of its root makes it.
  write(home.root() / "SKILL.md", skill_md("notes"));
  link("../..", root(Source::agents) / "notes");
  int leaks = 0;
  std::string first;
  {
    test_support::SwappedLink swapped(d, "config/app.mirevo.desktop");
    for (int i = 0; i < 300; ++i) {
      auto folder = ask({{"sources", json::array()}, {"root", home.root().string()}, {"path", "d"}});
      auto file = ls::read(with_sources({"agents"}, {{"name", "notes"}, {"file", "d/notes.md"}}));
      for (const std::string& seen : {folder ? folder->dump() : "", file ? file->dump() : ""}) {
        if (seen.find("own ") != std::string::npos && leaks++ == 0) first = seen;
      }
    }
  }
  EXPECT_EQ(leaks, 0) << "first: " << first;
  EXPECT_EQ(ask({{"sources", json::array()}, {"root", home.root().string()}, {"path", "d"}}).value()["folder"],
            "### d/AGENTS.md\n\nmine");
}
