// A locked credential store stops routine work with an error; it never empties or rewrites the
// grant store.

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell_core/routine_grants.hpp"
#include "src/device/routine_access.hpp"
#include "support/temp_home.hpp"

namespace {

namespace ra = orvane_desktop::routine_access;
namespace fs = std::filesystem;

void lock_everything() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  GList* collections = secret_service_get_collections(service);
  gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  EXPECT_GT(locked, 0);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ra::RoutineGrant shared_grant() {
  ra::RoutineGrant g;
  g.id = *platform::codec::parse_uuid("00000000-0000-4000-8000-000000000001");
  g.identity.origin = "https://routines.example";
  g.identity.user_id = *platform::codec::parse_uuid("11111111-1111-4111-8111-111111111111");
  g.identity.device_id = *platform::codec::parse_uuid("22222222-2222-4222-8222-222222222222");
  g.organization_id = *platform::codec::parse_uuid("44444444-4444-4444-8444-444444444444");
  g.name = "Nightly";
  g.root = "/data";
  g.operations = {true, false, false};
  return g;
}

}  // namespace

TEST(RoutineStoreLocked, ErrorsAndNoWipe) {
  TempHome home;
  ra::Access access;
  {
    auto store = ra::store(home.paths);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->save({shared_grant()}));
  }
  const fs::path file = home.config() / "routine-access.json";
  const std::string before = contents(file);
  lock_everything();

  auto store = ra::store(home.paths);
  ASSERT_TRUE(store) << store.error();
  auto loaded = store->load();
  ASSERT_FALSE(loaded) << "a locked store read as a list of " << loaded->size();
  EXPECT_EQ(loaded.error(), "The keychain cannot verify routine permissions");

  auto saved = store->save({});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "The keychain cannot authenticate routine permissions: The credential store is locked.");

  EXPECT_EQ(ra::clear(access, home.paths).error(),
            "The keychain cannot authenticate routine permissions: The credential store is locked.");
  EXPECT_EQ(ra::retain_shared(access, home.paths, std::nullopt).error(), "The keychain cannot verify routine permissions");
  EXPECT_EQ(ra::revoke_folder(access, home.paths, "/data").error(), "The keychain cannot verify routine permissions");

  EXPECT_EQ(contents(file), before) << "the grants stay as they were";
  for (const auto& entry : fs::directory_iterator(home.config())) {
    EXPECT_EQ(entry.path().extension(), ".json") << "left behind: " << entry.path();
  }
}
