#pragma once
// The file tool that the server's agents call in a granted folder ("fs.read", "fs.stat",
// "fs.list", "fs.exists", "fs.realpath", "fs.write", "fs.mkdir", "fs.remove"), and the console's
// own view of a granted folder (recent files and a preview). Every path is opened beneath a
// handle on the folder (src/local_work/local_fs.hpp).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/repositories.hpp"

namespace orvane_desktop::local_work {

using Answer = std::expected<nlohmann::json, Refusal>;

// The largest file that "fs.read" and the preview answer; one byte more is read to tell.
inline constexpr std::uint64_t kReadLimit = 10485760;

// One file call in `folder` (already resolved from the grants), run on the blocking pool with a
// handle opened for this call. `path`, when given, is the path worked on, as its own bytes, in
// place of the call's "path" text (a whole-computer call resolves that first); sentences show it
// as text. `cancelled` is the call's: set by the time the checks are done, no change is made (the
// call's task is gone, so nobody would hear of it), however long the work waited for a thread; a
// change already begun (a write under way) is finished whole, unanswered.
platform::async::Task<Answer> files(std::string op, std::filesystem::path folder, nlohmann::json args, Mode mode,
                                    std::optional<std::string> path = std::nullopt,
                                    platform::async::StopSignal cancelled = {});
// The same on the calling thread, beneath an open handle on `folder`. Under workspace-write a
// change is refused where it would change a repository's own files (src/local_work/repositories.hpp).
Answer files_at(int dir, std::string_view op, const std::filesystem::path& folder, Mode mode,
                const nlohmann::json& args, const RepositoryLimits& limits = {},
                const std::optional<std::string>& path = std::nullopt,
                const platform::async::StopSignal& cancelled = {});

// The answer of a change that was cancelled before it was made; never sent.
inline constexpr std::string_view kCancelledChange = "The call was cancelled before the change was made.";

// A string argument (empty allowed); otherwise "No {name} was named." (denied).
std::expected<std::string, Refusal> text(const nlohmann::json& args, std::string_view name);
// {"is_dir", "name", "path", "size"}; "size" is null for a directory.
nlohmann::json entry(const std::filesystem::path& path, std::uint64_t size, bool is_dir);

// ---- recent files and preview ----

inline constexpr std::size_t kWalkLimit = 2000;
inline constexpr std::size_t kRecentLimit = 500;

struct LocalFile {
  std::string path;  // relative to the folder, "/"-joined
  std::optional<std::uint64_t> size;  // none for a directory
  bool is_dir = false;
  std::optional<std::uint64_t> modified;  // whole seconds since the epoch; none before it
  bool operator==(const LocalFile&) const = default;
};
platform::json::Ordered to_json(const LocalFile& file);

// The most recently changed entries of the folder's tree, newest first: the walk stops after
// 2,000 entries, skips heavy folders (".git", "node_modules", …) and links; at most 500 answered.
platform::Result<std::vector<LocalFile>> list_files(const std::filesystem::path& folder);
// A regular file's bytes, at most 10 MiB.
platform::Result<std::string> read_file(const std::filesystem::path& folder, std::string_view requested);

}  // namespace orvane_desktop::local_work
