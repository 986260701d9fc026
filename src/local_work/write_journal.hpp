#pragma once
// The files a write over a person's file makes beside it while it is under way, noted in a journal
// of the application's own (in its data folder), so that what a killed run left is settled at the
// next start by what it is, never by its name: a new content not yet renamed over the file is
// removed; the old content kept beside a file written in place is put back into it when the write
// was cut, then removed. A note is made durable before the file it names has that name and goes
// once the write is whole; the note of a write under way is locked (a lock the kernel lets go
// with its process), so settling never touches one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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

// What a note says: the folder (its path as the kernel tells it, and what it is) and our file in
// it (its name and what it is: a new content, a new file, or the copy of an old content); for a
// write in place over a file that was there, the file written and whether the copy is whole.
struct NoteEntry {
  std::string folder;
  FileIdentity folder_identity;
  std::string ours;
  FileIdentity ours_identity;
  std::optional<std::string> written;
  FileIdentity written_identity;
  bool whole = false;
};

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

// The new content of the file `name` in the folder `parent`, written in a file of ours beside it
// and then renamed over it. Where the file system allows it has no name while it is written, so
// that a cut leaves nothing; else it is made as ".{name}.tmp-{8 hex}" and noted at once.
class NewContent {
 public:
  static platform::confined_dir::IoResult<NewContent> make(int parent, const std::string& name);
  NewContent(NewContent&&) noexcept;
  NewContent& operator=(NewContent&&) = delete;
  // Not renamed over the file: our file goes, by its name while that is still the file made here.
  ~NewContent();

  int fd() const { return fd_.get(); }
  // Gives our file its name beside the file (noted first) and closes it; then, when `still` holds,
  // renames it over `name` and makes that durable. False when a step fails or `still` does not
  // hold; our file then goes with this object.
  bool replace(const std::string& name, const std::function<bool()>& still);

 private:
  NewContent(int parent, std::string name);
  int parent_;
  std::string name_;  // the file's
  platform::process::Fd fd_;
  NoteEntry entry_;  // `ours` empty until our file has a name
  WriteNote note_;
  bool renamed_ = false;
};

// The old content of the file `fd`, named `name` in the folder `parent`, kept whole in a file of
// ours beside it (".{name}.old-{8 hex}", with the file's times) and noted before the file is
// written in place, so that a write cut there can be undone.
class KeptContent {
 public:
  // Fails, with nothing changed and nothing left, where no copy can be kept (the content cannot be
  // read, there is no room for it) or no note made.
  static platform::confined_dir::IoResult<KeptContent> make(int parent, const std::string& name, int fd);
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

// A file the write makes under the name asked for and writes in place, there being nothing to
// keep: noted from its making until its content is whole, so that one a kill cut in the middle,
// a part of a content, is taken back at the next start (by what it is, as our other files are).
class NewFile {
 public:
  // Fails, with the file as it is, where no note can be made.
  static platform::confined_dir::IoResult<NewFile> make(int parent, const std::string& name, int fd);
  NewFile(NewFile&&) noexcept = default;
  NewFile& operator=(NewFile&&) = delete;
  // The content is whole, or the write that failed took the file back: the note goes.
  ~NewFile();

 private:
  NewFile() = default;
  WriteNote note_;
};

// Settles the journal's notes that no write under way holds (a killed run's): each file of ours
// found in its folder as the very one made (folder and file by device and number) is removed, a
// whole copy of an old content first put back into the file it was kept from. A folder that is not
// there, or is another one, keeps its note for a later start; a file that is not ours is left as it
// is. On a thread that may block.
void settle_writes();

}  // namespace orvane_desktop::local_work
