// What a write over a person's file leaves when its process is killed, settled as the next start
// does: the write's steps run in a child process that is then killed with SIGKILL, so the note's
// lock goes as a killed run's does; the test may change the folder meanwhile, as a person could,
// and then settles the journal.

#include "src/local_work/write_journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "support/bind_mount.hpp"
#include "support/own_mounts.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace lw = orvane_desktop::local_work;
using platform::process::Fd;
using namespace std::chrono_literals;

constexpr std::size_t kPage = lw::kPage;
// Three pages and a part of the person's notes; the new contents an agent writes over them.
const std::string kOld = std::string(3 * kPage + 100, 'o');
const std::string kShorter = std::string(2 * kPage + 10, 'n');
const std::string kLonger = std::string(5 * kPage + 7, 'N');

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Runs `steps` in a child process that is then killed; a step that fails ends the child with 3.
void cut(const std::function<bool()>& steps) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!steps()) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "a step failed: " << status;
}

class WriteJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    grant = home.root() / "person";
    folder = grant / "notes";
    fs::create_directories(folder);
    put(folder / "notes.txt", kOld);
    fs::create_hard_link(folder / "notes.txt", folder / "other.txt");
    // A time of its own, so that a write's time is told from it.
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "notes.txt").c_str(), times, 0), 0);
    before = stat_of(folder / "notes.txt");
    hooks.granted = [this](const std::string& asked) { return asked == grant.string(); };
    hooks.tell = [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(told_mutex);
      told.emplace_back(title, body);
    };
    told.clear();
  }

  // The folder of the write, as the file tool has it: the granted folder and the way to it.
  struct Opened {
    Fd granted, dir;
    lw::WriteWhere where;
  };
  Opened open_folder(const fs::path& in) const {
    Opened out;
    out.granted = Fd(::open(grant.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    out.dir = Fd(::open(in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    out.where = lw::WriteWhere{grant.string(), out.granted.get(), {}};
    for (const auto& part : fs::relative(in, grant)) out.where.way.push_back(part.string());
    return out;
  }

  // The names the folder holds, and those of ours (".notes.txt.…").
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
  std::vector<fs::path> ours(const std::string& word) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".notes.txt." + word + "-")) out.push_back(e.path());
    }
    return out;
  }
  fs::path data() const { return home.root() / "data" / framework::kAppIdentifier; }
  // The journal's notes (in the data folder) whose names begin so.
  std::vector<fs::path> journal(const std::string& begins = "unfinished-write-") const {
    std::vector<fs::path> out;
    if (!fs::exists(data())) return out;
    for (const auto& e : fs::directory_iterator(data())) {
      if (e.path().filename().string().starts_with(begins)) out.push_back(e.path());
    }
    return out;
  }
  std::size_t notes() const { return journal().size(); }
  // Every note made older than a note is acted on.
  void age_notes() const {
    for (const auto& note : journal()) {
      auto text = platform::json::parse_value(slurp(note));
      ASSERT_TRUE(text);
      (*text)["noted"] = static_cast<std::int64_t>(std::time(nullptr)) - 2 * 24 * 3600;
      put(note, platform::json::dump(*text));
    }
  }
  std::vector<std::pair<std::string, std::string>> told_now() {
    std::lock_guard lock(told_mutex);
    return told;
  }

  // The steps below run in the child and are cut while what they made is held.

  // The new content written beside notes.txt and named, cut before the rename.
  bool new_content_named() const {
    auto at = open_folder(folder);
    auto made = lw::NewContent::make(at.dir.get(), "notes.txt", at.where, 0600);
    if (!made || ::write(made->fd(), "new", 3) != 3) return false;
    made->replace("notes.txt", [] {
      ::kill(::getpid(), SIGKILL);
      return false;
    });
    return false;
  }
  // The old content kept, and the file then written with the first `written` bytes of `bytes`,
  // then cut to its length when `cut_to_length`.
  bool written_in_part(const fs::path& in, const std::string& bytes, std::size_t written, bool cut_to_length) const {
    auto at = open_folder(in);
    Fd file(::open((in / "notes.txt").c_str(), O_WRONLY | O_CLOEXEC));
    auto kept = lw::KeptContent::make(at.dir.get(), "notes.txt", file.get(), at.where, bytes);
    if (!kept || ::pwrite(file.get(), bytes.data(), written, 0) != static_cast<ssize_t>(written)) return false;
    if (cut_to_length && ::ftruncate(file.get(), static_cast<off_t>(bytes.size())) != 0) return false;
    ::kill(::getpid(), SIGKILL);
    return false;
  }
  // A note of our file `ours` in the folder, made by hand, naming the granted folder `grant_named`.
  lw::NoteEntry note_of(const Opened& at, const std::string& ours, const fs::path& grant_named) const {
    lw::NoteEntry entry;
    entry.grant = grant_named.string();
    entry.grant_identity = {lw::identity_of(stat_of(grant)), {}};
    entry.way = at.where.way;
    entry.folder_identity = {lw::identity_of(stat_of(folder)), {}};
    entry.ours = ours;
    entry.ours_identity = {lw::identity_of(stat_of(folder / ours)), {}};
    entry.noted = static_cast<std::int64_t>(std::time(nullptr));
    return entry;
  }
  // The copy of the old content made under its name, and its note, cut before it is whole.
  bool copy_in_part() const {
    auto at = open_folder(folder);
    const std::string copy = ".notes.txt.old-12345678";
    Fd made(::openat(at.dir.get(), copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!made) return false;
    lw::NoteEntry entry = note_of(at, copy, grant);
    entry.written = "notes.txt";
    entry.written_identity = {lw::identity_of(before), {}};
    lw::WriteNote note;
    return note.save(entry) && ::write(made.get(), kOld.data(), 10) == 10;
  }

  TempHome home;
  fs::path grant, folder;
  struct stat before {};
  lw::SettleHooks hooks;
  std::mutex told_mutex;
  std::vector<std::pair<std::string, std::string>> told;
};

