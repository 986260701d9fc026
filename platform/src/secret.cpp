#include "platform/secret.hpp"

#include <libsecret/secret.h>

#include <memory>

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

Result<SecretService*> service() {
  GError* raw = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!s) return fail("The credential store cannot be reached: " + describe(error.get()));
  return s;
}

}  // namespace

Status store(const Schema& schema, const Attributes& attributes, std::string_view label,
             std::string_view secret) {
  if (!is_text(secret)) return fail("The credential store keeps only text without NUL characters.");
  if (!is_text(label)) return fail("The credential item's label is not valid text.");
  ORVANE_TRY(SchemaPtr s, make_schema(schema));
  ORVANE_TRY(Table table, make_attributes(schema, attributes));
  const std::string label_text(label);
  const std::string secret_text(secret);
  GError* raw = nullptr;
  gboolean stored = secret_password_storev_sync(s.get(), table.get(), SECRET_COLLECTION_DEFAULT,
                                                label_text.c_str(), secret_text.c_str(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return fail("The credential store refused the item: " + describe(error.get()));
  if (!stored) return fail("The credential store refused the item.");
  return ok();
}

Result<std::optional<std::string>> lookup(const Schema& schema, const Attributes& attributes) {
  ORVANE_TRY(SchemaPtr s, make_schema(schema));
  ORVANE_TRY(Table table, make_attributes(schema, attributes));
  ORVANE_TRY(SecretService * svc, service());
  std::unique_ptr<SecretService, decltype(&g_object_unref)> held(svc, &g_object_unref);

  // Searched by hand rather than with the one-call lookup, which answers a locked item the same
  // way as a missing one.
  GError* raw = nullptr;
  GList* found = secret_service_search_sync(
      svc, s.get(), table.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &raw);
  ErrorPtr error(raw);
  std::unique_ptr<GList, void (*)(GList*)> items(found, [](GList* l) { g_list_free_full(l, g_object_unref); });
  if (error) return fail("The credential store could not be searched: " + describe(error.get()));
  if (!found) return std::optional<std::string>{};

  for (GList* l = found; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
      GError* load_raw = nullptr;
      GList one{item, nullptr, nullptr};
      secret_item_load_secrets_sync(&one, nullptr, &load_raw);
      ErrorPtr load_error(load_raw);
      if (load_error) return fail("The credential store could not read the item: " + describe(load_error.get()));
      value = secret_item_get_secret(item);
      if (!value) return fail("The credential store could not read the item.");
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> out(std::in_place, bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return out;
  }
  return fail("The credential store is locked.");
}

Result<bool> clear(const Schema& schema, const Attributes& attributes) {
  ORVANE_TRY(SchemaPtr s, make_schema(schema));
  ORVANE_TRY(Table table, make_attributes(schema, attributes));
  GError* raw = nullptr;
  gboolean removed = secret_password_clearv_sync(s.get(), table.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return fail("The credential store could not remove the item: " + describe(error.get()));
  return removed != FALSE;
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

}  // namespace platform::secret
