#include "src/local_work/repository_sentences.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/text.hpp"
#include "src/local_work/own_folders.hpp"

namespace orvane_desktop::local_work {

// A path's bytes as the person reads them.
using platform::text::lossy_utf8;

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

// "a, b and c", or the first three and "and N more".
std::string listed(const std::vector<std::string>& names) {
  constexpr std::size_t kNamed = 3;
  std::string out;
  const std::size_t named = std::min(names.size(), kNamed);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) out += i + 1 == named && names.size() <= kNamed ? " and " : ", ";
    out += lossy_utf8(names[i]);
  }
  if (names.size() > kNamed) out += " and " + std::to_string(names.size() - kNamed) + " more";
  return out;
}

// " (the file systems mounted in it at /a and /b counted too)", or nothing without any.
std::string counted_too(const std::vector<std::string>& mounts) {
  if (mounts.empty()) return {};
  return std::string(mounts.size() == 1 ? " (the file system mounted in it at " : " (the file systems mounted in it at ") +
         listed(mounts) + " counted too)";
}

// Who is stopped: a command that would run sandboxed, or a change by the file tool.
enum class Stopped : std::uint8_t { command, change };

std::string opening(Stopped who) {
  return who == Stopped::command ? "Commands do not run sandboxed in this folder: " : "Not allowed: ";
}

std::string mounted(const std::string& mount) { return "the file system mounted at " + lossy_utf8(mount); }

constexpr std::string_view kWithoutIt = "; unmount it or grant a folder without it, or use full access.";
constexpr std::string_view kFullAccess = ", or use full access.";

bool this_folder(const GitPlace& p) {
  return p.kind == GitPlaceKind::git_directory && (p.place.empty() || p.place == ".");
}

// A place git reads, as the sentences call it, and what names it: "the hooks folder
// project/.githooks (core.hooksPath in your global git configuration)".
std::string called(const GitPlace& p) {
  if (this_folder(p)) return "this folder, a git directory";
  std::string_view what;
  switch (p.kind) {
    case GitPlaceKind::git_directory: what = "git directory"; break;
    case GitPlaceKind::hooks: what = "hooks folder"; break;
    case GitPlaceKind::hook: what = "hook"; break;
    case GitPlaceKind::templates: what = "template folder"; break;
    case GitPlaceKind::template_entry: what = "template file"; break;
    case GitPlaceKind::git_config: what = "git config file"; break;
    case GitPlaceKind::own_git_config: what = "git config"; break;
    case GitPlaceKind::program: what = "program"; break;
    case GitPlaceKind::file: what = "file"; break;
  }
  const bool own = p.kind == GitPlaceKind::own_git_config;
  std::string out;
  if (p.outside) {
    // Where it lies is not told.
    out = (own ? "your own " : "a ") + std::string(what) + " outside this folder";
  } else {
    out = (own ? "your own " : "the ") + std::string(what) + " " + lossy_utf8(p.place);
  }
  if (!p.option.empty() && !p.config.empty()) {
    out += " (" + lossy_utf8(p.option) + " in " + lossy_utf8(p.config) + ")";
  } else if (!p.option.empty()) {
    out += " (" + lossy_utf8(p.option) + ")";
  } else if (!p.config.empty()) {
    out += " (named in " + lossy_utf8(p.config) + ")";
  }
  // It reads as a home folder, which it is not.
  if (p.literal_tilde) out += ", in a folder named ~ (git does not expand ~ there),";
  return out;
}

bool folder_kind(GitPlaceKind kind) {
  return kind == GitPlaceKind::git_directory || kind == GitPlaceKind::hooks || kind == GitPlaceKind::templates;
}

// Where a link leads, as far as the agent may be told.
std::string leads_to(const GitPlace& p) {
  if (p.points_outside) return folder_kind(p.kind) ? "a folder outside this one" : "a file outside this folder";
  if (!p.target.empty()) return lossy_utf8(p.target);
  return lossy_utf8(p.points_to);
}

