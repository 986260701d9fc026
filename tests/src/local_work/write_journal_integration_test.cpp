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

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace lw = orvane_desktop::local_work;
using platform::process::Fd;

const std::string kOld = "the old content, whole, of the person's notes\n";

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
    folder = home.root() / "person/notes";
    fs::create_directories(folder);
    put(folder / "notes.txt", kOld);
    fs::create_hard_link(folder / "notes.txt", folder / "other.txt");
    // A time of its own, so that a write's time is told from it.
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "notes.txt").c_str(), times, 0), 0);
    before = stat_of(folder / "notes.txt");
  }

  Fd open_folder() const { return Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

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
      if (name.starts_with(".notes.txt." + word + "-") && name != ".notes.txt." + word + "-0badc0de") {
        out.push_back(e.path());
      }
    }
    return out;
  }
  // The journal's notes (in the data folder) and what is left of writing them.
  std::size_t notes() const {
    const fs::path data = home.root() / "data" / framework::kAppIdentifier;
    std::size_t out = 0;
    if (!fs::exists(data)) return out;
    for (const auto& e : fs::directory_iterator(data)) out += e.path().filename().string().find("unfinished-write-") != std::string::npos;
    return out;
  }

  // The steps below run in the child and are cut while what they made is held.

  // The new content written beside notes.txt and named, cut before the rename.
  bool new_content_named() const {
    Fd dir = open_folder();
    auto made = lw::NewContent::make(dir.get(), "notes.txt");
    if (!made || ::write(made->fd(), "new", 3) != 3) return false;
    made->replace("notes.txt", [] {
      ::kill(::getpid(), SIGKILL);
      return false;
    });
    return false;
  }
  // The old content kept, and the file then written in part.
  bool written_in_part() const {
    Fd dir = open_folder();
    Fd file(::open((folder / "notes.txt").c_str(), O_WRONLY | O_CLOEXEC));
    auto kept = lw::KeptContent::make(dir.get(), "notes.txt", file.get());
    if (kept && ::pwrite(file.get(), "NEW", 3, 0) == 3) ::kill(::getpid(), SIGKILL);
    return false;
  }
  // The copy of the old content made under its name, and its note, cut before it is whole.
  bool copy_in_part() const {
    Fd dir = open_folder();
    const std::string copy = ".notes.txt.old-12345678";
    Fd made(::openat(dir.get(), copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    struct stat folder_st {}, copy_st {};
    if (!made || ::fstat(dir.get(), &folder_st) != 0 || ::fstat(made.get(), &copy_st) != 0) return false;
    lw::NoteEntry entry{folder.string(), {lw::identity_of(folder_st), {}}, copy, {lw::identity_of(copy_st), {}},
                        std::string("notes.txt"), {lw::identity_of(before), {}}, false};
    lw::WriteNote note;
    return note.save(entry) && ::write(made.get(), kOld.data(), 10) == 10;
  }

  TempHome home;
  fs::path folder;
  struct stat before {};
};

TEST_F(WriteJournal, AKilledWritesFilesAreSettledByWhatTheyAre) {
  enum class Cut { named, in_part, copy_in_part };
  struct Case {
    const char* name;
    Cut cut;
    std::function<void()> meanwhile;
    std::string notes;               // notes.txt once settled
    std::set<std::string> left;      // the folder's names once settled
    std::optional<std::string> copy;  // the old content's copy left beside, when one is
  };
  const std::set<std::string> plain = {"notes.txt", "other.txt"};
  const std::string person = "the person's own file, named as ours was";
  const std::vector<Case> cases = {
      {"the new content beside, not yet renamed over the file", Cut::named, nullptr, kOld, plain, std::nullopt},
      {"the new content beside, removed meanwhile", Cut::named,
       [&] {
         for (const auto& p : ours("tmp")) fs::remove(p);
       },
       kOld, plain, std::nullopt},
      {"the new content beside, replaced by the person's file of its name", Cut::named,
       [&] {
         // FileIdentity while ours is there, so it cannot take its number.
         for (const auto& p : ours("tmp")) {
           put(folder / "person", person);
           fs::rename(folder / "person", p);
         }
       },
       kOld, {}, std::nullopt},
      {"written in place, cut while the old content's copy was made", Cut::copy_in_part, nullptr, kOld, plain,
       std::nullopt},
      {"written in place in part, the old content's copy whole", Cut::in_part, nullptr, kOld, plain, std::nullopt},
      {"written in place in part, the file replaced meanwhile", Cut::in_part,
       [&] {
         put(folder / "replacement", "the person's new notes");
         fs::rename(folder / "replacement", folder / "notes.txt");
       },
       "the person's new notes", {}, kOld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(folder);
    SetUp();
    if (c.cut == Cut::named) cut([&] { return new_content_named(); });
    if (c.cut == Cut::in_part) cut([&] { return written_in_part(); });
    if (c.cut == Cut::copy_in_part) cut([&] { return copy_in_part(); });
    // What the cut left, before it is settled.
    ASSERT_EQ(notes(), 1u);
    if (c.cut == Cut::named) {
      ASSERT_EQ(ours("tmp").size(), 1u);
      EXPECT_EQ(slurp(ours("tmp").front()), "new");
    } else {
      ASSERT_EQ(ours("old").size(), 1u);
      if (c.cut == Cut::in_part) {
        EXPECT_EQ(slurp(ours("old").front()), kOld);
        EXPECT_EQ(slurp(folder / "other.txt"), "NEW" + kOld.substr(3));
      }
    }
    std::vector<fs::path> left_ours = ours(c.cut == Cut::named ? "tmp" : "old");
    if (c.meanwhile) c.meanwhile();
    std::set<std::string> there_meanwhile = names();

    lw::settle_writes();

    EXPECT_EQ(notes(), 0u) << "every note is settled";
    EXPECT_EQ(slurp(folder / "notes.txt"), c.notes);
    if (c.notes == kOld) {
      const struct stat after = stat_of(folder / "notes.txt");
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the file's time is put back with its content";
      EXPECT_EQ(slurp(folder / "other.txt"), kOld) << "and its other name shows it";
    }
    if (c.copy) {
      ASSERT_EQ(left_ours.size(), 1u);
      EXPECT_EQ(slurp(left_ours.front()), *c.copy) << "the old content stays where the file written is gone";
      EXPECT_EQ(names(), there_meanwhile);
    } else if (c.left.empty()) {
      EXPECT_EQ(names(), there_meanwhile) << "nothing of the person's is taken";
      for (const auto& p : left_ours) EXPECT_EQ(slurp(p), person);
    } else {
      EXPECT_EQ(names(), c.left);
    }
  }
}

// A new file written in place and cut in the middle goes at the next start; the person's own file
// put under its name meanwhile stays.
TEST_F(WriteJournal, ANewFileCutInTheMiddleIsTakenBackAndThePersonsFileInItsPlaceStays) {
  const fs::path made = folder / "new.txt";
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by the person's file" : "as the cut left it");
    cut([&] {
      Fd dir = open_folder();
      Fd file(::openat(dir.get(), "new.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      auto noted = lw::NewFile::make(dir.get(), "new.txt", file.get());
      if (noted && ::write(file.get(), "a part", 6) == 6) ::kill(::getpid(), SIGKILL);
      return false;
    });
    ASSERT_EQ(notes(), 1u);
    ASSERT_EQ(slurp(made), "a part");
    if (replaced) {
      put(folder / "mine", "the person's");
      fs::rename(folder / "mine", made);
    }
    lw::settle_writes();
    EXPECT_EQ(notes(), 0u);
    EXPECT_EQ(fs::exists(made), replaced);
    if (replaced) {
      EXPECT_EQ(slurp(made), "the person's");
    }
    fs::remove(made);
  }
}

// A folder that is not there at the start keeps its note, settled once it is back; a note held by
// a write under way is never settled.
TEST_F(WriteJournal, WhatCannotBeToldNowWaitsAndAWriteUnderWayIsLeftAlone) {
  cut([&] { return new_content_named(); });
  ASSERT_EQ(ours("tmp").size(), 1u);
  const fs::path away = folder.string() + "-away";
  fs::rename(folder, away);
  fs::create_directories(folder);
  lw::settle_writes();
  EXPECT_EQ(notes(), 1u) << "another folder in its place";
  fs::remove(folder);
  lw::settle_writes();
  EXPECT_EQ(notes(), 1u) << "no folder there";
  fs::rename(away, folder);
  lw::settle_writes();
  EXPECT_EQ(notes(), 0u);
  EXPECT_TRUE(ours("tmp").empty());
  EXPECT_EQ(names(), (std::set<std::string>{"notes.txt", "other.txt"}));

  Fd dir = open_folder();
  Fd file(::open((folder / "notes.txt").c_str(), O_WRONLY | O_CLOEXEC));
  auto kept = lw::KeptContent::make(dir.get(), "notes.txt", file.get());
  ASSERT_TRUE(kept) << kept.error().text;
  ASSERT_EQ(::pwrite(file.get(), "NEW", 3, 0), 3);
  lw::settle_writes();
  EXPECT_EQ(slurp(folder / "notes.txt"), "NEW" + kOld.substr(3)) << "the write under way is not undone";
  EXPECT_EQ(ours("old").size(), 1u);
  EXPECT_EQ(notes(), 1u);
  ASSERT_TRUE(kept->put_back());
  EXPECT_EQ(slurp(folder / "notes.txt"), kOld);
  EXPECT_EQ(names(), (std::set<std::string>{"notes.txt", "other.txt"}));
  EXPECT_EQ(notes(), 0u);
}

}  // namespace
