#pragma once
// Folder grants turned into folders a call may work in, the modes this computer offers, and the
// one mapping of an I/O error to a refusal.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/paths.hpp"
#include "platform/result.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/local_work.hpp"

namespace orvane_desktop::local_work {

// "No such file: {path}" (not_found), "Not allowed: {path}" (denied), "{path} is a folder"
// (is_dir), else "{path}: {error}" (io).
Refusal io_refusal(const local_fs::Error& error, std::string_view path);

// Whether a bubblewrap help text offers `option` (as a whole word).
bool offers_option(std::string_view help, std::string_view option);
// Whether a bubblewrap help text offers descriptor binds (the word "--bind-fd").
bool supports_descriptor_binds(std::string_view help);

// A bubblewrap that binds descriptors, and what else of use its help offers.
struct Bubblewrap {
  std::filesystem::path program;
  // "--disable-userns": no user namespaces inside the sandbox.
  bool disables_userns = false;
  // The program, with its arguments, that runs bubblewrap in a mount namespace of its own whose
  // mounts are private, so that the sandbox's mounts follow none of this computer's later ones
  // ("unshare ... --propagation private --"); empty where that cannot be had.
  std::vector<std::string> private_mounts = {};
};
// The first "bwrap" on PATH when its "--help" (run with an empty environment, at most 2 seconds)
// offers descriptor binds, asked through the private mount namespace where one can be made; the
// system's error (an errno value) when it could not be run to tell. Probed on every call, blocking.
std::expected<std::optional<Bubblewrap>, int> probe_bwrap();
// The same, nothing where it could not be run.
std::optional<Bubblewrap> usable_bwrap();
// The program of usable_bwrap.
std::optional<std::filesystem::path> descriptor_bwrap();
// "read_only", then "workspace_write" when a usable bubblewrap is found, then "full_access".
std::vector<std::string> modes();
// "workspace_write" needs a usable bubblewrap.
platform::Status validate_mode(Mode mode);

// The grant whose path is exactly `folder` (no normalisation), when its mode is at least `required`.
std::expected<std::string, Refusal> granted_folder(const framework::Paths& app, std::string_view folder,
                                                   Mode required);
// As granted_folder, else the canonical form of `path` when it is a directory inside a grant
// (component-wise) whose mode is at least `required`.
std::expected<std::string, Refusal> granted_folder_within(const framework::Paths& app, std::string_view path,
                                                          Mode required);
// The grant whose path is exactly `folder`, whatever its mode.
platform::Result<std::string> granted_root(const framework::Paths& app, std::string_view folder);
// Changes are refused in a read_only grant.
std::expected<void, Refusal> writable(Mode mode);

}  // namespace orvane_desktop::local_work