// How it stands; for a command, also what the command could do with it.
std::string standing(const GitPlace& p, Stopped who) {
  const bool command = who == Stopped::command;
  switch (p.state) {
    case GitPlaceState::held:
      break;
    case GitPlaceState::missing:
      return command ? "is not there yet, and a command could make it" : "is not there yet";
    case GitPlaceState::link: {
      const std::string to = leads_to(p);
      std::string out = p.link.empty() ? "is a link" : "is reached through the link " + lossy_utf8(p.link);
      if (!to.empty()) out += (p.link.empty() ? " to " : ", which leads to ") + to;
      return command ? out + ", which a command could replace" : out;
    }
    case GitPlaceState::hard_linked: {
      std::string out = p.other.empty() ? "has another name (a hard link)"
                                        : "has another name, " + lossy_utf8(p.other) + " (a hard link)";
      return command ? out + ", through which a command could change it" : out;
    }
    case GitPlaceState::unreadable: {
      std::string out = p.unsearchable.empty()
                            ? "cannot be looked at (" + lossy_utf8(p.error) + ")"
                            : "cannot be looked at, since " + lossy_utf8(p.unsearchable) + " cannot be looked into (" +
                                  lossy_utf8(p.error) + ")";
      return command ? out + ", so a command could change it unseen" : out;
    }
  }
  return {};
}

// What the person can do about the link before full access.
std::string unlinked(const GitPlace& p) {
  if (p.kind == GitPlaceKind::git_directory && (!p.target.empty() || p.points_outside)) {
    if (p.points_outside) {
      return "replace the link with a .git file that reads \"gitdir: \" and the path of the folder it points to";
    }
    return "replace the link with a .git file that reads \"gitdir: " + lossy_utf8(p.target) + "\"";
  }
  if (!p.link.empty()) return "replace " + lossy_utf8(p.link) + " with the folder it points to";
  return std::string("replace the link with the ") + (folder_kind(p.kind) ? "folder" : "file") + " it points to";
}

// What the person can do before full access.
std::string remedy(const GitPlace& p) {
  // Kept in step elsewhere (a dotfiles manager links it): a folder inside comes first.
  if (p.kind == GitPlaceKind::own_git_config && p.state == GitPlaceState::link) {
    return "grant a folder inside this one that does not hold it, " + unlinked(p);
  }
  // Out of the grant, it stops nothing.
  if (p.kind == GitPlaceKind::own_git_config && p.state != GitPlaceState::missing) {
    GitPlace as_file = p;
    as_file.kind = GitPlaceKind::git_config;
    return remedy(as_file) + ", grant a folder that does not hold it";
  }
  switch (p.state) {
    case GitPlaceState::held:
      break;
    case GitPlaceState::missing:
      switch (p.kind) {
        case GitPlaceKind::git_directory:
          return p.config.empty() ? "make that repository there" : "make that repository there or remove " + lossy_utf8(p.config);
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
      return unlinked(p);
    case GitPlaceState::hard_linked:
      return "make it a file of its own (copy it, then move the copy over it)";
    case GitPlaceState::unreadable:
      return "make " + (p.unsearchable.empty() ? std::string("it") : lossy_utf8(p.unsearchable)) + " readable to you";
  }
  return {};
}

// " (so are 2 more places: a and b)", or nothing without more.
std::string so_are(const std::vector<std::string>& more) {
  if (more.empty()) return {};
  return (more.size() == 1 ? " (so is 1 more place: " : " (so are " + std::to_string(more.size()) + " more places: ") +
         listed(more) + ")";
}

// The remedy for the place and, where more stand as it does, for each of them.
std::string remedies(const GitPlace& p, const std::vector<std::string>& more) {
  std::string out = remedy(p);
  if (!more.empty() && out.starts_with("create it")) out.replace(0, 9, "create each");
  return out;
}

Refusal unheld_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits, Stopped who) {
  if (auto refusal = open_files_refusal(unheld.error)) return *refusal;
  const std::string open = opening(who);
  const bool command = who == Stopped::command;
  switch (unheld.why) {
    case Unheld::git_place:
      return Refusal::make("denied", open + called(unheld.place) + " " + standing(unheld.place, who) +
                                         so_are(unheld.more) +
                                         (command ? "; " : ", so it cannot be kept read-only here; ") +
                                         remedies(unheld.place, unheld.more) + std::string(kFullAccess));
    case Unheld::too_many_files:
      return Refusal::make("denied", (command ? std::string("This folder") : open + "this folder") + " holds more than " +
                                         grouped(limits.entries) + " files" + counted_too(unheld.mounts) +
                                         ", too many to find every repository in it " +
                                         (command ? "before a command runs" : "first") +
                                         "; grant a smaller folder" + std::string(kFullAccess));
    case Unheld::unanswered_mount:
      return Refusal::make("io", open + mounted(unheld.mount) + " did not answer within " + seconds(limits.answer) +
                                     ", so the repositories on it cannot be " +
                                     (command ? "found" : "kept read-only here") + std::string(kWithoutIt));
    case Unheld::unwalked_mount:
      return Refusal::make("io", open + mounted(unheld.mount) + " could not be searched for repositories (" +
                                     lossy_utf8(unheld.detail) + ")" + std::string(kWithoutIt));
    case Unheld::ignored_case:
      // The file tool judges by what a change lands on: only commands are stopped.
      if (!command) break;
      [[fallthrough]];
    case Unheld::ignored_case_numbers:
      if (command) {
        return Refusal::make("denied", open + mounted(unheld.mount) +
                                           " ignores letter case, so the repositories on it cannot be kept read-only "
                                           "under every spelling of their names" + std::string(kWithoutIt));
      }
      return Refusal::make("denied", open + mounted(unheld.mount) +
                                         " ignores letter case and numbers a file differently under each spelling of "
                                         "its name, so the repositories on it cannot be told from other files here" +
                                         std::string(kWithoutIt));
    case Unheld::ignored_case_own:
      // Stops commands only, as for the repositories.
      if (!command) break;
      return Refusal::make("denied", open + mounted(unheld.mount) +
                                         " ignores letter case, so Mirevo's own folder on it cannot be hidden from "
                                         "commands under every spelling of its name" + std::string(kWithoutIt));
    case Unheld::own_folder:
      if (command) return Refusal::make("denied", own_folder_command_refusal(unheld.mount));
      return Refusal::make("denied", open + "this folder is in Mirevo's own folder (" + lossy_utf8(unheld.mount) +
                                         "), which agents never use.");
    case Unheld::own_link:
      // The file tool does not follow the link to it.
      if (command) return Refusal::make("denied", own_link_command_refusal(unheld.detail, unheld.mount));
      break;
    case Unheld::own_view:
      // The file tool refuses what lies on it by itself.
      if (!command) break;
      return Refusal::make("denied", own_view_command_refusal(View{0, unheld.mount, unheld.detail, unheld.place.place}));
    case Unheld::own_names:
      // The file tool judges what it opens by what it is.
      if (!command) break;
      return Refusal::make("denied", open + "Mirevo cannot tell which files in it are other names of its own files (" +
                                         lossy_utf8(unheld.detail) +
                                         "); grant a folder on another file system, or use full access.");
    case Unheld::own_removed:
      // The file tool knows what lies on it by what it is.
      if (!command) break;
      return Refusal::make("denied", open + "the part of Mirevo's own folders mounted at " + lossy_utf8(unheld.mount) +
                                         " has been removed from them since, and the sandbox cannot cover it" +
                                         std::string(kWithoutIt));
    case Unheld::own_awaited:
      // The file tool makes nothing there.
      if (!command) break;
      return Refusal::make("denied", own_awaited_command_refusal(AwaitedPlace{{}, {}, unheld.detail, unheld.mount,
                                                                              unheld.place.place}));
    case Unheld::searched_afresh:
      return Refusal::make("io", open + "another search of this folder started over while this one ran, so its "
                                        "repositories could not be told; try again.");
    case Unheld::unreadable:
      break;
  }
  return Refusal::make("io", "The repositories in the folder could not be read: " + lossy_utf8(unheld.detail));
}

