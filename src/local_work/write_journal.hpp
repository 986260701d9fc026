#pragma once
// The files a write over a person's file makes beside it while it is under way, noted in a journal
// of the application's own (in its data folder), so that what a killed run left is settled at the
// next start by what it is and what it proves, never by its name: a new content has no name of
// the person's until it is whole, so only names of ours are ever removed; the old content kept
// beside a file written in place is put back only over a state the cut alone can leave, and kept
// beside the file under a name that says what it is otherwise, the person told. A note is made
// durable before the file it names has that name and goes once the write is whole; the note of a
// write under way is locked (a lock the kernel lets go with its process), so settling never
// touches one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/confined_dir.hpp"
#include "platform/process.hpp"
#include "src/local_work/held_places.hpp"

namespace orvane_desktop::local_work {

// What a file is: its device and number and, where the file system tells it, when it was made, so
// that a file made later under a number given back meanwhile is not taken for it.
struct FileIdentity {
  Identity id;
  std::optional<std::pair<std::int64_t, std::uint32_t>> born;
  // `now` is this file.
  bool is(const FileIdentity& now) const { return id == now.id && (!born || born == now.born); }
};

// Where a write works: the granted folder it was asked in (its path as the grant names it, and a
// handle on it) and the names from there to the folder that holds the file.
struct WriteWhere {
  std::string grant;
  int granted = -1;
  std::vector<std::string> way;
};

// What a note says: the granted folder and the way to the folder the write worked in (each by what
// it is), our file in that folder (its name and what it is: a new content, or the copy of an old
// content) and, for a write in place over a file that was there, the file written, whether the
// copy is whole, and what the write can leave of it: the sizes of the old and the new content
// and a digest of each page of the new one.
struct NoteEntry {
  std::string grant;
  FileIdentity grant_identity;
  std::vector<std::string> way;
  FileIdentity folder_identity;
  std::string ours;
  FileIdentity ours_identity;
  std::optional<std::string> written;
  FileIdentity written_identity;
  bool whole = false;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::string digests;  // kPage bytes of the new content each, 8 bytes a page
  std::int64_t noted = 0;  // when, in seconds since the epoch
};

// The pages the digests of a note are taken over.
inline constexpr std::size_t kPage = 4096;
// The digests of `bytes`, a page at a time.
std::string page_digests(std::string_view bytes);

// One note of the journal.
class WriteNote {
 public:
  WriteNote();
  WriteNote(WriteNote&&) noexcept;
  WriteNote& operator=(WriteNote&&) = delete;
  // Let go (see `let_go`).
  ~WriteNote();

  // Saved, or saved again in place of what it said, so that it survives a cut (written beside,
  // flushed, renamed, its folder flushed), and held by this process until dropped or let go. The
  // error says that the data folder could not take it, and why.
  platform::confined_dir::IoResult<void> save(const NoteEntry& entry);
  // The write is whole, or made nothing: the note goes.
  void drop();
  // The note stays for the next start to settle; this process holds it no longer.
  void let_go();

 private:
  std::string id_;
  platform::process::Fd held_;
};

// The content of the file `name` in the folder `parent`, written in a file of ours beside it and
// then given the name: over the file there (`replace`), or only while the name is free (`place`).
// Where the file system allows it, it has no name at all until then, so that a cut leaves
// nothing; else it is made as ".{name}.tmp-{8 hex}" and noted at once.
class NewContent {
 public:
  // `mode` for a file made anew (the creation mask applies).
  static platform::confined_dir::IoResult<NewContent> make(int parent, const std::string& name,
                                                           const WriteWhere& where, mode_t mode);
  NewContent(NewContent&&) noexcept;
  NewContent& operator=(NewContent&&) = delete;
  // Not named: our file goes, by its name while that is still the file made here.
  ~NewContent();

