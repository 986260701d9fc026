#include "platform/secret.hpp"

// The object-path calls answer from the store itself rather than from cached proxies.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace platform::secret {

namespace {

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Table = std::unique_ptr<GHashTable, HashTableUnref>;

struct SchemaUnref {
  void operator()(SecretSchema* s) const { secret_schema_unref(s); }
};
using SchemaPtr = std::unique_ptr<SecretSchema, SchemaUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

bool is_text(std::string_view s) {
  return s.find('\0') == std::string_view::npos && g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// The store's own description, made into the end of a sentence.
std::string describe(const GError* error) {
  std::string text = error && error->message && *error->message ? error->message : "unknown error";
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text + ".";
}

Result<SchemaPtr> make_schema(const Schema& schema) {
  if (!is_text(schema.name) || schema.name.empty()) return fail("The credential item has no valid schema name.");
  Table types(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& name : schema.attributes) {
    if (name.empty() || !is_text(name)) return fail("The credential item has an invalid attribute name.");
    g_hash_table_insert(types.get(), const_cast<char*>(name.c_str()),
                        GINT_TO_POINTER(SECRET_SCHEMA_ATTRIBUTE_STRING));
  }
  return SchemaPtr(secret_schema_newv(schema.name.c_str(), SECRET_SCHEMA_NONE, types.get()));
}

// The table borrows the strings of `attributes`.
Result<Table> make_attributes(const Schema& schema, const Attributes& attributes) {
  Table table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& a : attributes) {
    bool known = false;
    for (const auto& n : schema.attributes) known = known || n == a.name;
    if (!known) return fail("The credential item has an attribute its schema does not name.");
    if (!is_text(a.value)) return fail("The credential item's attributes are not valid text.");
    g_hash_table_insert(table.get(), const_cast<char*>(a.name.c_str()), const_cast<char*>(a.value.c_str()));
  }
  return table;
}

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

Result<Object<SecretService>> service() {
  // Asked from the main thread, the store would hold every window while it answers, or while
  // its unlock prompt waits for the person.
  if (platform::main_thread::is_current()) {
    // A fault of the caller, said where the tests look.
    platform::log::plain(kOnMainThread);
    return fail(std::string(kOnMainThread));
  }
  GError* raw = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!s) return fail("The credential store cannot be reached: " + describe(error.get()));
  return Object<SecretService>(s);
}

bool is_locked_error(const GError* error) { return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED); }

std::vector<std::string> take_paths(gchar** paths) {
  std::vector<std::string> out;
  for (gchar** p = paths; p && *p; ++p) out.emplace_back(*p);
  g_strfreev(paths);
  return out;
}

// The items' object paths, as the store answers them now: nothing is taken from libsecret's
// cached proxies, whose locked state may lag behind.
struct Found {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

Result<Found> search(SecretService* svc, const SecretSchema* schema, GHashTable* attributes) {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* raw = nullptr;
  const gboolean searched =
      secret_service_search_for_dbus_paths_sync(svc, schema, attributes, nullptr, &unlocked, &locked, &raw);
  ErrorPtr error(raw);
  Found found{take_paths(unlocked), take_paths(locked)};
  if (error || !searched) return fail("The credential store could not be searched: " + describe(error.get()));
  return found;
}

}  // namespace

