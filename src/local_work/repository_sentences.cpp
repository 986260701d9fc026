#include "src/local_work/repository_sentences.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text.hpp"

namespace orvane_desktop::local_work {

namespace {

// 1000000 as "1,000,000".
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// 2000 ms as "2 seconds", 300 ms as "0.3 seconds".
std::string seconds(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  std::string out = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string tenths = std::to_string((ms % 1000 + 99) / 100);
    out += "." + tenths;
  }
  return out + (ms == 1000 ? " second" : " seconds");
}

// A mount point as the person reads it.
std::string shown(const std::string& path) { return platform::text::lossy_utf8(path); }

// " (the file systems mounted in it at /a and /b counted too)", or nothing without any.
std::string counted_too(const std::vector<std::string>& mounts) {
  if (mounts.empty()) return {};
  constexpr std::size_t kNamed = 3;
  std::string out = mounts.size() == 1 ? " (the file system mounted in it at " : " (the file systems mounted in it at ";
  const std::size_t named = std::min(mounts.size(), kNamed);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) out += i + 1 == named && mounts.size() <= kNamed ? " and " : ", ";
    out += shown(mounts[i]);
  }
  if (mounts.size() > kNamed) out += " and " + std::to_string(mounts.size() - kNamed) + " more";
  return out + " counted too)";
}

constexpr std::string_view kWithoutIt = "; unmount it or grant a folder without it, or use full access.";

}  // namespace

Refusal command_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits) {
  switch (unheld.why) {
    case Unheld::linked_repository:
      return Refusal::make("denied", std::string(kLinkedRepository));
    case Unheld::linked_git_config:
      return Refusal::make("denied", std::string(kLinkedGitConfig));
    case Unheld::linked_template:
      return Refusal::make("denied", std::string(kLinkedTemplate));
    case Unheld::hard_linked:
      return Refusal::make("denied", std::string(kHardLinked));
    case Unheld::person_git_config:
      return Refusal::make("denied", "Commands do not run sandboxed in a folder that holds the place of your own git "
                                     "config (" + shown(unheld.detail) + "), where a command could make or replace "
                                     "it; grant a folder inside it, or use full access.");
    case Unheld::too_many_files:
      return Refusal::make("denied", "This folder holds more than " + grouped(limits.entries) + " files" +
                                         counted_too(unheld.mounts) + ", too many to find every repository in it before a command runs; "
                                         "grant a smaller folder, or use full access.");
    case Unheld::unanswered_mount:
      return Refusal::make("io", "Commands do not run sandboxed in this folder: the file system mounted at " +
                                     shown(unheld.mount) + " did not answer within " + seconds(limits.answer) +
                                     ", so the repositories on it cannot be found" + std::string(kWithoutIt));
    case Unheld::unwalked_mount:
      return Refusal::make("io", "Commands do not run sandboxed in this folder: the file system mounted at " +
                                     shown(unheld.mount) + " could not be searched for repositories (" +
                                     shown(unheld.detail) + ")" + std::string(kWithoutIt));
    case Unheld::ignored_case:
    case Unheld::ignored_case_numbers:
      return Refusal::make("denied", "Commands do not run sandboxed in this folder: the file system mounted at " +
                                         shown(unheld.mount) + " ignores letter case, so the repositories on it "
                                         "cannot be kept read-only under every spelling of their names" +
                                         std::string(kWithoutIt));
    case Unheld::unreadable:
      break;
  }
  return Refusal::make("io", "The repositories in the folder could not be read: " + shown(unheld.detail));
}

Refusal change_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits) {
  switch (unheld.why) {
    case Unheld::linked_repository:
    case Unheld::linked_git_config:
      return Refusal::make("denied",
                           "Not allowed: a repository in this folder takes its files through a link, so they cannot be "
                           "kept read-only here; use full access.");
    case Unheld::linked_template:
      return Refusal::make("denied",
                           "Not allowed: git takes the template folder it copies into new repositories from a link in "
                           "this folder, so it cannot be kept read-only here; use full access.");
    case Unheld::hard_linked:
      return Refusal::make("denied",
                           "Not allowed: a repository in this folder has hooks, git config or programs with another "
                           "name (a hard link), so they cannot be kept read-only here; use full access.");
    case Unheld::person_git_config:
      return Refusal::make("denied", "Not allowed: this folder holds the place of your own git config (" +
                                         shown(unheld.detail) + "), where a change could make or replace it; grant a "
                                         "folder inside it, or use full access.");
    case Unheld::too_many_files:
      return Refusal::make("denied", "Not allowed: this folder holds more than " + grouped(limits.entries) +
                                         " files" + counted_too(unheld.mounts) + ", too many to find every repository in it first; grant a smaller "
                                         "folder, or use full access.");
    case Unheld::unanswered_mount:
      return Refusal::make("io", "Not allowed: the file system mounted at " + shown(unheld.mount) +
                                     " did not answer within " + seconds(limits.answer) +
                                     ", so the repositories on it cannot be kept read-only here" +
                                     std::string(kWithoutIt));
    case Unheld::unwalked_mount:
      return Refusal::make("io", "Not allowed: the file system mounted at " + shown(unheld.mount) +
                                     " could not be searched for repositories (" + shown(unheld.detail) + ")" +
                                     std::string(kWithoutIt));
    case Unheld::ignored_case_numbers:
      return Refusal::make("denied", "Not allowed: the file system mounted at " + shown(unheld.mount) +
                                         " ignores letter case and numbers a file differently under each spelling "
                                         "of its name, so the repositories on it cannot be told from other files "
                                         "here" + std::string(kWithoutIt));
    case Unheld::ignored_case:  // stops commands only: the file tool judges by what a change lands on
    case Unheld::unreadable:
      break;
  }
  return Refusal::make("io", "The repositories in the folder could not be read: " + shown(unheld.detail));
}

}  // namespace orvane_desktop::local_work
