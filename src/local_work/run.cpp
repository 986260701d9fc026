#include "src/local_work/run.hpp"

#include <filesystem>
#include <utility>

#include "platform/async.hpp"
#include "src/local_work/grants.hpp"
#include "src/local_work/local_fs.hpp"

namespace orvane_desktop::local_work {

namespace fs = std::filesystem;
using platform::async::Task;

namespace {

Answer denied(std::string message) { return std::unexpected(Refusal::make("denied", std::move(message))); }

std::optional<Mode> mode_of(const nlohmann::json& args) {
  auto it = args.find("mode");
  if (it == args.end()) return std::nullopt;
  auto mode = read_mode(platform::json::Node(*it));
  if (!mode) return std::nullopt;
  return *mode;
}

Task<Answer> serve(const Authorities& authorities, std::string op, std::string folder, Mode mode,
                   nlohmann::json args, bool pre_approved, platform::async::StopSignal cancelled) {
  if (op == "shell.run") {
    Ask ask = authorities.ask ? authorities.ask : Ask(allowed);
    auto ran = shell(std::move(folder), mode, std::move(args), pre_approved, std::move(ask));
    co_return co_await std::move(ran);
  }
  auto done = files(std::move(op), fs::path(std::move(folder)), std::move(args), mode, std::nullopt, std::move(cancelled));
  co_return co_await std::move(done);
}

}  // namespace

Task<Answer> run(Authorities authorities, std::string op, nlohmann::json args, platform::async::StopSignal cancelled) {
  auto root = text(args, "root");
  if (!root) co_return std::unexpected(root.error());
  auto mode = mode_of(args);
  if (!mode) co_return denied(std::string(kNoMode));
  auto context = authorities.context ? authorities.context(args)
                                     : platform::Result<shell_core::routine_grants::WorkContext>(platform::fail("No work context."));
  if (!context) co_return denied(context.error());
  const bool names_consent = args.contains("computer_grant");

  if (const auto* scope = context->scope()) {
    const Mode routine_mode = scope->operations.write ? Mode::WorkspaceWrite : Mode::ReadOnly;
    if (*mode != routine_mode || names_consent) co_return denied(std::string(kRoutineLimits));
    if (!authorities.routine_check) co_return denied("Routine permissions are unavailable");
    auto checking = authorities.routine_check(*scope, *root, op);
    auto folder = co_await std::move(checking);
    if (!folder) co_return denied(folder.error());
    auto served = serve(authorities, std::move(op), std::move(*folder), *mode, std::move(args), false, cancelled);
    co_return co_await std::move(served);
  }

  if (names_consent) {
    auto consent = authorities.computer_check ? authorities.computer_check(args)
                                              : platform::Status(platform::fail("Whole-computer access is unavailable."));
    if (!consent) co_return denied(consent.error());
    if (op == "shell.run") {
      auto served = serve(authorities, std::move(op), *root, *mode, std::move(args), true, cancelled);
      co_return co_await std::move(served);
    }
    auto unrestricted = files_unrestricted(std::move(op), *root, std::move(args), *mode, cancelled);
    co_return co_await std::move(unrestricted);
  }

  auto folder = granted_folder(authorities.paths, *root, *mode);
  if (!folder) co_return std::unexpected(folder.error());
  auto served = serve(authorities, std::move(op), std::move(*folder), *mode, std::move(args), false, cancelled);
  co_return co_await std::move(served);
}

Task<Answer> files_unrestricted(std::string op, std::string root, nlohmann::json args, Mode mode,
                                platform::async::StopSignal cancelled) {
  auto path = text(args, "path");
  if (!path) co_return std::unexpected(path.error());
  const fs::path asked(*path);
  // ".." taken by its text, as in a granted folder; at the root it stays there.
  std::string full;
  for (const auto& name : local_fs::names_of((asked.is_absolute() ? asked : fs::path(root) / asked).native())) {
    if (name == ".") continue;
    if (name == "..") {
      if (!full.empty()) full.erase(full.rfind('/'));
      continue;
    }
    full += "/" + name;
  }
  // The path goes on as its bytes, named as it was; the file tool follows its links from the root.
  auto done = files(std::move(op), "/", std::move(args), mode, full.empty() ? "/" : full, std::move(cancelled));
  co_return co_await std::move(done);
}

}  // namespace orvane_desktop::local_work