Status store(const Schema& schema, const Attributes& attributes, std::string_view label,
             std::string_view secret) {
  if (!is_text(secret)) return fail("The credential store keeps only text without NUL characters.");
  if (!is_text(label)) return fail("The credential item's label is not valid text.");
  ORVANE_TRY(SchemaPtr s, make_schema(schema));
  ORVANE_TRY(Table table, make_attributes(schema, attributes));
  ORVANE_TRY(auto svc, service());
  const std::string label_text(label);
  const std::string secret_text(secret);

  // Written into the collection by hand: libsecret's one-call store unlocks a locked collection
  // first, which raises a prompt.
  GError* raw = nullptr;
  Object<SecretCollection> collection(
      secret_collection_for_alias_sync(svc.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  ErrorPtr alias_error(raw);
  if (alias_error) return fail("The credential store refused the item: " + describe(alias_error.get()));
  if (!collection) return fail(std::string(kNoDefault));

  SecretValue* value = secret_value_new(secret_text.data(), static_cast<gssize>(secret_text.size()), "text/plain");
  raw = nullptr;
  Object<SecretItem> item(secret_item_create_sync(collection.get(), s.get(), table.get(), label_text.c_str(), value,
                                                  SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
  secret_value_unref(value);
  ErrorPtr error(raw);
  if (is_locked_error(error.get())) return fail(std::string(kLocked));
  if (error) return fail("The credential store refused the item: " + describe(error.get()));
  if (!item) return fail("The credential store refused the item.");
  return ok();
}

Result<std::optional<std::string>> lookup(const Schema& schema, const Attributes& attributes) {
  ORVANE_TRY(SchemaPtr s, make_schema(schema));
  ORVANE_TRY(Table table, make_attributes(schema, attributes));
  ORVANE_TRY(auto svc, service());
  ORVANE_TRY(Found found, search(svc.get(), s.get(), table.get()));
  if (found.unlocked.empty()) {
    if (!found.locked.empty()) return fail(std::string(kLocked));
    return std::optional<std::string>{};
  }

  const gchar* paths[] = {found.unlocked.front().c_str(), nullptr};
  GError* raw = nullptr;
  GHashTable* values = secret_service_get_secrets_for_dbus_paths_sync(svc.get(), paths, nullptr, &raw);
  ErrorPtr error(raw);
  Table held(values);
  if (is_locked_error(error.get())) return fail(std::string(kLocked));
  if (error || !values) return fail("The credential store could not read the item: " + describe(error.get()));
  auto* value = static_cast<SecretValue*>(g_hash_table_lookup(values, paths[0]));
  // Locked again between the search and the read.
  if (!value) return fail(std::string(kLocked));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  return std::optional<std::string>(std::in_place, bytes ? bytes : "", bytes ? length : 0);
}

Result<bool> clear(const Schema& schema, const Attributes& attributes) {
  ORVANE_TRY(SchemaPtr s, make_schema(schema));
  ORVANE_TRY(Table table, make_attributes(schema, attributes));
  ORVANE_TRY(auto svc, service());
  ORVANE_TRY(Found found, search(svc.get(), s.get(), table.get()));
  if (!found.locked.empty()) return fail(std::string(kLocked));
  bool removed = false;
  for (const auto& path : found.unlocked) {
    GError* raw = nullptr;
    secret_service_delete_item_dbus_path_sync(svc.get(), path.c_str(), nullptr, &raw);
    ErrorPtr error(raw);
    if (is_locked_error(error.get())) return fail(std::string(kLocked));
    if (error) return fail("The credential store could not remove the item: " + describe(error.get()));
    removed = true;
  }
  return removed;
}

Status unlock(const Schema& schema, const Attributes& attributes) {
  ORVANE_TRY(SchemaPtr s, make_schema(schema));
  ORVANE_TRY(Table table, make_attributes(schema, attributes));
  ORVANE_TRY(auto svc, service());
  ORVANE_TRY(Found found, search(svc.get(), s.get(), table.get()));
  std::vector<std::string> wanted = std::move(found.locked);
  // The default collection too: new items are written there.
  GError* raw = nullptr;
  gchar* alias = secret_service_read_alias_dbus_path_sync(svc.get(), SECRET_COLLECTION_DEFAULT, nullptr, &raw);
  ErrorPtr alias_error(raw);
  if (alias_error) return fail("The credential store cannot be reached: " + describe(alias_error.get()));
  if (alias && std::string_view(alias) != "/") wanted.emplace_back(alias);
  g_free(alias);
  if (wanted.empty()) return ok();

  // One call for everything: whatever is locked is unlocked through one prompt, and what is not
  // locked is answered at once without any.
  std::vector<const gchar*> paths;
  for (const auto& w : wanted) paths.push_back(w.c_str());
  paths.push_back(nullptr);
  gchar** unlocked = nullptr;
  raw = nullptr;
  secret_service_unlock_dbus_paths_sync(svc.get(), paths.data(), nullptr, &unlocked, &raw);
  ErrorPtr error(raw);
  const std::vector<std::string> done = take_paths(unlocked);
  if (error) return fail("The credential store could not be unlocked: " + describe(error.get()));
  for (const auto& w : wanted) {
    if (std::find(done.begin(), done.end(), w) == done.end()) return fail(std::string(kStayedLocked));
  }
  return ok();
}

Status prepare_store(const Schema& schema, const Attributes& attributes) {
  ORVANE_CHECK(unlock(schema, attributes));
  ORVANE_TRY(auto svc, service());
  GError* raw = nullptr;
  gchar* alias = secret_service_read_alias_dbus_path_sync(svc.get(), SECRET_COLLECTION_DEFAULT, nullptr, &raw);
  ErrorPtr alias_error(raw);
  if (alias_error) return fail("The credential store cannot be reached: " + describe(alias_error.get()));
  const bool present = alias && std::string_view(alias) != "/";
  g_free(alias);
  if (present) return ok();

  // As libsecret's own store call: the keyring asks the person for the new collection's
  // password, and the collection it makes is unlocked. A declined prompt makes none ("/").
  GHashTable* properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                 reinterpret_cast<GDestroyNotify>(g_variant_unref));
  Table held(properties);
  g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Collection.Label"),
                      g_variant_ref_sink(g_variant_new_string("Default keyring")));
  raw = nullptr;
  gchar* made = secret_service_create_collection_dbus_path_sync(svc.get(), properties, SECRET_COLLECTION_DEFAULT,
                                                                SECRET_COLLECTION_CREATE_NONE, nullptr, &raw);
  ErrorPtr error(raw);
  const bool created = made && std::string_view(made) != "/";
  g_free(made);
  if (error) return fail("The credential store could not make its default collection: " + describe(error.get()));
  if (!created) return fail(std::string(kNoDefault));
  return ok();
}

const Schema& entry_schema() {
  static const Schema schema{"app.mirevo.desktop.Credential", {"service", "username"}};
  return schema;
}

Result<Entry> Entry::open(std::string service, std::string user) {
  if (service.empty() || user.empty()) return fail("The credential item needs a service name and a user name.");
  if (!is_text(service) || !is_text(user)) return fail("The credential item's names are not valid text.");
  return Entry(std::move(service), std::move(user));
}

Attributes Entry::attributes() const { return {{"service", service_}, {"username", user_}}; }

Status Entry::set(std::string_view secret) const {
  return store(entry_schema(), attributes(), service_ + " " + user_, secret);
}

Result<std::optional<std::string>> Entry::get() const { return lookup(entry_schema(), attributes()); }

Result<bool> Entry::remove() const { return clear(entry_schema(), attributes()); }

Status unlock_service(std::string_view service) {
  return unlock(entry_schema(), {{"service", std::string(service)}});
}

Status prepare_service(std::string_view service) {
  return prepare_store(entry_schema(), {{"service", std::string(service)}});
}

// ---- watching the store ----

namespace {

// The listeners and the thread that hears the store's signals; never destroyed, since the
// thread runs for the life of the process.
struct Watchers {
  std::mutex m;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> listeners;
  std::uint64_t next = 1;
  std::once_flag started;
};

Watchers& watchers() {
  static auto* w = new Watchers;
  return *w;
}

void heard(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {
  std::vector<std::shared_ptr<std::function<void()>>> calls;
  {
    std::lock_guard lock(watchers().m);
    for (const auto& [id, f] : watchers().listeners) calls.push_back(f);
  }
  for (const auto& f : calls) (*f)();
}

// Subscribes on a thread with a main context of its own, and answers once the bus has taken the
// subscription (a round trip after it), so no change after `watch` returns is missed.
void start_watching() {
  auto ready = std::make_shared<std::promise<void>>();
  auto subscribed = ready->get_future();
  std::thread([ready] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
      ready->set_value();
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
      return;
    }
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.secrets", "org.freedesktop.Secret.Service",
                                       "CollectionChanged", "/org/freedesktop/secrets", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, heard, nullptr, nullptr);
    GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id) g_variant_unref(id);
    ready->set_value();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
  subscribed.wait();
}

}  // namespace

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    Watch gone(std::move(*this));
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Watch::~Watch() {
  if (!id_) return;
  std::lock_guard lock(watchers().m);
  watchers().listeners.erase(id_);
}

Watch watch(std::function<void()> changed) {
  Watchers& w = watchers();
  std::call_once(w.started, start_watching);
  std::lock_guard lock(w.m);
  const std::uint64_t id = w.next++;
  w.listeners.emplace(id, std::make_shared<std::function<void()>>(std::move(changed)));
  return Watch(id);
}

}  // namespace platform::secret
