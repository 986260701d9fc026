#pragma once
// The folder grant commands: the grants with the modes this computer offers, granting a folder
// the person chose, and withdrawing one.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "src/local_work/local_work.hpp"

namespace orvane_desktop::local_work {

struct LocalState {
  std::vector<Grant> grants;
  std::vector<std::string> modes;
  std::vector<std::string> computer_grants;  // ids of the active whole-computer consents
  // kRoutinePrunePending while a revoked folder's routine grants wait for the credential store.
  std::optional<std::string> notice;
  platform::json::Ordered to_json() const;
};

inline constexpr std::string_view kChooseFolderTitle = "Choose the folder your agents may work in";
// Grants are kept as text: a path whose name is not UTF-8 would be kept as another place.
inline constexpr std::string_view kFolderNameNotText =
    "This folder's path is not valid UTF-8 text, so it cannot be granted; rename it or choose another folder.";

// The ids of the active whole-computer consents (kept by the device link's consent store).
using ComputerGrants = std::function<platform::Result<std::vector<std::string>>()>;

platform::Result<LocalState> local_grants(const framework::Paths& paths, const ComputerGrants& computer_grants);

// The folder chooser: its title; the chosen path, or none when cancelled.
using ChooseFolder = std::function<void(const std::string& title, std::function<void(std::optional<std::string>)> done)>;

// Checks the mode, asks for a folder, then grants it (replacing an earlier grant of the same
// folder and forgetting coding consents inside it). None when the person cancelled. Blocks the
// calling worker until the person has chosen.
platform::Result<std::optional<Grant>> local_pick_folder(const framework::Paths& paths, Mode mode,
                                                         const ChooseFolder& choose);

// local_revoke, then the state as saved.
platform::Result<LocalState> revoke_folder(const framework::Paths& paths, const std::string& path,
                                           const RevokeRoutines& revoke_routines, const ComputerGrants& computer_grants);

}  // namespace orvane_desktop::local_work
