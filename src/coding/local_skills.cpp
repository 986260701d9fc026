#include "src/coding/local_skills.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <utility>

#include "platform/async.hpp"
#include "platform/confined_dir.hpp"
#include "platform/text.hpp"
#include "src/local_work/own_folders.hpp"
#include "src/settings/record_read.hpp"

namespace orvane_desktop::local_skills {

namespace {

namespace fs = std::filesystem;
namespace text = platform::text;
using json = nlohmann::json;
using local_work::Refusal;

std::unexpected<Refusal> refuse(std::string code, std::string_view message) {
  return std::unexpected(Refusal::make(std::move(code), std::string(message)));
}

bool requested(std::span<const Source> sources, Source source) {
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}

// Up to `max` bytes of the file.
local_fs::IoResult<std::string> read_upto(int fd, std::size_t max) {
  std::string bytes(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    const ssize_t n = ::read(fd, bytes.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(local_fs::Error::os(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Unicode white space runs become one space; none is left at either end.
std::string squeeze(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (text::is_whitespace(text::next_scalar(s, i))) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string description_of(std::string_view raw) {
  std::string d = squeeze(raw);
  if (text::count_scalars(d) > kDescriptionChars) {
    d = std::string(text::cut_scalars(d, kDescriptionChars - 1)) + "…";
  }
  return d;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kNameBytes || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// The entry names of a directory in byte order; nothing when it cannot be listed.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A failure to open or read `path` (as the call named it), told with the path. The refusals of
// Mirevo's own folders (EPERM) already name it.
local_fs::Error about(local_fs::Error error, std::string_view path, std::string_view failed = "could not be read") {
  if (error.code != EPERM) error.text = text::lossy_utf8(path) + " " + std::string(failed) + ": " + error.text;
  return error;
}

// The refusal of a read for a skill or an instruction file: nothing of Mirevo's own folders is
// read, whatever link leads there (EPERM, with its sentence); `code` for any other failure.
std::unexpected<Refusal> unread(const local_fs::Error& error, std::string code) {
  return refuse(error.code == EPERM ? "denied" : std::move(code), error.text);
}

// The skill folder opened, none when it is one of Mirevo's own folders or lies in one (or that
// cannot be told): nothing in them is an agent's.
local_fs::IoResult<local_fs::Handle> skill_folder(const fs::path& folder, const local_work::OwnFolders& own) {
  const std::string shown = text::lossy_utf8(folder.native());
  auto dir = local_fs::open(folder);
  if (!dir) return std::unexpected(about(dir.error(), shown, "could not be opened"));
  if (auto usable = own.usable(dir->get(), shown); !usable) {
    return std::unexpected(local_fs::Error{EPERM, usable.error().message});
  }
  return dir;
}

// The skills of one root, appended to a discovery's own bookkeeping.
struct Discovery {
  std::set<std::string> seen;
  std::map<std::string, std::size_t> first_of_name;
  std::vector<Found> found;
  const local_work::OwnFolders own = local_work::own_folders();

  void visit(const fs::path& home, Source source) {
    const fs::path root = home / std::string(source_folder(source)) / "skills";
    for (const auto& entry : entry_names(root)) {
      std::error_code ec;
      const fs::path folder = fs::canonical(root / entry, ec);
      if (ec) continue;
      if (!fs::is_regular_file(folder / "SKILL.md", ec) || ec) continue;
      if (!seen.insert(folder.native()).second) continue;
      auto dir = skill_folder(folder, own);
      if (!dir) continue;
      auto file = own.open_to_read(dir->get(), "SKILL.md", "SKILL.md");
      if (!file) continue;
      auto content = text_of(file->get(), kSkillFileBytes);
      if (!content) continue;
      auto fields = front_matter(*content);
      std::string name;
      if (auto it = fields.find("name"); it != fields.end() && !it->second.empty()) {
        name = it->second;
      } else {
        name = text::lossy_utf8(entry);
      }
      if (!valid_name(name) || found.size() >= kMaxSkills) continue;
      auto described = fields.find("description");
      Found skill{name, description_of(described == fields.end() ? "" : described->second), source,
                  std::nullopt, folder};
      if (auto first = first_of_name.find(name); first != first_of_name.end()) {
        skill.shadowed_by = found[first->second].source;
      } else {
        first_of_name.emplace(name, found.size());
      }
      found.push_back(std::move(skill));
    }
  }
};

std::optional<Found> unshadowed_named(const fs::path& home, std::span<const Source> sources,
                                      std::string_view name) {
  for (auto& skill : discover(home, sources)) {
    if (!skill.shadowed_by && skill.name == name) return std::move(skill);
  }
  return std::nullopt;
}

// "local.skill.read" of a named file inside the skill's folder.
std::expected<json, Refusal> read_inside(const fs::path& folder, const std::string& file) {
  const local_work::OwnFolders own = local_work::own_folders();
  auto dir = skill_folder(folder, own);
  if (!dir) return refuse("denied", dir.error().text);
  auto rel = local_fs::relative(folder, file);
  if (!rel) return refuse("denied", rel.error().text);
  auto fd = own.open_to_read(dir->get(), rel->native(), file);
  if (!fd) return unread(about(fd.error(), file), "not_found");
  auto bytes = read_upto(fd->get(), kOtherFileBytes + 1);
  if (!bytes) return refuse("io", about(bytes.error(), file).text);
  if (bytes->size() > kOtherFileBytes) return refuse("denied", kTooLarge);
  if (!text::valid_utf8(*bytes)) return refuse("denied", kNotText);
  return json{{"text", std::move(*bytes)}};
}

std::expected<json, Refusal> read_skill_file(const fs::path& folder) {
  const local_work::OwnFolders own = local_work::own_folders();
  auto dir = skill_folder(folder, own);
  if (!dir) return unread(dir.error(), "io");
  auto fd = own.open_to_read(dir->get(), "SKILL.md", "SKILL.md");
  if (!fd) return unread(about(fd.error(), "SKILL.md"), "io");
  auto content = text_of(fd->get(), kSkillFileBytes);
  if (!content) return refuse("io", about(content.error(), "SKILL.md").text);
  return json{{"text", std::move(*content)}};
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

// The global candidates in their order.
struct Candidate {
  Source source;
  std::string_view folder;
  std::string_view file;
};
constexpr std::array<Candidate, 3> kGlobalCandidates = {{
    {Source::codex, ".codex", "AGENTS.md"},
    {Source::claude, ".claude", "AGENTS.md"},
    {Source::claude, ".claude", "CLAUDE.md"},
}};

bool later_or_equal(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// The file name's extension is "md" in any case (a name that only begins with a dot has none).
bool markdown(const fs::path& file) {
  const std::string name = file.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext.size() == 2 && (ext[0] == 'm' || ext[0] == 'M') && (ext[1] == 'd' || ext[1] == 'D');
}

// The names of a cleaned relative path, "." ones left out.
std::vector<std::string> names_of(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string name = rel.substr(start, slash - start);
    if (!name.empty() && name != ".") out.push_back(std::move(name));
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string_view source_name(Source source) { return kSources[static_cast<std::size_t>(source)]; }

std::string_view source_folder(Source source) {
  switch (source) {
    case Source::agents:
      return ".agents";
    case Source::claude:
      return ".claude";
    case Source::codex:
      return ".codex";
  }
  return ".agents";
}

std::optional<Source> source_named(std::string_view name) {
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    if (kSources[i] == name) return kAllSources[i];
  }
  return std::nullopt;
}

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  return std::nullopt;
}

std::vector<Found> discover(const fs::path& home, std::span<const Source> sources) {
  Discovery discovery;
  for (Source source : kAllSources) {
    if (requested(sources, source)) discovery.visit(home, source);
  }
  return std::move(discovery.found);
}

std::map<std::string, std::string> front_matter(std::string_view content) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    auto line = content.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  std::map<std::string, std::string> fields;
  if (text::trim(lines.front()) != "---") return fields;
  std::optional<std::string> current;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (text::trim(line) == "---") break;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && current) {
      std::string& value = fields[*current];
      if (!value.empty()) value += ' ';
      value += text::trim(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(text::trim(line.substr(0, colon)));
    std::string_view value = text::trim(line.substr(colon + 1));
    if (value == ">" || value == "|" || value == ">-" || value == "|-") value = {};
    auto quote = [](char c) { return c == '"' || c == '\''; };
    while (!value.empty() && quote(value.front())) value.remove_prefix(1);
    while (!value.empty() && quote(value.back())) value.remove_suffix(1);
    fields[key] = std::string(value);
    current = std::move(key);
  }
  return fields;
}

local_fs::IoResult<std::string> text_of(int fd, std::size_t limit) {
  auto bytes = read_upto(fd, limit + 1);
  if (!bytes) return std::unexpected(bytes.error());
  const bool longer = bytes->size() > limit;
  std::string out = text::lossy_utf8(std::string_view(*bytes).substr(0, limit));
  if (longer) out += kCutMarker;
  return out;
}

std::expected<std::vector<Source>, Refusal> sources(const json& args) {
  if (!args.is_object()) return refuse("denied", kNameSources);
  const auto member = args.find("sources");
  if (member == args.end() || !member->is_array()) return refuse("denied", kNameSources);
  std::vector<Source> out;
  for (const auto& element : *member) {
    auto index = platform::json::Node(element).unit_enum(kSources);
    if (!index) return refuse("denied", kNameSources);
    out.push_back(kAllSources[*index]);
  }
  return out;
}

std::expected<json, Refusal> list(const json& args) {
  auto home = home_folder();
  if (!home) return refuse("denied", kNoHome);
  auto wanted = sources(args);
  if (!wanted) return std::unexpected(wanted.error());
  json skills = json::array();
  for (const auto& skill : discover(*home, *wanted)) {
    if (skill.shadowed_by) continue;
    json one = json::object();
    one["description"] = skill.description;
    one["name"] = skill.name;
    one["shadowed_by"] = nullptr;
    one["source"] = std::string(source_name(skill.source));
    skills.push_back(std::move(one));
  }
  json answer = json::object();
  answer["skills"] = std::move(skills);
  return answer;
}

std::expected<json, Refusal> read(const json& args) {
  std::string name;
  std::optional<std::string> file;
  if (args.is_object()) {
    if (auto it = args.find("name"); it != args.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = args.find("file"); it != args.end() && it->is_string()) file = it->get<std::string>();
  }
  auto home = home_folder();
  if (!home) return refuse("denied", kNoHome);
  auto wanted = sources(args);
  if (!wanted) return std::unexpected(wanted.error());
  auto skill = unshadowed_named(*home, *wanted, name);
  if (!skill) return refuse("not_found", "No local skill is called " + name + ".");
  if (file) return read_inside(skill->folder, *file);
  return read_skill_file(skill->folder);
}

platform::json::Ordered ListedSkill::to_json() const {
  platform::json::Ordered out = platform::json::Ordered::object();
  out["name"] = name;
  out["description"] = description;
  out["source"] = std::string(source_name(source));
  out["shadowed_by"] = shadowed_by ? platform::json::Ordered(std::string(source_name(*shadowed_by)))
                                   : platform::json::Ordered(nullptr);
  out["shared_id"] = shared_id;
  return out;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (std::size_t j = 0; j < 8; ++j) m |= byte(i + j) << (8 * j);
    s.absorb(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t j = 0; whole + j < bytes.size(); ++j) last |= byte(whole + j) << (8 * j);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();  // three finalisation rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string shared_id(const fs::path& folder) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(siphash13(0, 0, folder.native())));
  return out;
}

std::vector<ListedSkill> listed_skills(const fs::path& home, std::span<const Source> sources) {
  std::vector<ListedSkill> out;
  for (const Source& source : sources) {
    for (auto& skill : discover(home, std::span<const Source>(&source, 1))) {
      out.push_back(ListedSkill{std::move(skill.name), std::move(skill.description), skill.source,
                                skill.shadowed_by, shared_id(skill.folder)});
    }
  }
  return out;
}

platform::Result<std::vector<ListedSkill>> local_skills(std::span<const Source> sources) {
  auto home = home_folder();
  if (!home) return platform::fail(std::string(kNoHome));
  return listed_skills(*home, sources);
}

platform::json::Ordered to_json(const std::vector<ListedSkill>& skills) {
  platform::json::Ordered out = platform::json::Ordered::array();
  for (const auto& skill : skills) out.push_back(skill.to_json());
  return out;
}

platform::Result<platform::json::Value> read_sources(const platform::json::Node& node) {
  ORVANE_TRY(auto elements, node.array());
  auto out = platform::json::Value::array();
  for (const auto& e : elements) {
    ORVANE_TRY(auto name, record_read::name_of(e, kSources));
    out.push_back(std::move(name));
  }
  return out;
}

// ---- instruction files ----

std::optional<GlobalInstructions> global_instructions(const fs::path& home, std::span<const Source> sources) {
  const Candidate* chosen = nullptr;
  fs::path chosen_path;
  struct timespec newest {};
  for (const auto& candidate : kGlobalCandidates) {
    if (!requested(sources, candidate.source)) continue;
    const fs::path file = home / std::string(candidate.folder) / std::string(candidate.file);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    if (!chosen || later_or_equal(st.st_mtim, newest)) {
      chosen = &candidate;
      chosen_path = file;
      newest = st.st_mtim;
    }
  }
  if (!chosen) return std::nullopt;
  // Resolved from the root one name at a time, links followed, and nothing of Mirevo's own folders.
  std::error_code ec;
  const fs::path absolute = fs::absolute(chosen_path, ec);
  if (ec) return std::nullopt;
  auto root = local_fs::open("/");
  if (!root) return std::nullopt;
  const local_work::OwnFolders own = local_work::own_folders();
  auto at = own.resolve(root->get(), absolute.relative_path().native(), {.from_root = true}, std::nullopt,
                        absolute.native());
  if (!at || at->names.empty() || !markdown(at->names.back())) return std::nullopt;
  // Non-blocking, so a FIFO by that name cannot hold the call.
  auto owned = at->reopen(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!owned) return std::nullopt;
  auto content = text_of(owned->get(), kInstructionBytes);
  if (!content || text::trim(*content).empty()) return std::nullopt;
  return GlobalInstructions{chosen->source, std::move(*content)};
}

local_fs::IoResult<std::optional<std::string>> folder_instructions(const fs::path& root, const fs::path& relative) {
  auto dir = local_fs::open(root);
  if (!dir) return std::unexpected(about(dir.error(), root.native(), "could not be opened"));
  // Nothing of Mirevo's own folders, whatever grant holds them and whatever link leads there: the
  // folder asked for, and each file read, judged by what each name on its way opens. A way that
  // cannot be told refuses.
  const local_work::OwnFolders own = local_work::own_folders(dir->get());
  const std::string shown = text::lossy_utf8(relative.native());
  auto denied = [](const Refusal& refusal) { return std::unexpected(local_fs::Error::denied(refusal.message)); };
  if (auto usable = own.usable(dir->get(), shown); !usable) return denied(usable.error());
  auto way = own.resolve(dir->get(), relative.native(), {.missing = true}, std::nullopt, shown);
  if (!way) {
    if (const auto* refusal = std::get_if<Refusal>(&way.error())) return denied(*refusal);
    // A way through a file leads nowhere: the walk below says where it stops.
    const auto& error = std::get<local_fs::Error>(way.error());
    if (error.code != ENOTDIR) return denied(local_work::untold_refusal(error, shown));
  }
  std::vector<std::string> chain{""};
  for (const auto& name : names_of(relative.native())) {
    if (chain.size() == kMaxFolderDepth + 1) return std::unexpected(local_fs::Error::denied(std::string(kTooDeep)));
    chain.push_back(chain.back().empty() ? name : chain.back() + "/" + name);
  }
  std::size_t budget = kInstructionBytes;
  std::vector<std::string> sections;
  // Reads one opened file into a section; false once the budget is spent.
  auto take = [&](int fd, const std::string& path) -> local_fs::IoResult<bool> {
    auto content = text_of(fd, budget);
    if (!content) return std::unexpected(about(content.error(), path));
    const std::string_view trimmed = text::trim(*content);
    if (!trimmed.empty()) sections.push_back("### " + path + "\n\n" + std::string(trimmed));
    if (budget <= content->size()) return false;
    budget -= content->size();
    return true;
  };
  for (const auto& folder : chain) {
    auto at = [&folder](std::string_view file) {
      return folder.empty() ? std::string(file) : folder + "/" + std::string(file);
    };
    std::string path = at("AGENTS.md");
    auto file = own.open_to_read(dir->get(), path, path);
    const bool agents = file.has_value() || file.error().code != ENOENT;
    if (!agents) {
      path = at("CLAUDE.md");
      file = own.open_to_read(dir->get(), path, path);
      if (!file && file.error().code == ENOENT) continue;
    }
    if (!file) return std::unexpected(about(file.error(), path));
    auto more = take(file->get(), path);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (!agents) continue;
    path = at("CLAUDE.md");
    auto claude = own.open_to_read(dir->get(), path, path);
    if (!claude && claude.error().code == ENOENT) continue;
    if (!claude) return std::unexpected(about(claude.error(), path));
    more = take(claude->get(), path);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  if (sections.empty()) return std::optional<std::string>();
  std::string joined;
  for (const auto& section : sections) {
    if (!joined.empty()) joined += "\n\n";
    joined += section;
  }
  return std::optional<std::string>(std::move(joined));
}

platform::async::Task<std::expected<json, Refusal>> instructions(json args, RootAuthority authorize) {
  auto home = home_folder();
  if (!home) co_return refuse("denied", kNoHome);
  auto wanted = sources(args);
  if (!wanted) co_return std::unexpected(wanted.error());
  json answer = json::object();
  answer["folder"] = nullptr;
  answer["global"] = nullptr;
  if (auto global = global_instructions(*home, *wanted)) {
    json part = json::object();
    part["source"] = std::string(source_name(global->source));
    part["text"] = std::move(global->text);
    answer["global"] = std::move(part);
  }
  const auto root = args.find("root");
  if (root == args.end() || !root->is_string()) co_return answer;
  auto folder = authorize(args, root->get<std::string>());
  if (!folder) co_return std::unexpected(folder.error());
  std::string path = ".";
  if (auto it = args.find("path"); it != args.end() && it->is_string()) path = it->get<std::string>();
  auto relative = local_fs::relative(*folder, path);
  if (!relative) co_return refuse("denied", kOutsideFolder);
  auto walk = [root = *folder, rel = *relative]() -> std::expected<std::optional<std::string>, Refusal> {
    try {
      auto sections = folder_instructions(root, rel);
      if (!sections) return std::unexpected(Refusal::make("denied", sections.error().text));
      return *sections;
    } catch (const std::exception& e) {
      return std::unexpected(Refusal::make("io", std::string("The instruction files could not be read: ") + e.what()));
    } catch (...) {
      return std::unexpected(Refusal::make("io", "The instruction files could not be read."));
    }
  };
  auto job = platform::async::blocking(std::move(walk));
  auto walked = co_await std::move(job);
  if (!walked) co_return std::unexpected(walked.error());
  if (*walked) answer["folder"] = std::move(**walked);
  co_return answer;
}

}  // namespace orvane_desktop::local_skills
