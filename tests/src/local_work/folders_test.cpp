// Granting folders through the chooser, listing and withdrawing them.

#include <gtest/gtest.h>

#include <filesystem>

#include "src/local_work/folders.hpp"
#include "src/settings/pending_revocations.hpp"
#include "src/settings/settings.hpp"
#include "support/temp_home.hpp"

namespace lw = orvane_desktop::local_work;
namespace settings = orvane_desktop::settings;
namespace pending_revocations = orvane_desktop::pending_revocations;
using lw::Mode;

namespace {

lw::ChooseFolder choosing(std::optional<std::string> path, std::string* title = nullptr) {
  return [path, title](const std::string& t, std::function<void(std::optional<std::string>)> done) {
    if (title) *title = t;
    done(path);
  };
}

TEST(FolderGrants, PickingAgainReplacesTheModeAndForgetsConsentsInside) {
  TempHome home;
  auto project = home.root() / "project";
  std::filesystem::create_directories(project / "src");
  std::filesystem::create_symlink(project, home.root() / "link");
  settings::Settings s;
  orvane_desktop::agent_session::Consent inside, beside;
  inside.root = (project / "src").string();
  beside.root = (home.root() / "projectx").string();
  s.coding_consents = {inside, beside};
  ASSERT_TRUE(settings::save(home.paths, s));

  std::string title;
  auto first = lw::local_pick_folder(home.paths, Mode::ReadOnly, choosing((home.root() / "link").string(), &title));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ(title, "Choose the folder your agents may work in");
  EXPECT_EQ((*first)->path, project.string()) << "the canonical folder is granted";
  auto other = home.root() / "other";
  std::filesystem::create_directories(other);
  ASSERT_TRUE(lw::local_pick_folder(home.paths, Mode::ReadOnly, choosing(other.string())));
  ASSERT_TRUE(lw::local_pick_folder(home.paths, Mode::FullAccess, choosing(project.string())));

  auto saved = settings::current(home.paths);
  ASSERT_EQ(saved.local_grants.size(), 2u);
  EXPECT_EQ(saved.local_grants[0].path, other.string());
  EXPECT_EQ(saved.local_grants[1].path, project.string());
  EXPECT_EQ(saved.local_grants[1].mode, Mode::FullAccess);
  ASSERT_EQ(saved.coding_consents.size(), 1u) << "a sibling with a longer name is not inside";
  EXPECT_EQ(saved.coding_consents[0].root, (home.root() / "projectx").string());
}

TEST(FolderGrants, CancelAndUnresolvableChoices) {
  TempHome home;
  auto cancelled = lw::local_pick_folder(home.paths, Mode::ReadOnly, choosing(std::nullopt));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  auto missing = lw::local_pick_folder(home.paths, Mode::ReadOnly, choosing((home.root() / "gone").string()));
  EXPECT_FALSE(missing);
  // A name that is not UTF-8 would be granted as another folder.
  const auto latin = home.root() / "lat\xe9n";
  std::filesystem::create_directories(latin);
  std::filesystem::create_directories(home.root() / "lat\xef\xbf\xbdn");
  auto not_text = lw::local_pick_folder(home.paths, Mode::ReadOnly, choosing(latin.string()));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(), lw::kFolderNameNotText);
  EXPECT_TRUE(settings::current(home.paths).local_grants.empty());
}

TEST(FolderGrants, StateAndRevoking) {
  TempHome home;
  auto folder = home.root() / "work";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(lw::local_pick_folder(home.paths, Mode::ReadOnly, choosing(folder.string())));
  const lw::ComputerGrants none = [] { return platform::Result<std::vector<std::string>>{}; };
  auto state = lw::local_grants(home.paths, none);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->grants.size(), 1u);
  EXPECT_FALSE(state->modes.empty());
  EXPECT_EQ(state->to_json().dump().substr(0, 10), R"({"grants":)");

  std::vector<std::string> routines_revoked;
  const lw::RevokeRoutines routines = [&](const std::string& path) -> platform::Status {
    routines_revoked.push_back(path);
    // As the routine store does once the folder's routine grants are gone.
    return pending_revocations::take_off(*pending_revocations::path(home.paths), {{path}, {}});
  };
  auto never = lw::revoke_folder(home.paths, "/not/granted", routines, none);
  ASSERT_TRUE(never);
  EXPECT_EQ(never->grants.size(), 1u);

  EXPECT_EQ(never->notice, std::nullopt) << "nothing waits for the routine store";

  // The folder goes whatever the routine store can do; its routine grants wait, recorded.
  const lw::RevokeRoutines failing = [](const std::string&) -> platform::Status {
    return platform::fail("The keychain cannot verify routine permissions");
  };
  auto gone = lw::revoke_folder(home.paths, folder.string(), failing, none);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(gone->grants.empty());
  EXPECT_TRUE(settings::current(home.paths).local_grants.empty());
  EXPECT_EQ(gone->computer_grants, std::vector<std::string>{});
  EXPECT_EQ(pending_revocations::read(*pending_revocations::path(home.paths))->prunes,
            std::vector<std::string>{folder.string()});
  EXPECT_EQ(gone->notice, std::string(lw::kRoutinePrunePending));
  EXPECT_EQ(gone->to_json()["notice"], std::string(lw::kRoutinePrunePending));
  EXPECT_EQ(routines_revoked, (std::vector<std::string>{"/not/granted"}));
}

}  // namespace
