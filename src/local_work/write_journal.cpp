#include "src/local_work/write_journal.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "framework/paths.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "src/local_work/local_fs.hpp"

namespace orvane_desktop::local_work {

namespace fs = std::filesystem;
namespace cd = platform::confined_dir;
using platform::process::Fd;
using Clock = std::chrono::steady_clock;

namespace {

// The notes lie in the data folder itself, "unfinished-write-{32 hex}.json", each written beside as
// ".unfinished-write-{32 hex}.part" first; one that proves nothing is kept aside as
// "unproven-write-{32 hex}.json".
constexpr std::string_view kNote = "unfinished-write-", kText = ".json", kPart = ".part", kAside = "unproven-write-";
// A note's text at most (the digests of a write of 4 GiB).
constexpr std::size_t kNoteLimit = std::size_t{16} << 20;

std::string note_name(const std::string& id) { return std::string(kNote) + id + std::string(kText); }
std::string part_name(const std::string& id) { return "." + std::string(kNote) + id + std::string(kPart); }

std::unexpected<cd::IoError> os_fail(int code) { return std::unexpected(cd::IoError::os(code)); }

Fd open_dir(const fs::path& path) { return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

platform::Result<fs::path> journal_folder() { return framework::Paths().data_dir(); }

cd::IoError untaken(const std::string& where, const std::string& why, int code) {
  return cd::IoError{code, "Mirevo's data folder" + where + " could not take a note of the write: " + why};
}

std::int64_t wall_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// What the entry `name` of `dir` is (a link not followed; `name` "" with AT_EMPTY_PATH for `dir`
// itself), and its type.
struct Found {
  FileIdentity made;
  mode_t mode = 0;
};
std::optional<Found> found(int dir, const char* name, int flags) {
  struct statx st {};
  if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  Found out;
  out.made.id = Identity{makedev(st.stx_dev_major, st.stx_dev_minor), static_cast<ino_t>(st.stx_ino)};
  if (st.stx_mask & STATX_BTIME) out.made.born = std::pair{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
  out.mode = st.stx_mode;
  return out;
}
std::optional<Found> found_at(int dir, const std::string& name) { return found(dir, name.c_str(), 0); }
std::optional<Found> found_open(int fd) { return found(fd, "", AT_EMPTY_PATH); }

// Whether `name` in `dir` is still the file open as `fd`.
bool still_named(int dir, const std::string& name, int fd) {
  auto there = found_at(dir, name);
  auto open = found_open(fd);
  return there && open && open->made.is(there->made);
}

// The name of ours beside `name`: ".{name}.{word}-{8 hex}", the name cut to fit.
std::size_t suffix_size(std::string_view word) { return 1 + 1 + word.size() + 1 + 8; }
std::optional<std::string> fresh_name(const std::string& name, std::string_view word) {
  unsigned char random[4];
  if (!platform::codec::random_bytes(random, sizeof random)) return std::nullopt;
  return "." + name.substr(0, std::min<std::size_t>(name.size(), NAME_MAX - suffix_size(word))) + "." +
         std::string(word) + "-" +
         platform::codec::hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}
// Whether `ours` is such a name (beside `name` when that is known).
bool is_our_name(const std::string& ours, std::string_view word, const std::optional<std::string>& name) {
  const std::size_t tail = suffix_size(word) - 1;
  if (ours.size() <= tail + 1 || ours.front() != '.') return false;
  const std::string_view end = std::string_view(ours).substr(ours.size() - tail);
  if (end.substr(0, word.size() + 2) != "." + std::string(word) + "-") return false;
  for (char c : end.substr(word.size() + 2)) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  const std::string_view stem = std::string_view(ours).substr(1, ours.size() - tail - 1);
  return !name || name->starts_with(stem);
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Where a note's write worked: the granted folder and the way to the folder `parent`.
cd::IoResult<void> describe(const WriteWhere& where, int parent, NoteEntry& entry) {
  auto grant = found_open(where.granted);
  if (!grant) return os_fail(errno);
  auto folder = found_open(parent);
  if (!folder) return os_fail(errno);
  if (!fs::path(where.grant).is_absolute()) return os_fail(ENOENT);
  entry.grant = where.grant;
  entry.grant_identity = grant->made;
  entry.way = where.way;
  entry.folder_identity = folder->made;
  entry.noted = wall_now();
  return {};
}

// A file of ours in `parent`, for reading and writing: without a name where the file system
// makes one so (none when it does not).
Fd unnamed_in(int parent, mode_t mode) { return Fd(::openat(parent, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode)); }

// A file of ours made in `parent` under a fresh name beside `name`, its name set in `entry`.
cd::IoResult<Fd> named_in(int parent, const std::string& name, std::string_view word, NoteEntry& entry, mode_t mode) {
  for (int tries = 0; tries < 8; ++tries) {
    auto fresh = fresh_name(name, word);
    if (!fresh) return os_fail(EIO);
    Fd made(::openat(parent, fresh->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (made) {
      auto is = found_open(made.get());
      if (!is) {
        const int error = errno;
        ::unlinkat(parent, fresh->c_str(), 0);
        return os_fail(error);
      }
      entry.ours = std::move(*fresh);
      entry.ours_identity = is->made;
      return made;
    }
    if (errno != EEXIST) return os_fail(errno);
  }
  return os_fail(EEXIST);
}

// Gives the unnamed file `fd` a fresh name in `parent` beside `name`, noted first.
cd::IoResult<void> give_name(int parent, int fd, const std::string& name, std::string_view word, NoteEntry& entry,
                             WriteNote& note) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int tries = 0; tries < 8; ++tries) {
    auto fresh = fresh_name(name, word);
    if (!fresh) return os_fail(EIO);
    entry.ours = std::move(*fresh);
    if (auto saved = note.save(entry); !saved) return saved;
    if (::linkat(AT_FDCWD, self.c_str(), parent, entry.ours.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    const int error = errno;
    entry.ours.clear();
    if (error != EEXIST) return os_fail(error);
  }
  return os_fail(EEXIST);
}

// Gives the file named `from` in `dir` the name `to` where nothing has it (EEXIST where something
// does), replacing nothing: by a rename that does not replace; where the file system cannot, by a
// second name, `from` then still naming it too (true) for the caller to take off; where it has no
// second names either, by a rename once the name is seen free.
cd::IoResult<bool> rename_free(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return os_fail(errno);
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) return true;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return os_fail(errno);
  if (found_at(dir, to)) return os_fail(EEXIST);
  if (errno != ENOENT) return os_fail(errno);
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return os_fail(errno);
  return false;
}

// Removes our file named in `entry` from `parent` while that name is still the file made, and then
// its note. False, with the note left, when the name could not be removed.
bool remove_ours(int parent, const NoteEntry& entry, WriteNote& note) {
  auto there = entry.ours.empty() ? std::nullopt : found_at(parent, entry.ours);
  if (there && entry.ours_identity.is(there->made)) {
    if (::unlinkat(parent, entry.ours.c_str(), 0) != 0 && errno != ENOENT) return false;
    (void)platform::files::sync_folder(parent);
  }
  note.drop();
  return true;
}

// The whole content of `from` written over `to` from its start, `to` then cut to its length, which
// is given.
cd::IoResult<std::uint64_t> copy_all(int from, int to) {
  off_t in = 0, out = 0;
  bool in_kernel = true;
  std::vector<char> buffer;
  for (;;) {
    if (in_kernel) {
      const ssize_t n = ::copy_file_range(from, &in, to, &out, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) return os_fail(errno);
      // Copied by hand where the file system does not copy.
      in_kernel = false;
      buffer.resize(std::size_t{1} << 20);
    }
    const ssize_t got = ::pread(from, buffer.data(), buffer.size(), in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_fail(errno);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(got - done), out);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return os_fail(n < 0 ? errno : EIO);
      done += n;
      out += n;
    }
    in += got;
  }
  if (::ftruncate(to, out) != 0) return os_fail(errno);
  return static_cast<std::uint64_t>(out);
}

// `to` given the access and modification times of `from` (for an owner only; otherwise left).
void same_times(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(to, times);
}

// ---- the digests of a content's pages ----

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
std::uint64_t word_at(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A 64-bit digest of one page, four words at a time: what tells a page from another that the
// person wrote, not a proof against someone who makes pages to match.
std::uint64_t page_digest(std::string_view page) {
  constexpr std::uint64_t k1 = 0x9E3779B185EBCA87ULL, k2 = 0xC2B2AE3D27D4EB4FULL, k3 = 0x165667B19E3779F9ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(page.data());
  const std::size_t n = page.size();
  std::uint64_t lane[4] = {k1 + k2, k2, 0, 0 - k1};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) lane[j] = rotl(lane[j] + word_at(p + i + 8 * j) * k2, 31) * k1;
  }
  std::uint64_t h = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18) + n;
  for (; i + 8 <= n; i += 8) h = rotl(h ^ (rotl(word_at(p + i) * k2, 31) * k1), 27) * k1 + k3;
  for (; i < n; ++i) h = rotl(h ^ (p[i] * k3), 11) * k1;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  h *= k3;
  h ^= h >> 32;
  return h;
}

std::uint64_t pages_of(std::uint64_t size) { return (size + kPage - 1) / kPage; }

// ---- the note's text ----

void put_made(platform::json::Ordered& o, const std::string& what, const FileIdentity& made) {
  o[what + "_device"] = static_cast<std::uint64_t>(made.id.dev);
  o[what + "_inode"] = static_cast<std::uint64_t>(made.id.ino);
  if (made.born) o[what + "_born"] = platform::json::Ordered::array({made.born->first, made.born->second});
}

std::string note_text(const NoteEntry& e) {
  namespace json = platform::json;
  json::Ordered o = json::Ordered::object();
  o["grant"] = platform::codec::base64_encode(e.grant);
  put_made(o, "grant", e.grant_identity);
  json::Ordered way = json::Ordered::array();
  for (const auto& name : e.way) way.push_back(platform::codec::base64_encode(name));
  o["way"] = std::move(way);
  put_made(o, "folder", e.folder_identity);
  o["ours"] = platform::codec::base64_encode(e.ours);
  put_made(o, "ours", e.ours_identity);
  o["noted"] = e.noted;
  if (e.written) {
    o["written"] = platform::codec::base64_encode(*e.written);
    put_made(o, "written", e.written_identity);
    o["whole"] = e.whole;
    o["old_size"] = e.old_size;
    o["new_size"] = e.new_size;
    o["digests"] = platform::codec::base64_encode(e.digests);
  }
  return json::dump(o);
}

platform::Result<NoteEntry> read_note(std::string_view text) {
  namespace json = platform::json;
  ORVANE_TRY(auto document, json::parse(text));
  const json::Node root(document);
  std::vector<std::string> names;
  for (const char* what : {"grant", "folder", "ours", "written"}) {
    for (const char* part : {"", "_device", "_inode", "_born"}) names.push_back(std::string(what) + part);
  }
  for (const char* other : {"way", "noted", "whole", "old_size", "new_size", "digests"}) names.push_back(other);
  const std::vector<std::string_view> fields(names.begin(), names.end());
  ORVANE_TRY(auto record, root.record(fields, json::Unknown::refuse, json::Positional::no));
  auto decoded = [](const json::Node& node) -> platform::Result<std::string> {
    ORVANE_TRY(auto text, node.string());
    auto bytes = platform::codec::base64_decode(text);
    if (!bytes) return platform::fail(node.fault("not base64"));
    return std::move(*bytes);
  };
  auto bytes = [&](const std::string& field) -> platform::Result<std::string> {
    ORVANE_TRY(auto node, record.require(field));
    return decoded(node);
  };
  auto number = [&](const std::string& field) -> platform::Result<std::uint64_t> {
    ORVANE_TRY(auto node, record.require(field));
    return node.unsigned_integer();
  };
  auto made = [&](const std::string& what) -> platform::Result<FileIdentity> {
    ORVANE_TRY(auto device, number(what + "_device"));
    ORVANE_TRY(auto inode, number(what + "_inode"));
    FileIdentity out{Identity{static_cast<dev_t>(device), static_cast<ino_t>(inode)}, std::nullopt};
    if (auto born = record.get(what + "_born")) {
      ORVANE_TRY(auto pair, born->array());
      if (pair.size() != 2) return platform::fail(born->fault("not a time"));
      ORVANE_TRY(auto sec, pair[0].integer());
      ORVANE_TRY(auto nsec, pair[1].unsigned_integer(999999999));
      out.born = std::pair{sec, static_cast<std::uint32_t>(nsec)};
    }
    return out;
  };
  NoteEntry e;
  ORVANE_TRY(e.grant, bytes("grant"));
  ORVANE_TRY(e.grant_identity, made("grant"));
  ORVANE_TRY(auto way_node, record.require("way"));
  ORVANE_TRY(auto way, way_node.array());
  for (const auto& name : way) {
    ORVANE_TRY(auto plain, decoded(name));
    e.way.push_back(std::move(plain));
  }
  ORVANE_TRY(e.folder_identity, made("folder"));
  ORVANE_TRY(e.ours, bytes("ours"));
  ORVANE_TRY(e.ours_identity, made("ours"));
  ORVANE_TRY(auto noted, record.require("noted"));
  ORVANE_TRY(e.noted, noted.integer());
  if (record.get("written")) {
    ORVANE_TRY(e.written, bytes("written"));
    ORVANE_TRY(e.written_identity, made("written"));
    ORVANE_TRY(auto whole, record.require("whole"));
    ORVANE_TRY(e.whole, whole.boolean());
    ORVANE_TRY(e.old_size, number("old_size"));
    ORVANE_TRY(e.new_size, number("new_size"));
    ORVANE_TRY(e.digests, bytes("digests"));
  }
  const bool names_plain = std::all_of(e.way.begin(), e.way.end(), plain_name) && plain_name(e.ours) &&
                           (!e.written || plain_name(*e.written));
  if (!fs::path(e.grant).is_absolute() || !names_plain) return platform::fail("a name of the note is no plain name");
  if (e.written && e.whole && e.digests.size() != pages_of(e.new_size) * 8) {
    return platform::fail("its digests are not those of its new content");
  }
  return e;
}

// ---- the folders still to settle ----

// What a write into a folder waits for: the journal read since settling began, and each folder
// whose notes are still being settled (once for each thread at it). Never destroyed: the thread of
// a folder that hangs may end after everything else.
struct Pending {
  std::mutex mutex;
  std::condition_variable changed;
  bool read = true;
  std::multiset<Identity> folders;
};
Pending& pending() {
  static auto* state = new Pending;
  return *state;
}

// ---- settling a killed run's notes ----

// A note held for settling: its descriptor (locked), its name in the journal and what it says.
struct Held {
  Fd fd;
  std::string name;
  NoteEntry entry;
};

// Done with, for a later start, or (a copy of an old content) kept for the person.
enum class Settled { done, later, kept };

std::string path_text(const fs::path& path) { return platform::text::lossy_utf8(path.native()); }

fs::path folder_of(const NoteEntry& e) {
  fs::path out(e.grant);
  for (const auto& name : e.way) out /= name;
  return out;
}

std::string shown(const NoteEntry& e, const std::string& name) { return path_text(folder_of(e) / name); }

// The name a kept copy of an old content takes for the person: "{stem} (before an interrupted
// write){extension}", with a number where that is taken, the stem cut to fit.
std::string telling_name(const std::string& written, int number) {
  const fs::path name(written);
  std::string stem = name.stem().native(), extension = name.extension().native();
  if (stem.empty() || extension.size() > 32) {
    stem = written;
    extension.clear();
  }
  const std::string tag = " (before an interrupted write" + (number > 1 ? " " + std::to_string(number) : "") + ")";
  const std::size_t room = NAME_MAX - tag.size() - extension.size();
  if (stem.size() > room) {
    // Cut between characters.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + tag + extension;
}

class Settler {
 public:
  Settler(const SettleHooks& hooks, Clock::time_point deadline) : hooks_(hooks), deadline_(deadline) {}

  Settled settle(const NoteEntry& e);

 private:
  bool in_time() const { return Clock::now() < deadline_; }
  bool expired(const NoteEntry& e) const {
    const auto life = std::chrono::duration_cast<std::chrono::seconds>(kNoteLife).count();
    const std::int64_t age = wall_now() - e.noted;
    return age > life || age < -life;
  }
  void tell(const NoteEntry& e, const std::string& sentence) const {
    platform::log::line("unfinished write", sentence);
    if (hooks_.tell) hooks_.tell("Mirevo kept the old content of " + platform::text::lossy_utf8(*e.written), sentence);
  }
  Settled away(const NoteEntry& e) const;
  Settled kept(int folder, const NoteEntry& e, int copy);
  // The copy kept for the person under a name that says what it is; the name it has then.
  std::string keep_copy(int folder, const NoteEntry& e) const;

  const SettleHooks& hooks_;
  Clock::time_point deadline_;
};

// The folder is not there (a drive not mounted, moved away) or is another one: for a later start,
// until the note is too old to act on; then what it kept is told where it lies.
Settled Settler::away(const NoteEntry& e) const {
  if (!expired(e) || !in_time()) return Settled::later;
  if (e.written && e.whole) {
    tell(e, "Mirevo was stopped in the middle of writing " + shown(e, *e.written) +
                ", and that folder has not been there since. If it comes back, the file's content from before that "
                "write is in " + shown(e, e.ours) + ".");
  } else {
    platform::log::line("unfinished write", "a part of a content that was being written may be left in " + shown(e, e.ours) +
                                                 "; its folder has not been there since");
  }
  return Settled::done;
}

std::string Settler::keep_copy(int folder, const NoteEntry& e) const {
  for (int number = 1; number <= 20; ++number) {
    const std::string name = telling_name(*e.written, number);
    auto moved = rename_free(folder, e.ours, name);
    if (moved) {
      if (*moved) ::unlinkat(folder, e.ours.c_str(), 0);
      (void)platform::files::sync_folder(folder);
      return name;
    }
    if (moved.error().code != EEXIST) break;
  }
  return e.ours;
}

// Reads `size` bytes at `at` into `out`: fewer at the file's end.
cd::IoResult<std::size_t> read_at(int fd, char* out, std::size_t size, std::uint64_t at) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_fail(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Whether the file open as `file` is in a state that the write the note tells of, cut, can leave
// (the old content kept in `copy`): its size one the write passes through, and each page either the
// new content's (by its digest) or the old one's, the new content's last page perhaps followed by
// the old content's rest.
enum class Proof { cut, other, failed };
Proof cut_state(int file, int copy, const NoteEntry& e) {
  struct stat fst {}, cst {};
  if (::fstat(file, &fst) != 0 || ::fstat(copy, &cst) != 0) return Proof::failed;
  const std::uint64_t size = static_cast<std::uint64_t>(fst.st_size), old_size = e.old_size, new_size = e.new_size;
  if (static_cast<std::uint64_t>(cst.st_size) != old_size) return Proof::other;
  if (size != new_size && (size < old_size || size > std::max(old_size, new_size))) return Proof::other;
  constexpr std::size_t kChunk = 256 * kPage;
  std::vector<char> now(kChunk), old(kChunk);
  for (std::uint64_t at = 0; at < size; at += kChunk) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - at));
    auto got = read_at(file, now.data(), length, at);
    if (!got) return Proof::failed;
    if (*got != length) return Proof::other;
    const std::size_t old_length = at < old_size ? static_cast<std::size_t>(std::min<std::uint64_t>(length, old_size - at)) : 0;
    auto had = read_at(copy, old.data(), old_length, at);
    if (!had) return Proof::failed;
    if (*had != old_length) return Proof::other;
    for (std::size_t p = 0; p < length; p += kPage) {
      const std::uint64_t a = at + p, b = std::min<std::uint64_t>(a + kPage, size);
      bool page_is = false;
      if (a < new_size) {
        const std::uint64_t new_end = std::min<std::uint64_t>(a + kPage, new_size);
        if (b >= new_end) {
          std::uint64_t wanted;
          std::memcpy(&wanted, e.digests.data() + (a / kPage) * 8, sizeof wanted);
          const std::size_t rest = static_cast<std::size_t>(b - new_end);
          page_is = page_digest(std::string_view(now.data() + p, static_cast<std::size_t>(new_end - a))) == wanted &&
                    (rest == 0 || (b <= old_size && std::memcmp(now.data() + p + (new_end - a), old.data() + p + (new_end - a), rest) == 0));
        }
      }
      if (!page_is && b <= old_size) page_is = std::memcmp(now.data() + p, old.data() + p, static_cast<std::size_t>(b - a)) == 0;
      if (!page_is) return Proof::other;
    }
  }
  struct stat after {};
  if (::fstat(file, &after) != 0) return Proof::failed;
  // Written meanwhile.
  if (after.st_size != fst.st_size || after.st_ctim.tv_sec != fst.st_ctim.tv_sec ||
      after.st_ctim.tv_nsec != fst.st_ctim.tv_nsec) {
    return Proof::other;
  }
  return Proof::cut;
}

// The copy `copy` of a whole old content: put back into its file where that is in a state the cut
// can leave, otherwise kept beside it for the person, who is told.
Settled Settler::kept(int folder, const NoteEntry& e, int copy) {
  const std::string file_shown = shown(e, *e.written);
  auto keep = [&](const std::string& why) {
    if (!in_time()) return Settled::later;
    const std::string name = keep_copy(folder, e);
    tell(e, "Mirevo was stopped in the middle of writing " + file_shown + why + " Its content from before that write "
            "is in " + shown(e, name) + ".");
    return Settled::kept;
  };
  Fd written(::openat(folder, e.written->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!written) {
    // Gone, or something else than a file there now, or a file the person shut.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return keep(", which was replaced or removed since then.");
    if (errno == EACCES || errno == EPERM) return keep(". The file changed since then, so it was left as it is.");
    return Settled::later;
  }
  auto is = found_open(written.get());
  if (!is) return Settled::later;
  if (!S_ISREG(is->mode) || !e.written_identity.is(is->made)) return keep(", which was replaced or removed since then.");
  if (expired(e)) return keep(" more than a day ago, so the file was left as it is.");
  switch (cut_state(written.get(), copy, e)) {
    case Proof::cut: break;
    case Proof::other: return keep(". The file changed since then, so it was left as it is.");
    case Proof::failed: return Settled::later;
  }
  if (!in_time()) return Settled::later;
  Fd out(::open(("/proc/self/fd/" + std::to_string(written.get())).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!out) return errno == EACCES || errno == EPERM ? keep(". The file changed since then, so it was left as it is.")
                                                     : Settled::later;
  auto opened = found_open(out.get());
  if (!opened || !opened->made.is(is->made)) return Settled::later;
  auto copied = copy_all(copy, out.get());
  if (!copied) {
    platform::log::line("unfinished write", "the old content of " + file_shown + " could not be put back: " + copied.error().text);
    return Settled::later;
  }
  same_times(copy, out.get());
  if (::fsync(out.get()) != 0) return Settled::later;
  return Settled::done;
}

Settled Settler::settle(const NoteEntry& e) {
  auto grant = local_fs::open(e.grant);
  if (!grant) return away(e);
  auto grant_is = found_open(grant->get());
  if (!grant_is || !e.grant_identity.is(grant_is->made)) return away(e);
  auto folder = local_fs::open_way(grant->get(), e.way, O_RDONLY | O_DIRECTORY);
  if (!folder) return away(e);
  auto here = found_open(folder->get());
  if (!here || !e.folder_identity.is(here->made)) return away(e);
  if (!in_time()) return Settled::later;
  auto ours = found_at(folder->get(), e.ours);
  if (!ours) return errno == ENOENT ? Settled::done : Settled::later;
  // A file of the person's named as ours was: left as it is.
  if (!S_ISREG(ours->mode) || !e.ours_identity.is(ours->made)) return Settled::done;
  if (e.written && e.whole) {
    Fd copy(::openat(folder->get(), e.ours.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!copy) return Settled::later;
    auto opened = found_open(copy.get());
    if (!opened) return Settled::later;
    if (!e.ours_identity.is(opened->made)) return Settled::done;
    switch (kept(folder->get(), e, copy.get())) {
      case Settled::done: break;
      case Settled::kept: return Settled::done;
      case Settled::later: return Settled::later;
    }
    // Put back: the copy goes, while its name is still the copy.
    if (!still_named(folder->get(), e.ours, copy.get())) return Settled::done;
  }
  if (!in_time()) return Settled::later;
  if (::unlinkat(folder->get(), e.ours.c_str(), 0) != 0 && errno != ENOENT) return Settled::later;
  (void)platform::files::sync_folder(folder->get());
  return Settled::done;
}

// The whole (bounded) note open as `fd`.
std::optional<std::string> read_whole(int fd) {
  std::string text;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kNoteLimit) return std::nullopt;
  }
}

// Why a note that reads says nothing it can act on, if it does not.
std::optional<std::string> unproven(const NoteEntry& e, const SettleHooks& hooks) {
  if (!is_our_name(e.ours, e.written ? "old" : "tmp", e.written)) return "the file it names is not one of Mirevo's";
  if (!hooks.granted || !hooks.granted(e.grant)) {
    return "it names " + path_text(e.grant) + ", which is not a folder agents may change files in now";
  }
  return std::nullopt;
}

// The note `name` kept aside, as one that is never acted on.
void keep_aside(int dir, const std::string& name, const std::string& why) {
  const std::string aside = std::string(kAside) + name.substr(kNote.size());
  const bool moved = ::renameat(dir, name.c_str(), dir, aside.c_str()) == 0;
  platform::log::line("unfinished writes", "the note " + name + " proves nothing (" + why + ")" +
                                               (moved ? "; it is kept as " + aside : "") + " and nothing is done with it");
}

// Settles the notes of one folder, then lets writes into it go on.
void settle_folder(SettleHooks hooks, Identity folder, std::vector<Held> notes, Clock::time_point deadline,
                   std::shared_ptr<std::pair<std::mutex, std::condition_variable>> done, std::shared_ptr<std::size_t> left) {
  Settler settler(hooks, deadline);
  auto data = journal_folder();
  for (auto& held : notes) {
    if (settler.settle(held.entry) != Settled::done) continue;
    if (data) {
      if (Fd dir = open_dir(*data); dir && still_named(dir.get(), held.name, held.fd.get())) {
        ::unlinkat(dir.get(), held.name.c_str(), 0);
      }
    }
  }
  notes.clear();
  {
    std::lock_guard lock(pending().mutex);
    if (auto it = pending().folders.find(folder); it != pending().folders.end()) pending().folders.erase(it);
  }
  pending().changed.notify_all();
  {
    std::lock_guard lock(done->first);
    --*left;
  }
  done->second.notify_all();
}

}  // namespace

std::string page_digests(std::string_view bytes) {
  std::string out;
  out.reserve(pages_of(bytes.size()) * 8);
  for (std::size_t at = 0; at < bytes.size(); at += kPage) {
    const std::uint64_t digest = page_digest(bytes.substr(at, kPage));
    out.append(reinterpret_cast<const char*>(&digest), sizeof digest);
  }
  return out;
}

// ---- the journal's notes ----

WriteNote::WriteNote() {
  unsigned char random[16];
  if (platform::codec::random_bytes(random, sizeof random)) {
    id_ = platform::codec::hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  }
}

WriteNote::WriteNote(WriteNote&& other) noexcept : id_(std::exchange(other.id_, {})), held_(std::move(other.held_)) {}

WriteNote::~WriteNote() = default;

cd::IoResult<void> WriteNote::save(const NoteEntry& entry) {
  auto folder = journal_folder();
  if (!folder) return std::unexpected(untaken("", folder.error(), ENOENT));
  const std::string where = " (" + platform::text::lossy_utf8(folder->native()) + ")";
  auto fail = [&](int code) { return std::unexpected(untaken(where, platform::files::os_error(code), code)); };
  if (id_.empty()) return fail(EIO);
  if (auto made = platform::files::create_private_dirs(*folder); !made) {
    return std::unexpected(untaken(where, made.error(), EIO));
  }
  Fd dir = open_dir(*folder);
  if (!dir) return fail(errno);
  const std::string part = part_name(id_), name = note_name(id_);
  const std::string text = note_text(entry);
  for (int tries = 0; tries < 4; ++tries) {
    Fd fd(::openat(dir.get(), part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) return fail(errno);
    if (::flock(fd.get(), LOCK_EX) != 0) {
      const int error = errno;
      ::unlinkat(dir.get(), part.c_str(), 0);
      return fail(error);
    }
    // Settled meanwhile as a leftover part (it was made, not yet locked): made again.
    if (!still_named(dir.get(), part, fd.get())) continue;
    std::string_view left = text;
    while (!left.empty()) {
      const ssize_t n = ::write(fd.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        ::unlinkat(dir.get(), part.c_str(), 0);
        return fail(error);
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0 || ::renameat(dir.get(), part.c_str(), dir.get(), name.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(dir.get(), part.c_str(), 0);
      return fail(error);
    }
    if (::fsync(dir.get()) != 0) {
      const int error = errno;
      ::unlinkat(dir.get(), name.c_str(), 0);
      return fail(error);
    }
    // The note said before is replaced; this one is held.
    held_ = std::move(fd);
    return {};
  }
  return fail(EAGAIN);
}

void WriteNote::drop() {
  if (!held_) return;
  auto folder = journal_folder();
  if (folder) {
    if (Fd dir = open_dir(*folder)) ::unlinkat(dir.get(), note_name(id_).c_str(), 0);
  }
  held_ = Fd();
}

void WriteNote::let_go() { held_ = Fd(); }

// ---- a new content written beside ----

NewContent::NewContent(int parent, std::string name) : parent_(parent), name_(std::move(name)) {}

NewContent::NewContent(NewContent&& other) noexcept
    : parent_(other.parent_),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      entry_(std::move(other.entry_)),
      note_(std::move(other.note_)),
      named_(std::exchange(other.named_, true)),
      twice_(std::exchange(other.twice_, false)) {}

cd::IoResult<NewContent> NewContent::make(int parent, const std::string& name, const WriteWhere& where, mode_t mode) {
  NewContent made(parent, name);
  if (auto described = describe(where, parent, made.entry_); !described) return std::unexpected(described.error());
  made.fd_ = unnamed_in(parent, mode);
  if (made.fd_) {
    auto is = found_open(made.fd_.get());
    if (!is) return os_fail(errno);
    made.entry_.ours_identity = is->made;
    return made;
  }
  auto named = named_in(parent, name, "tmp", made.entry_, mode);
  if (!named) return std::unexpected(named.error());
  made.fd_ = std::move(*named);
  if (auto saved = made.note_.save(made.entry_); !saved) return std::unexpected(saved.error());
  return made;
}

NewContent::~NewContent() {
  // Our name goes (beside the file's, where it has both); what could not be removed is for the
  // next start.
  fd_ = Fd();
  if ((!named_ || twice_) && !remove_ours(parent_, entry_, note_)) note_.let_go();
}

bool NewContent::replace(const std::string& name, const std::function<bool()>& still) {
  if (entry_.ours.empty() && !give_name(parent_, fd_.get(), name_, "tmp", entry_, note_)) return false;
  if (::close(fd_.release()) != 0 || !still()) return false;
  if (::renameat(parent_, entry_.ours.c_str(), parent_, name.c_str()) != 0) return false;
  named_ = true;
  (void)platform::files::sync_folder(parent_);
  note_.drop();
  return true;
}

cd::IoResult<void> NewContent::place(const std::string& name) {
  if (entry_.ours.empty()) {
    // Linked where the name is free: a link never replaces.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), parent_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return os_fail(errno);
    named_ = true;
    (void)platform::files::sync_folder(parent_);
    return {};
  }
  auto moved = rename_free(parent_, entry_.ours, name);
  if (!moved) return std::unexpected(moved.error());
  named_ = true;
  // Our name stays with it until this goes: the file is still written through it where the file
  // system knows files by their names.
  twice_ = *moved;
  (void)platform::files::sync_folder(parent_);
  if (!twice_) note_.drop();
  return {};
}

// ---- an old content kept beside ----

KeptContent::KeptContent(int parent, int written) : parent_(parent), written_(written) {}

KeptContent::KeptContent(KeptContent&& other) noexcept
    : parent_(other.parent_),
      written_(other.written_),
      copy_(std::move(other.copy_)),
      entry_(std::move(other.entry_)),
      note_(std::move(other.note_)),
      settled_(std::exchange(other.settled_, true)) {}

cd::IoResult<KeptContent> KeptContent::make(int parent, const std::string& name, int fd, const WriteWhere& where,
                                            std::string_view bytes) {
  KeptContent kept(parent, fd);
  auto before = found_open(fd);
  if (!before) return os_fail(errno);
  if (auto described = describe(where, parent, kept.entry_); !described) return std::unexpected(described.error());
  kept.entry_.written = name;
  kept.entry_.written_identity = before->made;
  // Read through a descriptor of its own: the file is open to be written only.
  Fd source(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!source) return os_fail(errno);
  auto opened = found_open(source.get());
  if (!opened) return os_fail(errno);
  if (!before->made.is(opened->made)) return os_fail(EAGAIN);
  kept.copy_ = unnamed_in(parent, 0600);
  const bool unnamed = static_cast<bool>(kept.copy_);
  if (!unnamed) {
    // Named from the start: noted as not whole until it is.
    auto named = named_in(parent, name, "old", kept.entry_, 0600);
    if (!named) return std::unexpected(named.error());
    kept.copy_ = std::move(*named);
    if (auto saved = kept.note_.save(kept.entry_); !saved) return std::unexpected(saved.error());
  }
  auto copied = copy_all(source.get(), kept.copy_.get());
  if (!copied) return std::unexpected(copied.error());
  same_times(source.get(), kept.copy_.get());
  if (::fsync(kept.copy_.get()) != 0) return os_fail(errno);
  // What the write can leave of the file, told by the note from here on.
  kept.entry_.whole = true;
  kept.entry_.old_size = *copied;
  kept.entry_.new_size = bytes.size();
  kept.entry_.digests = page_digests(bytes);
  if (unnamed) {
    auto is = found_open(kept.copy_.get());
    if (!is) return os_fail(errno);
    kept.entry_.ours_identity = is->made;
    if (auto given = give_name(parent, kept.copy_.get(), name, "old", kept.entry_, kept.note_); !given) {
      return std::unexpected(given.error());
    }
  } else if (auto saved = kept.note_.save(kept.entry_); !saved) {
    return std::unexpected(saved.error());
  }
  // The copy's name durable before the file is touched.
  if (auto synced = platform::files::sync_folder(parent); !synced) return os_fail(EIO);
  return kept;
}

KeptContent::~KeptContent() {
  // A copy that could not be removed is for the next start, which finds the file as it was.
  if (!settled_ && !discard()) note_.let_go();
}

bool KeptContent::discard() {
  settled_ = true;
  return remove_ours(parent_, entry_, note_);
}

cd::IoResult<void> KeptContent::done() {
  if (::fsync(written_) != 0) return os_fail(errno);
  // The new content stays whatever becomes of the copy: its note goes all the same.
  if (!discard()) {
    platform::log::line("unfinished write", "the copy " + shown(entry_, entry_.ours) + " of an old content could not be "
                                                "removed: " + platform::files::os_error(errno));
    note_.drop();
  }
  return {};
}

bool KeptContent::put_back() {
  auto copied = copy_all(copy_.get(), written_);
  if (copied) same_times(copy_.get(), written_);
  if (!copied || ::fsync(written_) != 0) {
    settled_ = true;
    note_.let_go();
    return false;
  }
  if (!discard()) note_.let_go();
  return true;
}

// ---- settling ----

void settling_begins() {
  std::lock_guard lock(pending().mutex);
  pending().read = false;
}

bool settled_in(const Identity& folder, std::chrono::milliseconds limit) {
  std::unique_lock lock(pending().mutex);
  return pending().changed.wait_for(lock, limit, [&] { return pending().read && !pending().folders.contains(folder); });
}

void settle_writes(const SettleHooks& hooks, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::map<Identity, std::vector<Held>> folders;
  // Once the journal is read, the folders it names are what writes wait for.
  struct Read {
    std::map<Identity, std::vector<Held>>& folders;
    ~Read() {
      {
        std::lock_guard lock(pending().mutex);
        for (const auto& [folder, notes] : folders) pending().folders.insert(folder);
        pending().read = true;
      }
      pending().changed.notify_all();
    }
  };
  {
    Read read{folders};
    auto journal = journal_folder();
    if (!journal) return;
    Fd dir = open_dir(*journal);
    if (!dir) return;
    auto listing = cd::list_opened(Fd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0)));
    if (!listing) {
      platform::log::line("unfinished writes", listing.error().text);
      return;
    }
    for (const auto& entry : listing->entries) {
      const std::string& name = entry.name;
      const bool note = name.starts_with(kNote) && name.ends_with(kText);
      const bool part = name.starts_with("." + std::string(kNote)) && name.ends_with(kPart);
      if (!note && !part) continue;
      Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      // Held: a write under way.
      if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(dir.get(), name, fd.get())) continue;
      if (part) {
        ::unlinkat(dir.get(), name.c_str(), 0);
        continue;
      }
      // One that cannot be read is kept as it is.
      auto text = read_whole(fd.get());
      if (!text) continue;
      auto read_entry = read_note(*text);
      if (!read_entry) {
        keep_aside(dir.get(), name, read_entry.error());
        continue;
      }
      if (auto why = unproven(*read_entry, hooks)) {
        keep_aside(dir.get(), name, *why);
        continue;
      }
      const Identity folder = read_entry->folder_identity.id;
      folders[folder].push_back(Held{std::move(fd), name, std::move(*read_entry)});
    }
  }
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto left = std::make_shared<std::size_t>(folders.size());
  for (auto& [folder, notes] : folders) {
    std::thread(settle_folder, hooks, folder, std::move(notes), deadline, done, left).detach();
  }
  std::unique_lock lock(done->first);
  done->second.wait_until(lock, deadline, [&] { return *left == 0; });
}

}  // namespace orvane_desktop::local_work
