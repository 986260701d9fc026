// Files dropped on the companion: what is kept, what the console is told, and what one fetch
// sends or refuses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/local_work/dropped.hpp"

namespace dropped = orvane_desktop::dropped;
namespace fs = std::filesystem;

namespace {

struct Folder {
  fs::path root;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "dropped-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(root); }
  fs::path file(const std::string& name, const std::string& bytes) {
    std::ofstream(root / name, std::ios::binary) << bytes;
    return root / name;
  }
};

struct Console {
  int raised = 0, told = 0;
  void receive(dropped::Dropped& d, const std::vector<fs::path>& paths) {
    dropped::receive(d, paths, [this]() -> platform::Status { ++raised; return {}; },
                     [this]() -> platform::Status { ++told; return {}; });
  }
};

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

TEST(Dropped, OnlyAFolderChangesNothing) {
  Folder f;
  dropped::Dropped d;
  Console console;
  fs::create_directories(f.root / "sub");
  console.receive(d, {f.root / "sub", f.root / "missing"});
  EXPECT_EQ(console.raised + console.told, 0);
  EXPECT_EQ(dropped::take_shared(d).value(), std::nullopt);
}

TEST(Dropped, TwoDropsArriveInOneFetchInOrder) {
  Folder f;
  dropped::Dropped d;
  Console console;
  auto png = f.file("dot.png", kPng);
  auto text = f.file("note.txt", "plain words");
  fs::create_symlink(png, f.root / "link.png");
  console.receive(d, {png, f.root});
  console.receive(d, {text, f.root / "link.png"});
  EXPECT_EQ(console.raised, 2);
  EXPECT_EQ(console.told, 2);
  fs::remove(text);  // gone before the fetch
  auto shared = dropped::take_shared(d);
  ASSERT_TRUE(shared && *shared);
  const auto& s = **shared;
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[0].name, "dot.png");
  EXPECT_EQ(s.files[0].mime_type, "image/png");
  EXPECT_EQ(s.files[1].name, "link.png");
  EXPECT_EQ(s.refused, std::vector<std::string>{"note.txt"});
  EXPECT_EQ(s.text, "");
  EXPECT_EQ(dropped::take_shared(d).value(), std::nullopt);
}

TEST(Dropped, TenFilesAndTwentyMegabytesAtMost) {
  Folder f;
  dropped::Dropped d;
  Console console;
  std::vector<fs::path> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(f.file("f" + std::to_string(i), "x"));
  console.receive(d, paths);
  auto shared = dropped::take_shared(d).value();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->files.size(), 10u);
  EXPECT_EQ(shared->refused, (std::vector<std::string>{"f10", "f11"}));

  auto exact = f.file("exact.bin", "");
  fs::resize_file(exact, dropped::kMaxFile);
  auto over = f.file("over.bin", "");
  fs::resize_file(over, dropped::kMaxFile + 1);
  console.receive(d, {exact, over});
  shared = dropped::take_shared(d).value();
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->files.size(), 1u);
  EXPECT_EQ(shared->files[0].name, "exact.bin");
  EXPECT_EQ(shared->refused, std::vector<std::string>{"over.bin"});
}

TEST(Dropped, PlainTextHasNoSignature) {
  EXPECT_EQ(dropped::sniff("just some words\n"), "application/octet-stream");
  EXPECT_EQ(dropped::sniff(""), "application/octet-stream");
  EXPECT_EQ(dropped::sniff(kPng), "image/png");
  EXPECT_EQ(dropped::sniff(std::string("%PDF-1.4\n", 9)), "application/pdf");
}

}  // namespace
