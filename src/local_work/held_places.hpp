#pragma once
// The places of a granted folder that no agent's change reaches, folders and files, each known by
// what it is (device and number), never by its spelling: the application's own folders, which no agent uses
// at all, with the folders above them (src/local_work/own_folders.hpp), and under workspace-write
// the repositories' read-only places with the folders above them (src/local_work/repositories.hpp).
// The sandbox binds them by their places; the file tool and the readers of skills and instruction
// files judge by them what each name of a path opens, one name at a time.

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "src/local_work/local_work.hpp"
#include "src/local_work/repository_types.hpp"

namespace orvane_desktop::local_work {

// A file or folder by what it is, whatever the name it is reached by.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const Identity&) const = default;
};
inline Identity identity_of(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

// What a change of the file tool does at its place: makes or changes what is there, or removes it.
enum class Change : std::uint8_t { makes, removes };

struct HeldPlace {
  enum class Kind : std::uint8_t {
    read_only,  // a repository's own place: nothing in it changes under workspace-write
    hidden,     // one of the application's own folders: nothing in it is read or changed
  };
  Kind kind = Kind::hidden;
  // hidden: the folder's path as the application resolves it; read_only: what it is, beneath the
  // granted folder.
  std::string own = {};
  GitPlace what = {};
  // hidden: a folder or a file inside `own` rather than `own` itself (the root of a mount of it).
  bool part = false;
};

// What a name of a path reached.
struct Reaching {
  enum class How : std::uint8_t {
    is,      // what the call acts on is the place
    within,  // a folder on its way is the place
    holds,   // removing what the call acts on would take the place away
  };
  How how;
  const HeldPlace* place;
};

class HeldPlaces {
 public:
  void hold(const Identity& id, HeldPlace place);
  // A folder above a held place, or a link on its way: removed, it takes the place away.
  void hold_above(const Identity& id, HeldPlace place);
  // Both sets in one: a place held by either is held.
  void join(const HeldPlaces& other);
  bool empty() const { return places_.empty() && above_.empty(); }
  const HeldPlace* place_of(const Identity& id) const;
  // The identities of the held places of one kind.
  std::set<std::pair<dev_t, ino_t>> identities(HeldPlace::Kind kind) const;
  // What `st` reaches as a folder on the way of a path (`last` false) or as what a call acts on
  // (`last` true); `change` none for a read.
  std::optional<Reaching> reaching(const struct stat& st, bool last, std::optional<Change> change) const;

 private:
  std::map<Identity, HeldPlace> places_, above_;
};

}  // namespace orvane_desktop::local_work
