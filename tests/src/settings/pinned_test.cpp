#include "src/settings/pinned.hpp"

#include <gtest/gtest.h>

using orvane_desktop::pinned::PinnedAgent;
namespace pinned = orvane_desktop::pinned;

namespace {

constexpr const char* kId = "3f2b8c1a-9d4e-4b7f-a6c5-1e2d3c4b5a69";

std::vector<PinnedAgent> eight() {
  std::vector<PinnedAgent> list;
  for (int i = 0; i < 8; ++i) {
    list.push_back({"00000000-0000-4000-8000-00000000000" + std::to_string(i), "Agent " + std::to_string(i)});
  }
  return list;
}

}  // namespace

TEST(PinnedValidate, IdFormsAreNormalised) {
  for (const char* id : {"3F2B8C1A-9D4E-4B7F-A6C5-1E2D3C4B5A69", "{3f2b8c1a-9d4e-4b7f-a6c5-1e2d3c4b5a69}",
                         "3f2b8c1a9d4e4b7fa6c51e2d3c4b5a69", "urn:uuid:3f2b8c1a-9d4e-4b7f-a6c5-1e2d3c4b5a69"}) {
    auto a = pinned::validate({id, "Writer"});
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(a->id, kId) << id;
  }
}

TEST(PinnedValidate, Refusals) {
  struct Case {
    PinnedAgent agent;
    const char* error;
  };
  const Case cases[] = {
      {{"not-a-uuid", "Writer"}, "An agent's id is a UUID."},
      {{"not-a-uuid", ""}, "An agent's id is a UUID."},  // the id is tested first
      {{kId, "two\nwords"}, "An agent's name is needed, on one line."},
      {{kId, " \t\u3000 "}, "An agent's name is needed, on one line."},
      {{kId, "bell\x7f"}, "An agent's name is needed, on one line."},
      {{kId, "c1\u0085control"}, "An agent's name is needed, on one line."},
  };
  for (const auto& c : cases) {
    auto r = pinned::validate(c.agent);
    ASSERT_FALSE(r) << c.agent.name;
    EXPECT_EQ(r.error(), c.error) << c.agent.name;
  }
}

TEST(PinnedValidate, NameIsTrimmedAndCut) {
  EXPECT_EQ(pinned::validate({kId, "  Writer \n"})->name, "Writer");
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "é";
  EXPECT_EQ(pinned::validate({kId, eighty})->name, eighty);
  EXPECT_EQ(pinned::validate({kId, eighty + "tail of twenty chars"})->name, eighty);
}

TEST(Pin, RenamesInPlaceOrAppendsUpToEight) {
  auto list = eight();
  auto ninth = pinned::pin(list, {kId, "Ninth"});
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "At most 8 agents can be pinned.");
  auto renamed = pinned::pin(list, {list[3].id, "Renamed"});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->size(), 8u);
  EXPECT_EQ((*renamed)[3].name, "Renamed");
  EXPECT_EQ(list[3].name, "Agent 3");  // the current list is not changed

  auto one = pinned::pin({}, *pinned::validate({"{3F2B8C1A-9D4E-4B7F-A6C5-1E2D3C4B5A69}", "A"}));
  auto again = pinned::pin(*one, *pinned::validate({"3f2b8c1a9d4e4b7fa6c51e2d3c4b5a69", "B"}));
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0], (PinnedAgent{kId, "B"}));
}

TEST(Pin, ListReadWithTenEntries) {
  auto list = eight();
  list.push_back({"x9", "nine"});
  list.push_back({"x10", "ten"});
  EXPECT_EQ(pinned::pin(list, {kId, "New"}).error(), "At most 8 agents can be pinned.");
  EXPECT_EQ((*pinned::pin(list, {"x10", "Ten"}))[9].name, "Ten");
  EXPECT_EQ(pinned::unpin(list, "x9").size(), 9u);
}

TEST(Unpin, ExactIdOnly) {
  std::vector<PinnedAgent> one{{kId, "A"}};
  EXPECT_TRUE(pinned::unpin(one, kId).empty());
  EXPECT_EQ(pinned::unpin(one, "3F2B8C1A-9D4E-4B7F-A6C5-1E2D3C4B5A69"), one);
  EXPECT_EQ(pinned::unpin(one, "other"), one);
}
