// Revoking a folder grant. Kept apart from the process-tree code so that the settings store
// stays out of that file's dependencies.

#include <filesystem>
#include <mutex>

#include "platform/log.hpp"
#include "src/local_work/local_work.hpp"
#include "src/settings/pending_revocations.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::local_work {

namespace {
std::mutex close_lock;
CloseFolderSessions close_hook;
}  // namespace

void set_close_folder_sessions(CloseFolderSessions close) {
  std::lock_guard lock(close_lock);
  close_hook = std::move(close);
}

void close_folder_sessions(const std::filesystem::path& folder) {
  CloseFolderSessions close;
  {
    std::lock_guard lock(close_lock);
    close = close_hook;
  }
  if (close) close(folder);
}

platform::Result<std::vector<Grant>> local_revoke(const framework::Paths& paths, const std::string& path,
                                                  const RevokeRoutines& revoke_routines) {
  // The folder's routine prune is recorded beside the routine store before its grant goes, so no
  // cut leaves the folder's routine grants honoured after its grant is gone (a cut between the
  // two costs those routine grants and keeps the folder's grant, which the person sees).
  ORVANE_TRY(auto owed_at, pending_revocations::path(paths));
  ORVANE_CHECK(pending_revocations::add(owed_at, {{path}, {}}));
  auto updated = settings::update(paths, [&path](settings::Settings& s) {
    std::erase_if(s.coding_consents, [&](const agent_session::Consent& c) { return within(path, c.root); });
    std::erase_if(s.local_grants, [&](const Grant& g) { return g.path == path; });
  });
  if (!updated) return platform::fail(updated.error());
  // Closing never waits for an adapter to end.
  close_folder_sessions(path);
  const auto pruned = revoke_routines ? revoke_routines(path) : platform::fail("Routine permissions are unavailable");
  if (!pruned) platform::log::line("Could not remove the revoked folder's routine permissions yet", pruned.error());
  return updated->settings.local_grants;
}

}  // namespace orvane_desktop::local_work