// The old content is put back where the cut alone can have left the file as it is: each page the
// new content's or the old one's, its size one the write passes through.
TEST_F(WriteJournal, TheOldContentIsPutBackOverWhatTheCutAloneLeft) {
  struct Case {
    const char* name;
    const std::string& bytes;
    std::size_t written;
    bool cut_to_length;
  };
  const std::vector<Case> cases = {
      {"nothing written yet", kShorter, 0, false},
      {"its first page written", kShorter, kPage, false},
      {"written whole, not yet cut to its length", kShorter, kShorter.size(), false},
      {"written whole and cut to its length", kShorter, kShorter.size(), true},
      {"a longer content written past the old end", kLonger, 4 * kPage, false},
      {"a longer content written whole", kLonger, kLonger.size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(grant);
    SetUp();
    cut([&] { return written_in_part(folder, c.bytes, c.written, c.cut_to_length); });
    ASSERT_EQ(notes(), 1u);
    ASSERT_EQ(ours("old").size(), 1u);
    lw::settle_writes(hooks);
    EXPECT_EQ(notes(), 0u);
    EXPECT_EQ(slurp(folder / "notes.txt"), kOld);
    EXPECT_EQ(slurp(folder / "other.txt"), kOld) << "its other name shows it";
    const struct stat after = stat_of(folder / "notes.txt");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the file's time is put back with its content";
    EXPECT_EQ(names(), (std::set<std::string>{"notes.txt", "other.txt"}));
    EXPECT_TRUE(told_now().empty());
  }
}

// Whatever else the file is now (the person wrote to it after the cut, replaced it, removed it, or
// the note is too old to act on) stays as it is; the old content's copy stays beside it under a
// name that says what it is, and the person is told once, naming both.
TEST_F(WriteJournal, AFileChangedSinceTheCutStaysAndTheOldContentIsKeptBesideIt) {
  const std::string cut_state = kShorter.substr(0, kPage) + kOld.substr(kPage);
  const std::string kept_name = "notes (before an interrupted write).txt";
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::optional<std::string> notes;  // notes.txt once settled, none when there is none
    std::string why;                   // in what the person is told
  };
  const std::vector<Case> cases = {
      {"the person appended to it",
       [&] { std::ofstream(folder / "notes.txt", std::ios::app) << "a line of the person's\n"; },
       cut_state + "a line of the person's\n", "changed since"},
      {"the person saved through its other name",
       [&] { put(folder / "other.txt", "the person's own version"); }, "the person's own version", "changed since"},
      {"the person changed a page the write had not reached",
       [&] {
         std::fstream file(folder / "notes.txt", std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(static_cast<std::streamoff>(2 * kPage));
         file << 'P';
       },
       cut_state.substr(0, 2 * kPage) + "P" + cut_state.substr(2 * kPage + 1), "changed since"},
      {"the person replaced it",
       [&] {
         put(folder / "replacement", "the person's new notes");
         fs::rename(folder / "replacement", folder / "notes.txt");
       },
       "the person's new notes", "replaced or removed"},
      {"the person deleted it", [&] { fs::remove(folder / "notes.txt"); }, std::nullopt, "replaced or removed"},
      {"the person deleted it and made another of that name",
       [&] {
         fs::remove(folder / "notes.txt");
         fs::remove(folder / "other.txt");
         put(folder / "notes.txt", "made anew");
       },
       "made anew", "replaced or removed"},
      {"the note is older than a day", [&] { age_notes(); }, cut_state, "more than a day ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(grant);
    SetUp();
    cut([&] { return written_in_part(folder, kShorter, kPage, false); });
    ASSERT_EQ(slurp(folder / "notes.txt"), cut_state);
    c.meanwhile();
    lw::settle_writes(hooks);
    EXPECT_EQ(notes(), 0u);
    if (c.notes) {
      EXPECT_EQ(slurp(folder / "notes.txt"), *c.notes);
    } else {
      EXPECT_FALSE(fs::exists(folder / "notes.txt"));
    }
    EXPECT_TRUE(ours("old").empty());
    EXPECT_EQ(slurp(folder / kept_name), kOld);
    const auto said = told_now();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].first, "Mirevo kept the old content of notes.txt");
    EXPECT_NE(said[0].second.find((folder / "notes.txt").string()), std::string::npos) << said[0].second;
    EXPECT_NE(said[0].second.find((folder / kept_name).string()), std::string::npos) << said[0].second;
    EXPECT_NE(said[0].second.find(c.why), std::string::npos) << said[0].second;
    // Told once: the next start finds nothing.
    lw::settle_writes(hooks);
    EXPECT_EQ(told_now().size(), 1u);
    EXPECT_EQ(slurp(folder / kept_name), kOld);
  }
}

