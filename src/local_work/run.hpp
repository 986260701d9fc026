#pragma once
// The authority under which a server call's "fs." op or "shell.run" works on this computer: a
// routine grant, a whole-computer consent named by the call, or a folder grant with its mode. The
// checks that live with the device link's consent stores come in as `Authorities`.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/paths.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell_core/routine_grants.hpp"
#include "src/local_work/files.hpp"
#include "src/local_work/shell.hpp"

namespace orvane_desktop::local_work {

struct Authorities {
  framework::Paths paths;  // where the folder grants are kept
  // The call's work context ("work_context"), or the sentence the call is refused with.
  std::function<platform::Result<shell_core::routine_grants::WorkContext>(const nlohmann::json& args)> context;
  // A routine's folder for one op under its scope, or the sentence.
  std::function<platform::async::Task<platform::Result<std::string>>(shell_core::routine_grants::RoutineScope scope, std::string root,
                                                                    std::string op)>
      routine_check;
  // The whole-computer consent the call names, or the sentence.
  std::function<platform::Status(const nlohmann::json& args)> computer_check;
  // The question before an unsandboxed command; `allowed` when unset.
  Ask ask;
};

inline constexpr std::string_view kNoMode = "No mode was named.";
inline constexpr std::string_view kRoutineLimits = "Routine access cannot use full-computer or a different folder mode";

// "shell.run" or any "fs." op, after the authority steps in their order. `cancelled` is the call's
// (src/local_work/files.hpp).
platform::async::Task<Answer> run(Authorities authorities, std::string op, nlohmann::json args,
                                  platform::async::StopSignal cancelled = {});

// A file op under a whole-computer consent: "path" (relative to `root`, or absolute) taken
// beneath the file system's root, which the file tool then takes as its folder: every link is
// followed wherever it leads, as in a granted folder links that stay inside it are ("fs.remove"
// acts on a link itself), and the application's own folders are judged at its end.
platform::async::Task<Answer> files_unrestricted(std::string op, std::string root, nlohmann::json args, Mode mode,
                                                 platform::async::StopSignal cancelled = {});

}  // namespace orvane_desktop::local_work