constexpr std::string_view kYourself = "; make the change yourself, or use full access.";

}  // namespace

Refusal held_refusal(std::string_view path, Route route, const std::optional<Reached>& reached) {
  const std::string named = lossy_utf8(std::string(path));
  if (!reached) {
    return Refusal::make("denied", "Not allowed: " + named + " has a .git name, which git takes for a repository's "
                                   "own files, and those are read-only here" + std::string(kYourself));
  }
  const bool through_links = route == Route::through_links;
  const std::string place = called(reached->place);
  const bool itself = !through_links && named == lossy_utf8(reached->place.place);
  std::string what;
  switch (reached->how) {
    case Reached::How::inside:
      what = itself ? place + " is read-only here, since git reads it"
                    : named + (through_links ? " leads into " : " lies in ") + place +
                          ", which is read-only here, since git reads it";
      break;
    case Reached::How::holds:
      what = "removing " + named + " would remove " + place + ", which is read-only here, since git reads it";
      break;
    case Reached::How::makes:
      what = (itself ? "this would make " : named + " would make ") + place +
             ", which is not there yet: git would read what an agent put there";
      break;
  }
  return Refusal::make("denied", "Not allowed: " + what + std::string(kYourself));
}

Refusal command_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits) {
  return unheld_refusal(unheld, limits, Stopped::command);
}

Refusal change_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits) {
  return unheld_refusal(unheld, limits, Stopped::change);
}

}  // namespace orvane_desktop::local_work
