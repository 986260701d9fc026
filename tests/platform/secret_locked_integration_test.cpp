// A locked credential store is a failure to retry, never an item that is gone.

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include "platform/secret.hpp"

namespace {

// Locks every collection of the store; unlocking would need a prompt, which cannot show here.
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

}  // namespace

TEST(SecretLocked, ReadingALockedItemFails) {
  auto e = platform::secret::Entry::open("Mirevo-test", "device:https://locked.example");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->set("locked away"));
  lock_everything();

  auto got = e->get();
  ASSERT_FALSE(got) << "a locked item read as " << (got->has_value() ? "present" : "missing");
  EXPECT_EQ(got.error().find("locked away"), std::string::npos);
}
