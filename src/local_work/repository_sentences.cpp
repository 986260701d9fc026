#include "src/local_work/repository_sentences.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text.hpp"
#include "src/local_work/own_folders.hpp"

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

// A path as the person reads it.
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

// A place git reads, as the sentences call it, and what names it: "the hooks folder
// project/.githooks (core.hooksPath in ~/.gitconfig)".
std::string called(const GitPlace& p) {
  std::string out;
  switch (p.kind) {
    case GitPlaceKind::git_directory: out = "the git directory "; break;
    case GitPlaceKind::hooks: out = "the hooks folder "; break;
    case GitPlaceKind::hook: out = "the hook "; break;
    case GitPlaceKind::templates: out = "the template folder "; break;
    case GitPlaceKind::template_entry: out = "the template file "; break;
    case GitPlaceKind::git_config: out = "the git config file "; break;
    case GitPlaceKind::own_git_config: out = "your own git config "; break;
    case GitPlaceKind::program: out = "the program "; break;
    case GitPlaceKind::file: out = "the file "; break;
  }
  out += shown(p.place);
  if (!p.option.empty() && !p.config.empty()) {
    out += " (" + shown(p.option) + " in " + shown(p.config) + ")";
  } else if (!p.option.empty()) {
    out += " (" + shown(p.option) + ")";
  } else if (!p.config.empty()) {
    out += " (named in " + shown(p.config) + ")";
  }
  return out;
}

// How it stands; `commands` adds what a command could do with it.
std::string standing(const GitPlace& p, bool commands) {
  switch (p.state) {
    case GitPlaceState::missing:
      return commands ? "is not there yet, and a command could make it" : "is not there yet";
    case GitPlaceState::link: {
      std::string out = p.link.empty() ? "is a link" : "is reached through the link " + shown(p.link);
      if (!p.target.empty()) out += " to " + shown(p.target);
      return commands ? out + ", which a command could replace" : out;
    }
    case GitPlaceState::hard_linked:
      return commands ? "has another name (a hard link), through which a command could change it"
                      : "has another name (a hard link)";
    case GitPlaceState::unreadable:
      return "cannot be looked at (" + shown(p.error) + ")" + (commands ? ", so a command could change it unseen" : "");
  }
  return {};
}

bool folder_kind(GitPlaceKind kind) {
  return kind == GitPlaceKind::git_directory || kind == GitPlaceKind::hooks || kind == GitPlaceKind::templates;
}

// What the person can do before full access.
std::string remedy(const GitPlace& p) {
  // Out of the grant, it stops nothing.
  if (p.kind == GitPlaceKind::own_git_config && p.state != GitPlaceState::missing) {
    GitPlace as_file = p;
    as_file.kind = GitPlaceKind::git_config;
    return remedy(as_file) + ", grant a folder that does not hold it";
  }
  switch (p.state) {
    case GitPlaceState::missing:
      switch (p.kind) {
        case GitPlaceKind::git_directory:
          return p.config.empty() ? "make that repository there" : "make that repository there or remove " + shown(p.config);
        case GitPlaceKind::own_git_config:
          return "create it as a file (it may be empty), grant a folder that does not hold it";
        case GitPlaceKind::hooks:
        case GitPlaceKind::templates:
          return "create it as a folder";
        case GitPlaceKind::file:
          return "create it";
        default:
          return "create it as a file";
      }
    case GitPlaceState::link:
      if (!p.target.empty()) return "replace the link with a .git file that reads \"gitdir: " + shown(p.target) + "\"";
      if (!p.link.empty()) return "replace " + shown(p.link) + " with the folder it points to";
      return std::string("replace the link with the ") + (folder_kind(p.kind) ? "folder" : "file") + " it points to";
    case GitPlaceState::hard_linked:
      return "make it a file of its own (copy it, then move the copy over it)";
    case GitPlaceState::unreadable:
      return "make it readable to you";
  }
  return {};
}

constexpr std::string_view kYourself = "; make the change yourself, or use full access.";

}  // namespace

Refusal held_refusal(std::string_view path, bool through_links, const std::optional<Reached>& reached) {
  const std::string named = shown(std::string(path));
  if (!reached) {
    return Refusal::make("denied", "Not allowed: " + named + " has a .git name, which git takes for a repository's "
                                   "own files, and those are read-only here" + std::string(kYourself));
  }
  const std::string place = called(reached->place);
  const bool itself = !through_links && named == shown(reached->place.place);
  std::string what;
  switch (reached->how) {
    case Reached::How::inside:
      what = itself ? place + " is read-only here, since git reads it"
                    : named + (through_links ? " leads into " : " lies in ") + place +
                          ", which is read-only here, since git reads it";
      break;
    case Reached::How::holds:
      what = reached->there ? "removing " + named + " would remove " + place + ", which is read-only here, since git reads it"
                            : named + " holds the place of " + place + ", which is not there yet and is kept so here";
      break;
    case Reached::How::makes:
      what = (itself ? "this would make " : named + " would make ") + place +
             ", which is not there yet: git would read what an agent put there";
      break;
  }
  return Refusal::make("denied", "Not allowed: " + what + std::string(kYourself));
}

Refusal command_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits) {
  switch (unheld.why) {
    case Unheld::git_place:
      return Refusal::make("denied", "Commands do not run sandboxed in this folder: " + called(unheld.place) + " " +
                                         standing(unheld.place, true) + "; " + remedy(unheld.place) +
                                         ", or use full access.");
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
    case Unheld::ignored_case_own:
      return Refusal::make("denied", "Commands do not run sandboxed in this folder: the file system mounted at " +
                                         shown(unheld.mount) + " ignores letter case, so Mirevo's own folder on it "
                                         "cannot be hidden from commands under every spelling of its name" +
                                         std::string(kWithoutIt));
    case Unheld::own_folder:
      return Refusal::make("denied", own_folder_command_refusal(unheld.mount));
    case Unheld::own_link:
      return Refusal::make("denied", own_link_command_refusal(unheld.detail, unheld.mount));
    case Unheld::unreadable:
      break;
  }
  return Refusal::make("io", "The repositories in the folder could not be read: " + shown(unheld.detail));
}

Refusal change_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits) {
  switch (unheld.why) {
    case Unheld::git_place:
      return Refusal::make("denied", "Not allowed: " + called(unheld.place) + " " + standing(unheld.place, false) +
                                         ", so it cannot be kept read-only here; " + remedy(unheld.place) +
                                         ", or use full access.");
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
    case Unheld::own_folder:
      return Refusal::make("denied", "Not allowed: this folder is in Mirevo's own folder (" + shown(unheld.mount) +
                                         "), which agents never use.");
    case Unheld::ignored_case:  // stops commands only: the file tool judges by what a change lands on
    case Unheld::ignored_case_own:
    case Unheld::own_link:
    case Unheld::unreadable:
      break;
  }
  return Refusal::make("io", "The repositories in the folder could not be read: " + shown(unheld.detail));
}

}  // namespace orvane_desktop::local_work
