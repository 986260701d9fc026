#include "src/local_work/write_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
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

namespace {

// The notes lie in the data folder itself, "unfinished-write-{32 hex}.json", each written beside as
// ".unfinished-write-{32 hex}.part" first.
constexpr std::string_view kNote = "unfinished-write-", kText = ".json", kPart = ".part";

std::string note_name(const std::string& id) { return std::string(kNote) + id + std::string(kText); }
std::string part_name(const std::string& id) { return "." + std::string(kNote) + id + std::string(kPart); }

std::unexpected<cd::IoError> os_fail(int code) { return std::unexpected(cd::IoError::os(code)); }

Fd open_dir(const fs::path& path) { return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

platform::Result<fs::path> journal_folder() { return framework::Paths().data_dir(); }

cd::IoError untaken(const std::string& where, const std::string& why, int code) {
  return cd::IoError{code, "Mirevo's data folder" + where + " could not take a note of the write: " + why};
}

// A durable change of a folder's names: flushed through a descriptor of its own.
void flush_folder(int dir) {
  if (Fd folder{::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) (void)::fsync(folder.get());
}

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

// ".{name}.{word}-{8 hex}", the name cut to fit.
std::optional<std::string> fresh_name(const std::string& name, std::string_view word) {
  const std::size_t suffix = 1 + 1 + word.size() + 1 + 8;
  unsigned char random[4];
  if (!platform::codec::random_bytes(random, sizeof random)) return std::nullopt;
  return "." + name.substr(0, std::min<std::size_t>(name.size(), NAME_MAX - suffix)) + "." + std::string(word) + "-" +
         platform::codec::hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

// The folder `parent` as a note tells it: its path as the kernel tells it, and what it is.
cd::IoResult<void> describe_folder(int parent, NoteEntry& entry) {
  auto is = found_open(parent);
  if (!is) return os_fail(errno);
  entry.folder = cd::path_of(parent);
  if (!fs::path(entry.folder).is_absolute()) return os_fail(ENOENT);
  entry.folder_identity = is->made;
  return {};
}

// A file of ours in `parent`, for reading and writing, 0600: without a name where the file system
// makes one so (none when it does not).
Fd unnamed_in(int parent) { return Fd(::openat(parent, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)); }

// A file of ours made in `parent` under a fresh name beside `name`, its name set in `entry`.
cd::IoResult<Fd> named_in(int parent, const std::string& name, std::string_view word, NoteEntry& entry) {
  for (int tries = 0; tries < 8; ++tries) {
    auto fresh = fresh_name(name, word);
    if (!fresh) return os_fail(EIO);
    Fd made(::openat(parent, fresh->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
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

// Removes our file named in `entry` from `parent` while that name is still the file made, and then
// its note. False, with the note left, when the name could not be removed.
bool remove_ours(int parent, const NoteEntry& entry, WriteNote& note) {
  auto there = entry.ours.empty() ? std::nullopt : found_at(parent, entry.ours);
  if (there && entry.ours_identity.is(there->made)) {
    if (::unlinkat(parent, entry.ours.c_str(), 0) != 0 && errno != ENOENT) return false;
    flush_folder(parent);
  }
  note.drop();
  return true;
}

// The whole content of `from` written over `to` from its start, `to` then cut to its length.
cd::IoResult<void> copy_all(int from, int to) {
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
  return {};
}

// `to` given the access and modification times of `from` (for an owner only; otherwise left).
void same_times(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(to, times);
}

// ---- the note's text ----

void put_made(platform::json::Ordered& o, const std::string& what, const FileIdentity& made) {
  o[what + "_device"] = static_cast<std::uint64_t>(made.id.dev);
  o[what + "_inode"] = static_cast<std::uint64_t>(made.id.ino);
  if (made.born) o[what + "_born"] = platform::json::Ordered::array({made.born->first, made.born->second});
}

std::string note_text(const NoteEntry& e) {
  namespace json = platform::json;
  json::Ordered o = json::Ordered::object();
  o["folder"] = platform::codec::base64_encode(e.folder);
  put_made(o, "folder", e.folder_identity);
  o["ours"] = platform::codec::base64_encode(e.ours);
  put_made(o, "ours", e.ours_identity);
  if (e.written) {
    o["written"] = platform::codec::base64_encode(*e.written);
    put_made(o, "written", e.written_identity);
    o["whole"] = e.whole;
  }
  return json::dump(o);
}

platform::Result<NoteEntry> read_note(std::string_view text) {
  namespace json = platform::json;
  ORVANE_TRY(auto document, json::parse(text));
  const json::Node root(document);
  std::vector<std::string> names;
  for (const char* what : {"folder", "ours", "written"}) {
    for (const char* part : {"", "_device", "_inode", "_born"}) names.push_back(std::string(what) + part);
  }
  names.push_back("whole");
  const std::vector<std::string_view> fields(names.begin(), names.end());
  ORVANE_TRY(auto record, root.record(fields, json::Unknown::refuse, json::Positional::no));
  auto bytes = [&](const std::string& field) -> platform::Result<std::string> {
    ORVANE_TRY(auto node, record.require(field));
    ORVANE_TRY(auto text, node.string());
    auto decoded = platform::codec::base64_decode(text);
    if (!decoded) return platform::fail(node.fault("not base64"));
    return std::move(*decoded);
  };
  auto made = [&](const std::string& what) -> platform::Result<FileIdentity> {
    ORVANE_TRY(auto device_node, record.require(what + "_device"));
    ORVANE_TRY(auto device, device_node.unsigned_integer());
    ORVANE_TRY(auto inode_node, record.require(what + "_inode"));
    ORVANE_TRY(auto inode, inode_node.unsigned_integer());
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
  ORVANE_TRY(e.folder, bytes("folder"));
  ORVANE_TRY(e.folder_identity, made("folder"));
  ORVANE_TRY(e.ours, bytes("ours"));
  ORVANE_TRY(e.ours_identity, made("ours"));
  if (record.get("written")) {
    ORVANE_TRY(e.written, bytes("written"));
    ORVANE_TRY(e.written_identity, made("written"));
    ORVANE_TRY(auto whole, record.require("whole"));
    ORVANE_TRY(e.whole, whole.boolean());
  }
  if (!fs::path(e.folder).is_absolute() || e.ours.empty() || e.ours.find('/') != std::string::npos ||
      (e.written && (e.written->empty() || e.written->find('/') != std::string::npos))) {
    return platform::fail("a name of the note is no plain name");
  }
  return e;
}

// ---- settling a killed run's notes ----

enum class Settled { done, later };

std::string shown(const NoteEntry& e, const std::string& name) {
  return platform::text::lossy_utf8((fs::path(e.folder) / name).native());
}

// Puts the whole old content kept in our file `copy` back into the file it was kept from; done
// also when that file is gone or is another one now (then the copy stays, and is told).
enum class PutBack { put_back, copy_kept, failed };
PutBack put_back_kept(int folder, const NoteEntry& e, int copy) {
  auto failed = [&](const std::string& why) {
    platform::log::line("unfinished write", "the old content of " + shown(e, *e.written) + " could not be put back: " + why);
    return PutBack::failed;
  };
  auto kept = [&] {
    platform::log::line("unfinished write", shown(e, *e.written) + " is no longer the file that was written; its old "
                                                                   "content stays in " + shown(e, e.ours));
    return PutBack::copy_kept;
  };
  Fd written(::openat(folder, e.written->c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!written) {
    // Gone, or something else than a file there now.
    if (errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENXIO) return kept();
    return failed(platform::files::os_error(errno));
  }
  auto is = found_open(written.get());
  if (!is) return failed(platform::files::os_error(errno));
  if (!S_ISREG(is->mode) || !e.written_identity.is(is->made)) return kept();
  auto copied = copy_all(copy, written.get());
  if (!copied) return failed(copied.error().text);
  same_times(copy, written.get());
  if (::fsync(written.get()) != 0) return failed(platform::files::os_error(errno));
  return PutBack::put_back;
}

Settled settle(const NoteEntry& e) {
  auto folder = local_fs::open(e.folder);
  // Not there now (a drive not mounted), or another folder: for a later start.
  if (!folder) return Settled::later;
  auto here = found_open(folder->get());
  if (!here || !e.folder_identity.is(here->made)) return Settled::later;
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
    switch (put_back_kept(folder->get(), e, copy.get())) {
      case PutBack::put_back: break;
      case PutBack::copy_kept: return Settled::done;
      case PutBack::failed: return Settled::later;
    }
  }
  if (::unlinkat(folder->get(), e.ours.c_str(), 0) != 0 && errno != ENOENT) return Settled::later;
  flush_folder(folder->get());
  return Settled::done;
}

// The whole (small) note open as `fd`.
std::optional<std::string> read_whole(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 65536) return std::nullopt;
  }
}

}  // namespace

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
      renamed_(std::exchange(other.renamed_, true)) {}

cd::IoResult<NewContent> NewContent::make(int parent, const std::string& name) {
  NewContent made(parent, name);
  if (auto described = describe_folder(parent, made.entry_); !described) return std::unexpected(described.error());
  made.fd_ = unnamed_in(parent);
  if (made.fd_) {
    auto is = found_open(made.fd_.get());
    if (!is) return os_fail(errno);
    made.entry_.ours_identity = is->made;
    return made;
  }
  auto named = named_in(parent, name, "tmp", made.entry_);
  if (!named) return std::unexpected(named.error());
  made.fd_ = std::move(*named);
  if (auto saved = made.note_.save(made.entry_); !saved) return std::unexpected(saved.error());
  return made;
}

NewContent::~NewContent() {
  // What could not be removed is for the next start.
  if (!renamed_ && !remove_ours(parent_, entry_, note_)) note_.let_go();
}

bool NewContent::replace(const std::string& name, const std::function<bool()>& still) {
  if (entry_.ours.empty() && !give_name(parent_, fd_.get(), name_, "tmp", entry_, note_)) return false;
  if (::close(fd_.release()) != 0 || !still()) return false;
  if (::renameat(parent_, entry_.ours.c_str(), parent_, name.c_str()) != 0) return false;
  renamed_ = true;
  // The rename made durable; a failure here undoes nothing.
  flush_folder(parent_);
  note_.drop();
  return true;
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

cd::IoResult<KeptContent> KeptContent::make(int parent, const std::string& name, int fd) {
  KeptContent kept(parent, fd);
  auto before = found_open(fd);
  if (!before) return os_fail(errno);
  if (auto described = describe_folder(parent, kept.entry_); !described) return std::unexpected(described.error());
  kept.entry_.written = name;
  kept.entry_.written_identity = before->made;
  // Read through a descriptor of its own: the file is open to be written only.
  Fd source(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!source) return os_fail(errno);
  auto opened = found_open(source.get());
  if (!opened) return os_fail(errno);
  if (!before->made.is(opened->made)) return os_fail(EAGAIN);
  kept.copy_ = unnamed_in(parent);
  const bool unnamed = static_cast<bool>(kept.copy_);
  if (!unnamed) {
    // Named from the start: noted as not whole until it is.
    auto named = named_in(parent, name, "old", kept.entry_);
    if (!named) return std::unexpected(named.error());
    kept.copy_ = std::move(*named);
    if (auto saved = kept.note_.save(kept.entry_); !saved) return std::unexpected(saved.error());
  }
  if (auto copied = copy_all(source.get(), kept.copy_.get()); !copied) return std::unexpected(copied.error());
  same_times(source.get(), kept.copy_.get());
  if (::fsync(kept.copy_.get()) != 0) return os_fail(errno);
  kept.entry_.whole = true;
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
  if (Fd folder{::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; !folder || ::fsync(folder.get()) != 0) {
    return os_fail(folder ? errno : EIO);
  }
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

// ---- a new file written in place ----

cd::IoResult<NewFile> NewFile::make(int parent, const std::string& name, int fd) {
  NewFile made;
  NoteEntry entry;
  if (auto described = describe_folder(parent, entry); !described) return std::unexpected(described.error());
  auto is = found_open(fd);
  if (!is) return os_fail(errno);
  entry.ours = name;
  entry.ours_identity = is->made;
  if (auto saved = made.note_.save(entry); !saved) return std::unexpected(saved.error());
  return made;
}

NewFile::~NewFile() { note_.drop(); }

// ---- settling ----

void settle_writes() {
  auto folder = journal_folder();
  if (!folder) return;
  Fd dir = open_dir(*folder);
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
    if (note) {
      // One that cannot be read, or does not read as a note, is kept as it is.
      auto text = read_whole(fd.get());
      if (!text) continue;
      auto read = read_note(*text);
      if (!read) {
        platform::log::line("unfinished writes", "the note " + name + " is kept as it is: " + read.error());
        continue;
      }
      if (settle(*read) == Settled::later) continue;
    }
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

}  // namespace orvane_desktop::local_work