// The names that say what the copy is are all the person's: the copy stays under ours, and the
// person is told that.
TEST_F(WriteJournal, AKeptCopyStaysUnderOurNameWhereNoOtherIsFree) {
  cut([&] { return written_in_part(folder, kShorter, kPage, false); });
  std::ofstream(folder / "notes.txt", std::ios::app) << "the person's line\n";
  put(folder / "notes (before an interrupted write).txt", "the person's");
  for (int n = 2; n <= 20; ++n) put(folder / ("notes (before an interrupted write " + std::to_string(n) + ").txt"), "the person's");
  const fs::path copy = ours("old").front();
  lw::settle_writes(hooks);
  EXPECT_EQ(notes(), 0u);
  EXPECT_EQ(slurp(copy), kOld);
  EXPECT_EQ(slurp(folder / "notes (before an interrupted write).txt"), "the person's");
  const auto said = told_now();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].second.find(copy.string()), std::string::npos) << said[0].second;
}

TEST_F(WriteJournal, OursAreRemovedByWhatTheyAre) {
  struct Case {
    const char* name;
    std::function<bool()> cut;
    std::function<void()> meanwhile;
    const char* word;  // of our file left beside
    bool ours_stays;   // a file of the person's under the name ours had
  };
  const std::string person = "the person's own file, named as ours was";
  const std::vector<Case> cases = {
      {"the new content beside, not yet renamed over the file", [&] { return new_content_named(); }, nullptr, "tmp",
       false},
      {"the new content beside, removed meanwhile", [&] { return new_content_named(); },
       [&] {
         for (const auto& p : ours("tmp")) fs::remove(p);
       },
       "tmp", false},
      {"the new content beside, replaced by the person's file of its name", [&] { return new_content_named(); },
       [&] {
         // Made while ours is there, so it cannot take its number.
         for (const auto& p : ours("tmp")) {
           put(folder / "person", person);
           fs::rename(folder / "person", p);
         }
       },
       "tmp", true},
      {"written in place, cut while the old content's copy was made", [&] { return copy_in_part(); }, nullptr, "old",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(grant);
    SetUp();
    cut(c.cut);
    ASSERT_EQ(notes(), 1u);
    ASSERT_EQ(ours(c.word).size(), 1u);
    const fs::path left = ours(c.word).front();
    if (c.meanwhile) c.meanwhile();
    lw::settle_writes(hooks);
    EXPECT_EQ(notes(), 0u);
    EXPECT_EQ(slurp(folder / "notes.txt"), kOld);
    EXPECT_EQ(fs::exists(left), c.ours_stays);
    if (c.ours_stays) {
      EXPECT_EQ(slurp(left), person);
    }
    EXPECT_TRUE(told_now().empty());
  }
}

// A new file's content has no name until it is whole: a cut leaves nothing under the name, and a
// name taken meanwhile is left to what took it.
TEST_F(WriteJournal, ANewFileHasNoNameUntilItIsWhole) {
  cut([&] {
    auto at = open_folder(folder);
    auto made = lw::NewContent::make(at.dir.get(), "new.txt", at.where, 0666);
    return made && ::write(made->fd(), "a part", 6) == 6;
  });
  EXPECT_EQ(names(), (std::set<std::string>{"notes.txt", "other.txt"}));
  EXPECT_EQ(notes(), 0u) << "nothing of ours has a name";

  auto at = open_folder(folder);
  auto made = lw::NewContent::make(at.dir.get(), "new.txt", at.where, 0666);
  ASSERT_TRUE(made) << made.error().text;
  ASSERT_EQ(::write(made->fd(), "whole", 5), 5);
  put(folder / "new.txt", "the person's");
  auto placed = made->place("new.txt");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().code, EEXIST);
  EXPECT_EQ(slurp(folder / "new.txt"), "the person's");
  fs::remove(folder / "new.txt");
  ASSERT_TRUE(made->place("new.txt"));
  EXPECT_EQ(slurp(folder / "new.txt"), "whole");
  EXPECT_EQ(names(), (std::set<std::string>{"new.txt", "notes.txt", "other.txt"}));
}

