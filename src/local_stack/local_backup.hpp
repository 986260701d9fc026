#pragma once
// Backups of a local instance before an update, and the release rules of updates: reading,
// comparing and pinning platform release versions, and switching an instance's configuration
// to the release this build brings (with its roll-back). Blocking: from the blocking pool.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "platform/result.hpp"
#include "src/local_stack/local_instances.hpp"

namespace orvane_desktop::local_backup {

inline constexpr std::string_view kInvalidVersion = "The platform release version is invalid.";
inline constexpr std::string_view kNewerRelease =
    "This workspace uses a newer platform release. Update the Mirevo app before updating this workspace; its "
    "database was not changed.";
inline constexpr std::string_view kBackupFailed =
    "Could not back up the local workspace. The update was not applied.";
inline constexpr std::string_view kBackupTooLong = "The workspace backup took too long. The update was not applied.";
inline constexpr std::chrono::seconds kArchiveLimit{1800};

// "1.x.y": three parts of ASCII digits, each within 32 unsigned bits, the first 1.
platform::Result<std::array<std::uint32_t, 3>> version(std::string_view text);
// The release pinned by the first line "ORVANE_VERSION=…" of the instance's ".env" (quotes and
// white space around the value removed); none when there is no such line or its value is not a
// release. A ".env" that cannot be read is the system's error text.
platform::Result<std::optional<std::string>> pinned_version(const std::filesystem::path& dir);
// The pinned release, else the one the instance's app image reports.
platform::Result<std::string> current_version(const std::filesystem::path& docker, const std::filesystem::path& dir,
                                              const local_instances::Instance& instance);
// Refuses a target older than the current release.
platform::Status prevent_downgrade(std::string_view current, std::string_view target);
// Notes the update as unfinished with this backup as the one to return to (unless a note is
// there already), then pins the target release in ".env" and takes "docker-compose.update.yml" as
// the stack definition; on failure ".env" and "docker-compose.yml" are put back from the backup,
// and once they are, the note this call made goes.
platform::Status apply_configuration(const std::filesystem::path& dir, const std::filesystem::path& backup,
                                     std::string_view target);
// Copies the backup's ".env" and then its "docker-compose.yml" over the instance's, each written
// beside and renamed; the second is not tried when the first fails.
platform::Status restore_configuration(const std::filesystem::path& dir, const std::filesystem::path& backup);
// Whether the instance's ".env" and "docker-compose.yml" hold what the backup's do (no, when any
// of them cannot be read): what the release started from them would be the backup's.
bool same_configuration(const std::filesystem::path& dir, const std::filesystem::path& backup);

// An update that switched the configuration and has not finished since, so that its new release
// may have changed the database: the backup taken before it, when that backup is still whole.
struct Unfinished {
  std::optional<std::filesystem::path> backup;
};
std::optional<Unfinished> unfinished(const std::filesystem::path& dir);
// The update finished: the instance's database is the new release's, whole.
platform::Status finished(const std::filesystem::path& dir);

// Removes the backups that a kill cut before they were whole: folders of "backups" named as
// `snapshot` names them that hold only what it writes and no whole marker, but never the one an
// unfinished update names. A note that cannot be read removes nothing (its sentence is given).
platform::Status remove_cut(const std::filesystem::path& dir);

// Whether a backup folder is whole: its marker holds exactly what `snapshot` writes last, and the
// keys, the stack definitions and both archives are there, each a regular file of its own.
bool whole(const std::filesystem::path& backup);

// A complete backup in "backups/{uuid}": the deployment files and keys, the database dump and the
// media archive, then "complete". The folders are 0700 and every file in them 0600, since they
// hold the instance's secrets. Each archive is on disk, and the folder's entries too, before the
// marker is written, and the marker before the backup is given. A backup that fails is removed.
// Gives the backup's folder.
platform::Result<std::filesystem::path> snapshot(const std::filesystem::path& docker, const std::filesystem::path& dir,
                                                 const local_instances::Instance& instance,
                                                 std::chrono::seconds limit = kArchiveLimit);
// Runs the command with its standard output going straight into a new file (0600, which must
// not exist yet), within `limit`, and flushes the file to disk.
platform::Status write_archive(platform::process::Command command, const std::filesystem::path& target,
                               std::chrono::seconds limit = kArchiveLimit);

}  // namespace orvane_desktop::local_backup