  int fd() const { return fd_.get(); }
  // Gives our file its name beside the file (noted first) and closes it; then, when `still` holds,
  // renames it over `name` and makes that durable. False when a step fails or `still` does not
  // hold; our file then goes with this object.
  bool replace(const std::string& name, const std::function<bool()>& still);
  // Gives the whole content the name `name` where nothing has it (EEXIST where something does:
  // then nothing is there of ours) and makes that durable. A name of ours it may still have too
  // goes with this object.
  platform::confined_dir::IoResult<void> place(const std::string& name);

 private:
  NewContent(int parent, std::string name);
  int parent_;
  std::string name_;  // the file's
  platform::process::Fd fd_;
  NoteEntry entry_;  // `ours` empty while our file has no name
  WriteNote note_;
  bool named_ = false;
  bool twice_ = false;  // named `name_` and ours both
};

// The old content of the file `fd`, named `name` in the folder `parent`, kept whole in a file of
// ours beside it (".{name}.old-{8 hex}", with the file's times) and noted, with what the write of
// `bytes` can leave of the file, before the file is written in place, so that a write cut there
// can be undone.
class KeptContent {
 public:
  // Fails, with nothing changed and nothing left, where no copy can be kept (the content cannot be
  // read, there is no room for it) or no note made.
  static platform::confined_dir::IoResult<KeptContent> make(int parent, const std::string& name, int fd,
                                                            const WriteWhere& where, std::string_view bytes);
  KeptContent(KeptContent&&) noexcept;
  KeptContent& operator=(KeptContent&&) = delete;
  // Neither done, put back nor left: the file was not changed, and the copy and its note go.
  ~KeptContent();

  // The new content is whole: made durable, then the copy and its note go.
  platform::confined_dir::IoResult<void> done();
  // The old content written back into the file, which was changed in part, and made durable; then
  // the copy and its note go. False, with both left for the next start, when it could not be.
  bool put_back();

 private:
  KeptContent(int parent, int written);
  // The copy's name goes, and then its note; false, with the note left, when the name could not.
  bool discard();
  int parent_;
  int written_;
  platform::process::Fd copy_;
  NoteEntry entry_;
  WriteNote note_;
  bool settled_ = false;
};

// What settling needs of the application; start-up fills it.
struct SettleHooks {
  // Whether the person lets agents change files in the granted folder `grant` (as a note names
  // it) now. Unset: none.
  std::function<bool(const std::string& grant)> granted;
  // Tells the person (a notification): a title and a sentence.
  std::function<void(const std::string& title, const std::string& body)> tell;
};

// How long a start waits for the notes of one folder, and how old a note may be and still be acted
// on: after that nothing is undone, and what was kept stays beside the file, the person told.
inline constexpr std::chrono::seconds kSettleBound{20};
inline constexpr std::chrono::hours kNoteLife{24};

// The journal is to be settled: until the next `settle_writes` has read it, a write into a folder
// waits for it (`settled_in`).
void settling_begins();

// Settles the journal's notes that no write under way holds (a killed run's), each folder's on a
// thread of its own, so that a folder that hangs delays only its own notes. A note acts only in a
// granted folder `hooks.granted` holds, on the folder its way leads to, and on files its
// identities and state prove are the cut's: our files found as the very ones made are removed, a
// whole copy of an old content first put back into its file where that file is still in a state
// the cut can leave. Otherwise the file stays as it is, the copy beside it under a name that says
// what it is, and the person is told. A folder that is not there keeps its note for a later start
// until the note is `kNoteLife` old. A note that proves nothing is kept aside (and named on
// standard error). Returns once every folder is settled or `bound` has passed; a folder's thread
// that hangs acts on nothing after it. On a thread that may block.
void settle_writes(const SettleHooks& hooks, std::chrono::milliseconds bound = kSettleBound);

// Waits at most `limit` until no note of a killed run is left to settle in the folder `folder`;
// false when one still is.
bool settled_in(const Identity& folder, std::chrono::milliseconds limit);

}  // namespace orvane_desktop::local_work
