// Notifications against python-dbusmock's notification server.

#include <gtest/gtest.h>

#include <optional>

#include "framework/notifications.hpp"
#include "support/gio_test_helpers.hpp"

using namespace test_support;

namespace {

const char* kMockIface = "org.freedesktop.DBus.Mock";

void mock_emit(const char* signal, const char* signature, GVariant* args) {
  GVariant* r = call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kMockIface, "EmitSignal",
                     g_variant_new("(sss@av)", "org.freedesktop.Notifications", signal, signature, args));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
}

GVariant* args_us(guint32 id, const char* s) {
  GVariant* items[] = {g_variant_new_variant(g_variant_new_uint32(id)), g_variant_new_variant(g_variant_new_string(s))};
  return g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2);
}

platform::Status show(framework::Notification n) {
  std::optional<platform::Status> result;
  framework::show_notification(std::move(n), [&](platform::Status s) { result = s; });
  EXPECT_TRUE(pump_until([&] { return result.has_value(); }));
  return result.value_or(platform::fail("no answer"));
}

TEST(Notifications, ActionsReachTheHandlerOnlyFromTheServer) {
  Mock server("org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(server.ok()) << server.error();
  std::vector<framework::NotificationAction> actions;
  std::vector<std::int32_t> closed;
  framework::set_notification_action_handler([&](const framework::NotificationAction& a) { actions.push_back(a); });
  framework::set_notification_closed_handler([&](std::int32_t id) { closed.push_back(id); });

  ASSERT_TRUE(show({7, "Cần duyệt", "Agent <b>wants</b> & asks", {{"approve", "Duyệt"}, {"reject", "Từ chối", true}}}));
  auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Cần duyệt");
  // The server reads markup in bodies; outside text is escaped so that it shows as written.
  EXPECT_EQ(calls[0].body, "Agent &lt;b&gt;wants&lt;/b&gt; &amp; asks");
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "", "approve", "Duyệt", "reject", "Từ chối"}));

  // The mock numbers its notifications from 1.
  // A signal from another connection claiming to be the server is ignored.
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "ActionInvoked",
                                            g_variant_new("(us)", 1u, "approve"), nullptr));
  ASSERT_TRUE(g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "NotificationClosed",
                                            g_variant_new("(uu)", 1u, 2u), nullptr));
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  pump_for(300);
  EXPECT_TRUE(actions.empty());
  EXPECT_TRUE(closed.empty());

  mock_emit("ActionInvoked", "us", args_us(1, "approve"));
  ASSERT_TRUE(pump_until([&] { return actions.size() == 1; }));
  EXPECT_EQ(actions[0].id, 7);
  EXPECT_EQ(actions[0].action, "approve");

  mock_emit("ActionInvoked", "us", args_us(1, "default"));
  ASSERT_TRUE(pump_until([&] { return actions.size() == 2; }));
  EXPECT_EQ(actions[1].action, "tap");

  // Reports about notifications we did not show are ignored.
  mock_emit("ActionInvoked", "us", args_us(99, "approve"));
  GVariant* items[] = {g_variant_new_variant(g_variant_new_uint32(1)), g_variant_new_variant(g_variant_new_uint32(2))};
  mock_emit("NotificationClosed", "uu", g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2));
  ASSERT_TRUE(pump_until([&] { return closed.size() == 1; }));
  EXPECT_EQ(closed[0], 7);
  EXPECT_EQ(actions.size(), 2u);
  g_object_unref(other);
  framework::set_notification_action_handler(nullptr);
  framework::set_notification_closed_handler(nullptr);
}

TEST(Notifications, NoServerIsASentence) {
  // Runs after the server of the test above has gone.
  auto s = show({1, "t", "b", {}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("Could not show the notification: ", 0), 0u) << s.error();
}

}  // namespace