// A note acts only in a folder agents may change now and on a file of ours; one that proves
// nothing is kept aside, never acted on.
TEST_F(WriteJournal, ANoteThatProvesNothingIsKeptAside) {
  auto at = open_folder(folder);
  // Each names the person's file by its very identity, as a note of a new content would.
  put(folder / ".notes.txt.tmp-0badc0de", "the person's, named as ours are");
  const std::vector<std::pair<const char*, lw::NoteEntry>> cases = {
      {"the person's file by its own name", note_of(at, "notes.txt", grant)},
      {"a folder no grant holds", note_of(at, ".notes.txt.tmp-0badc0de", home.root())},
  };
  for (const auto& [name, entry] : cases) {
    SCOPED_TRACE(name);
    cut([&] {
      lw::WriteNote note;
      return static_cast<bool>(note.save(entry));
    });
  }
  put(data() / "unfinished-write-00000000000000000000000000000000.json", R"({"grant":"not a note"})");
  ASSERT_EQ(notes(), 3u);
  lw::settle_writes(hooks);
  EXPECT_EQ(notes(), 0u);
  EXPECT_EQ(journal("unproven-write-").size(), 3u) << "kept aside";
  EXPECT_EQ(names(), (std::set<std::string>{"notes.txt", "other.txt", ".notes.txt.tmp-0badc0de"}));
  EXPECT_EQ(slurp(folder / "notes.txt"), kOld);
}

// A folder that is not there at the start keeps its note, settled once it is back, until the note
// is too old to act on: then nothing is undone, and the person is told where the old content is.
TEST_F(WriteJournal, AFolderAwayKeepsItsNoteUntilItIsTooOld) {
  const std::string cut_state = kShorter.substr(0, kPage) + kOld.substr(kPage);
  const fs::path away = folder.string() + "-away";
  enum class Round { back_in_time, back_too_late, away_too_long };
  for (const Round round : {Round::back_in_time, Round::back_too_late, Round::away_too_long}) {
    SCOPED_TRACE(static_cast<int>(round));
    TearDown();
    fs::remove_all(grant);
    SetUp();
    cut([&] { return written_in_part(folder, kShorter, kPage, false); });
    const fs::path copy = ours("old").front();
    fs::rename(folder, away);
    fs::create_directories(folder);
    lw::settle_writes(hooks);
    EXPECT_EQ(notes(), 1u) << "another folder in its place";
    fs::remove(folder);
    if (round == Round::away_too_long) age_notes();
    lw::settle_writes(hooks);
    EXPECT_EQ(notes(), round == Round::away_too_long ? 0u : 1u) << "no folder there";
    EXPECT_EQ(told_now().size(), round == Round::away_too_long ? 1u : 0u);
    fs::rename(away, folder);
    if (round == Round::back_too_late) age_notes();
    lw::settle_writes(hooks);
    EXPECT_EQ(notes(), 0u);
    const auto said = told_now();
    if (round == Round::back_in_time) {
      EXPECT_EQ(slurp(folder / "notes.txt"), kOld);
      EXPECT_EQ(names(), (std::set<std::string>{"notes.txt", "other.txt"}));
      EXPECT_TRUE(said.empty());
      continue;
    }
    EXPECT_EQ(slurp(folder / "notes.txt"), cut_state) << "nothing is undone days later";
    ASSERT_EQ(said.size(), 1u);
    const fs::path kept = round == Round::away_too_long ? copy : folder / "notes (before an interrupted write).txt";
    EXPECT_EQ(slurp(kept), kOld);
    EXPECT_NE(said[0].second.find(kept.string()), std::string::npos) << said[0].second;
  }
}

