#pragma once
// The computer's own agent skills and instruction files.
//
// Skills are folders holding a SKILL.md under the home folder's ".agents/skills",
// ".claude/skills" and ".codex/skills". They are listed for the console's pages and for the
// server's agents, and read by those agents; nothing outside a skill's own folder is read for a
// skill. Instruction files are the newest global AGENTS.md/CLAUDE.md of the home folder and the
// AGENTS.md/CLAUDE.md files from a granted root down to a folder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/local_work.hpp"

namespace orvane_desktop::local_skills {

// In precedence order: one discovery visits the roots in this order.
enum class Source { agents, claude, codex };
inline constexpr std::array<Source, 3> kAllSources = {Source::agents, Source::claude, Source::codex};
inline constexpr std::array<std::string_view, 3> kSources = {"agents", "claude", "codex"};

std::string_view source_name(Source source);
// The source's folder in the home folder: ".agents", ".claude", ".codex".
std::string_view source_folder(Source source);
std::optional<Source> source_named(std::string_view name);

inline constexpr std::string_view kNoHome = "This computer has no home folder.";
inline constexpr std::string_view kNameSources = "Name the skill sources to use.";
inline constexpr std::string_view kCutMarker = "\n\n[Cut here: the file is longer than the app reads.]";
inline constexpr std::string_view kTooLarge = "That file is larger than the app reads from a skill.";
inline constexpr std::string_view kNotText = "That file is not text.";
inline constexpr std::string_view kOutsideFolder = "Instruction paths must stay in the approved folder.";
inline constexpr std::string_view kTooDeep = "The instruction path is too deep.";

inline constexpr std::size_t kSkillFileBytes = 65536;   // SKILL.md, cut and marked beyond
inline constexpr std::size_t kOtherFileBytes = 262144;  // any other file of a skill, refused beyond
inline constexpr std::size_t kMaxSkills = 300;          // per discovery, shadowed ones included
inline constexpr std::size_t kNameBytes = 64;
inline constexpr std::size_t kDescriptionChars = 300;
inline constexpr std::size_t kInstructionBytes = 65536;  // global file; and one folder walk in all
inline constexpr std::size_t kMaxFolderDepth = 31;       // names below the root

// HOME, else USERPROFILE (a set but empty value counts); nothing when neither is set.
std::optional<std::filesystem::path> home_folder();

// One discovered skill.
struct Found {
  std::string name;
  std::string description;
  Source source = Source::agents;
  std::optional<Source> shadowed_by;  // the source of the first skill of the same name
  std::filesystem::path folder;       // canonical
};

// The skills of the requested sources (order and repetitions of `sources` do not matter), by
// source in precedence order, then by entry name in byte order. Never fails: what cannot be read
// is left out.
std::vector<Found> discover(const std::filesystem::path& home, std::span<const Source> sources);

// The flat key/value map of a SKILL.md's front matter; empty when there is none.
std::map<std::string, std::string> front_matter(std::string_view text);

// At most `limit` bytes of the open file as text (invalid UTF-8 replaced), with kCutMarker
// appended when the file holds more.
local_fs::IoResult<std::string> text_of(int fd, std::size_t limit);

// The "sources" member of a device call's arguments, in its order with repetitions.
std::expected<std::vector<Source>, local_work::Refusal> sources(const nlohmann::json& args);

// "local.skills": {"skills": [{"description", "name", "shadowed_by": null, "source"}, ...]},
// shadowed skills left out.
std::expected<nlohmann::json, local_work::Refusal> list(const nlohmann::json& args);
// "local.skill.read": {"text": ...} of the skill's SKILL.md, or of "file" inside its folder.
std::expected<nlohmann::json, local_work::Refusal> read(const nlohmann::json& args);

// One skill as the console lists it.
struct ListedSkill {
  std::string name;
  std::string description;
  Source source = Source::agents;
  std::optional<Source> shadowed_by;
  std::string shared_id;  // equal for every listing of one folder
  // {"name", "description", "source", "shadowed_by", "shared_id"} in that order.
  platform::json::Ordered to_json() const;
};

// SipHash-1-3 of `bytes` with the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
// 16 lower-case hexadecimal digits of the zero-keyed SipHash-1-3 of the folder's path bytes.
std::string shared_id(const std::filesystem::path& folder);

// Every source in the given order (twice when named twice), each discovered on its own, shadowed
// skills included.
std::vector<ListedSkill> listed_skills(const std::filesystem::path& home, std::span<const Source> sources);
// The page command's body: the listing of the home folder, or kNoHome.
platform::Result<std::vector<ListedSkill>> local_skills(std::span<const Source> sources);
platform::json::Ordered to_json(const std::vector<ListedSkill>& skills);

// A list of Source names, as the page command's argument reader gives it.
platform::Result<platform::json::Value> read_sources(const platform::json::Node& node);

// ---- instruction files ----

struct GlobalInstructions {
  Source source = Source::agents;
  std::string text;  // untrimmed, cut and marked beyond kInstructionBytes
};

// The newest of ~/.codex/AGENTS.md, ~/.claude/AGENTS.md, ~/.claude/CLAUDE.md among the requested
// sources (equal times: the later one in that order); nothing when it is not a ".md" file once
// links are resolved, cannot be read, or is blank.
std::optional<GlobalInstructions> global_instructions(const std::filesystem::path& home,
                                                      std::span<const Source> sources);

// The AGENTS.md and CLAUDE.md sections of every folder from the root down to `relative` (plain
// names, "." for the root), at most kInstructionBytes read in all; nothing when no file has text.
// Blocking.
local_fs::IoResult<std::optional<std::string>> folder_instructions(const std::filesystem::path& root,
                                                                   const std::filesystem::path& relative);

// The authority over a call's "root": the folder path it may read, or the refusal.
using RootAuthority = std::function<std::expected<std::filesystem::path, local_work::Refusal>(
    const nlohmann::json& args, const std::string& root)>;

// "local.instructions": {"folder": sections or null, "global": null or {"source", "text"}}.
// `authorize` is asked only when "root" is a text; the folder walk runs on the blocking pool.
platform::async::Task<std::expected<nlohmann::json, local_work::Refusal>> instructions(nlohmann::json args,
                                                                                      RootAuthority authorize);

}  // namespace orvane_desktop::local_skills
