#pragma once
// How a path is followed one name at a time through its links, by its text. One set of rules for
// the search of a folder's repositories, for where git finds what a repository names, and for
// where the application's own folders lie. (What the file tool acts on is resolved by what each
// name opens, platform/confined_dir.hpp.)

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/local_work/local_fs.hpp"

namespace orvane_desktop::local_work::links {

// As many links as the kernel follows in one path.
inline constexpr int kMaxLinks = 40;

// "/"-joined names; "" is the place the names start from.
std::string joined(const std::vector<std::string>& names, std::size_t from = 0);
std::string child(const std::string& rel, std::string_view name);
std::string parent_of(std::string_view rel);
// Whether `rel` is `place` or lies inside it, by whole names ("" holds everything).
bool within(std::string_view rel, std::string_view place);
// Parents before children: names compared one by one, as bytes.
bool tree_order(std::string_view a, std::string_view b);

// The text of the link `name` beneath `dir` (AT_FDCWD for an absolute name); none when it is
// no link or cannot be read (errno tells).
std::optional<std::string> link_text(int dir, const char* name);

// What one name on the way is.
enum class Seen {
  plain,    // there, and no link
  link,     // a link with the text `target`
  missing,  // not there: the rest is taken as written
  stop,     // the caller has seen enough
};
struct Step {
  Seen seen = Seen::plain;
  std::string target;
};

struct Followed {
  // plain: every name is there; missing: from `missing_from` on the names are not there yet;
  // stop: `look` stopped at the last of `names`; link: more than kMaxLinks links, or a way out
  // of a rooted path (".." above its top, or a link to an absolute path).
  Seen end = Seen::plain;
  std::vector<std::string> names;
  std::size_t missing_from = 0;
  bool leads_out = false;
};

// Follows the names of `path` from `names` (the place already reached), as the kernel resolves
// them: `look` is asked about the names so far, the one reached last; a link's text takes its
// place. A rooted path stays beneath its start: ".." above it or a link to an absolute path leads
// out. Otherwise ".." at the top stays there and an absolute link starts again from it. The last
// name is not looked at unless `follow_last` (a removal acts on the entry itself).
Followed follow(std::vector<std::string> names, std::string_view path, bool rooted, bool follow_last,
                const std::function<Step(const std::vector<std::string>&)>& look);

}  // namespace orvane_desktop::local_work::links