// A note held by a write under way is never settled; a write waits for the settling of its
// folder once it has begun.
TEST_F(WriteJournal, AWriteUnderWayIsLeftAloneAndWritesWaitForTheSettling) {
  struct stat folder_st {};
  ASSERT_EQ(::stat(folder.c_str(), &folder_st), 0);
  lw::settling_begins();
  EXPECT_FALSE(lw::settled_in(lw::identity_of(folder_st), 10ms)) << "the journal is not read yet";
  lw::settle_writes(hooks);
  EXPECT_TRUE(lw::settled_in(lw::identity_of(folder_st), 0ms));

  auto at = open_folder(folder);
  Fd file(::open((folder / "notes.txt").c_str(), O_WRONLY | O_CLOEXEC));
  auto kept = lw::KeptContent::make(at.dir.get(), "notes.txt", file.get(), at.where, kShorter);
  ASSERT_TRUE(kept) << kept.error().text;
  ASSERT_EQ(::pwrite(file.get(), "NEW", 3, 0), 3);
  lw::settle_writes(hooks);
  EXPECT_EQ(slurp(folder / "notes.txt"), "NEW" + kOld.substr(3)) << "the write under way is not undone";
  EXPECT_EQ(ours("old").size(), 1u);
  EXPECT_EQ(notes(), 1u);
  ASSERT_TRUE(kept->put_back());
  EXPECT_EQ(slurp(folder / "notes.txt"), kOld);
  EXPECT_EQ(names(), (std::set<std::string>{"notes.txt", "other.txt"}));
  EXPECT_EQ(notes(), 0u);
}

// A folder on a file system that hangs (its FUSE program stopped) holds up only its own notes:
// the settling returns at its bound, another folder's notes settled, and nothing is acted on in it
// once the bound has passed; a later settling finishes it.
TEST_F(WriteJournal, AFolderThatHangsDelaysOnlyItsOwnNotes) {
  RUN_IN_OWN_MOUNTS();
  const fs::path backing = home.root() / "backing", served = grant / "served";
  fs::create_directories(backing);
  put(backing / "notes.txt", kOld);
  test_support::BindMount mount;
  if (auto why = mount.mount(backing, served); !why.empty()) GTEST_SKIP() << why;
  cut([&] { return written_in_part(served, kShorter, kPage, false); });
  cut([&] { return written_in_part(folder, kShorter, kPage, false); });
  ASSERT_EQ(notes(), 2u);
  struct stat served_st {};
  ASSERT_EQ(::stat(served.c_str(), &served_st), 0);
  const std::string cut_state = kShorter.substr(0, kPage) + kOld.substr(kPage);

  mount.hang();
  // Returns while the file system still does not answer.
  lw::settle_writes(hooks, 2s);
  EXPECT_EQ(slurp(folder / "notes.txt"), kOld) << "the folder that answers is settled";
  EXPECT_FALSE(lw::settled_in(lw::identity_of(served_st), 0ms));
  EXPECT_EQ(notes(), 1u);
  // Past the bound: the hanging folder's thread ends once it answers, having done nothing.
  mount.answer();
  EXPECT_TRUE(lw::settled_in(lw::identity_of(served_st), 30s));
  EXPECT_EQ(notes(), 1u);
  EXPECT_EQ(slurp(backing / "notes.txt"), cut_state);
  lw::settle_writes(hooks);
  EXPECT_EQ(notes(), 0u);
  EXPECT_EQ(slurp(backing / "notes.txt"), kOld);
  EXPECT_TRUE(told_now().empty());
}

}  // namespace
