#pragma once
// What taking routine access back still owes the routine store: the folders whose routine grants
// must go and the routine grants (by id) taken back while that store could not be read or
// written. Kept in "routine-revocations.json" beside the store, so that it is lost only together
// with the store it prunes, never with the settings; every load of the store applies it before
// the list is trusted (src/device/routine_access.hpp).
//
// An older settings file held these records itself ("pending_routine_prunes" and
// "pending_routine_revokes"); the settings store hands them over here whenever it meets them, and
// the first read here, while this file does not exist yet, has the settings file read for them.
//
// Every change is a read-modify-write of the whole file under one process-wide lock, written
// atomically before it returns. The lock is taken after SETTINGS_IO, never before it. Failures
// are "Cannot read {path}: {error}" or "Cannot write {path}: {error}".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/paths.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::pending_revocations {

inline constexpr std::string_view kFileName = "routine-revocations.json";

struct Pending {
  // Folders: every routine grant whose root is exactly one of them goes.
  std::vector<std::string> prunes;
  // Routine grant ids (this computer's own random ones, so the id alone names the grant).
  std::vector<std::string> revokes;

  bool empty() const { return prunes.empty() && revokes.empty(); }
  bool operator==(const Pending&) const = default;
};

// The file beside the routine store at `store`.
std::filesystem::path beside(const std::filesystem::path& store);
// The file in the configuration folder.
platform::Result<std::filesystem::path> path(const framework::Paths& paths);

// What is owed. While the file does not exist, the settings file beside it is read first for what
// an older one holds, and a settings file that cannot be read fails this read too. A file that
// cannot be read, or is not such a record, is a failure, never "nothing owed".
platform::Result<Pending> read(const std::filesystem::path& file);
// Adds what is not there yet.
platform::Status add(const std::filesystem::path& file, const Pending& more);
// Takes these off; what was added since stays.
platform::Status take_off(const std::filesystem::path& file, const Pending& done);
// Nothing owed, whatever the file held or whether it could be read: the store it prunes was
// emptied.
platform::Status reset(const std::filesystem::path& file);

// For the settings store, which holds SETTINGS_IO: adds what an older settings file held, and
// creates the file (empty when there is nothing) so that the settings need not be read for it
// again. Never reads the settings.
platform::Status adopt(const std::filesystem::path& file, const Pending& older);

// The file form: {"prunes": [...], "revokes": [...]}, compact. Reading skips unknown keys and
// refuses a repeated key or a value of another type.
platform::Result<Pending> parse(std::string_view text);
std::string write(const Pending& pending);

}  // namespace orvane_desktop::pending_revocations
