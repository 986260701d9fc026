#include "src/local_work/folders.hpp"

#include <filesystem>
#include <future>

#include "platform/text.hpp"
#include "src/local_work/grants.hpp"
#include "src/local_work/own_folders.hpp"
#include "src/settings/pending_revocations.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::local_work {

namespace fs = std::filesystem;

platform::json::Ordered LocalState::to_json() const {
  platform::json::Ordered out;
  auto list = platform::json::Ordered::array();
  for (const auto& g : grants) list.push_back(local_work::to_json(g));
  out["grants"] = std::move(list);
  out["modes"] = modes;
  out["computer_grants"] = computer_grants;
  out["notice"] = notice ? platform::json::Ordered(*notice) : platform::json::Ordered(nullptr);
  return out;
}

namespace {

// The grants, and whether folder prunes still wait for the routine store.
platform::Result<LocalState> state_with(const framework::Paths& paths, settings::Settings saved,
                                        const ComputerGrants& computer_grants) {
  LocalState state{std::move(saved.local_grants), modes(), {}, {}};
  ORVANE_TRY(state.computer_grants, computer_grants());
  auto owed_at = pending_revocations::path(paths);
  auto owed = owed_at ? pending_revocations::read(*owed_at) : platform::Result<pending_revocations::Pending>();
  if (owed && !owed->prunes.empty()) state.notice = std::string(kRoutinePrunePending);
  return state;
}

}  // namespace

platform::Result<LocalState> local_grants(const framework::Paths& paths, const ComputerGrants& computer_grants) {
  return state_with(paths, settings::load_or_quarantine(paths).settings, computer_grants);
}

platform::Result<std::optional<Grant>> local_pick_folder(const framework::Paths& paths, Mode mode,
                                                         const ChooseFolder& choose) {
  ORVANE_CHECK(validate_mode(mode));
  std::promise<std::optional<std::string>> chosen;
  auto answer = chosen.get_future();
  choose(std::string(kChooseFolderTitle),
         [&chosen](std::optional<std::string> path) { chosen.set_value(std::move(path)); });
  auto picked = answer.get();
  if (!picked) return std::optional<Grant>{};
  std::error_code ec;
  fs::path canonical = fs::canonical(*picked, ec);
  if (ec) return platform::fail(ec.message());
  if (!platform::text::valid_utf8(canonical.native())) return platform::fail(std::string(kFolderNameNotText));
  if (auto own = own_folder_grant_refusal(canonical.native())) return platform::fail(std::move(*own));
  Grant grant{canonical.native(), mode};
  auto updated = settings::update(paths, [&grant](settings::Settings& s) {
    std::erase_if(s.coding_consents, [&](const agent_session::Consent& c) { return within(grant.path, c.root); });
    std::erase_if(s.local_grants, [&](const Grant& g) { return g.path == grant.path; });
    s.local_grants.push_back(grant);
  });
  if (!updated) return platform::fail(updated.error());
  close_folder_sessions(grant.path);
  return std::optional<Grant>(grant);
}

platform::Result<LocalState> revoke_folder(const framework::Paths& paths, const std::string& path,
                                           const RevokeRoutines& revoke_routines, const ComputerGrants& computer_grants) {
  ORVANE_CHECK(local_revoke(paths, path, revoke_routines));
  // Read after the routine prune, which takes the folder's pending record off when it can.
  return state_with(paths, settings::load_or_quarantine(paths).settings, computer_grants);
}

}  // namespace orvane_desktop::local_work
