#pragma once
// The desktop credential store (the Secret Service, over libsecret). Every call is synchronous
// and talks D-Bus, so call it from the blocking pool or a plain thread, not from a runtime
// worker. Failures are one sentence that never carries the secret itself.
//
// A definite "no such item" is an empty answer, never an error; a store that is unreachable or
// locked is an error, so callers can tell a credential that is gone from one they cannot read now.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform::secret {

struct Attribute {
  std::string name;
  std::string value;
};
using Attributes = std::vector<Attribute>;

// Items carry the schema's name, so items of other programs with the same attributes are never
// matched. All attributes are text.
struct Schema {
  std::string name;
  std::vector<std::string> attributes;
};

// Stores `secret` (UTF-8 text without NUL) in the default collection, replacing the item with
// exactly these attributes.
platform::Status store(const Schema& schema, const Attributes& attributes, std::string_view label,
                       std::string_view secret);
// The secret of the item with these attributes; none when there is no such item.
platform::Result<std::optional<std::string>> lookup(const Schema& schema, const Attributes& attributes);
// Removes every item with these attributes; true when one was removed.
platform::Result<bool> clear(const Schema& schema, const Attributes& attributes);

// A generic secret item addressed by a service name and a user name.
class Entry {
 public:
  // Checks the names only; the store is first reached by the calls below.
  static platform::Result<Entry> open(std::string service, std::string user);

  platform::Status set(std::string_view secret) const;
  platform::Result<std::optional<std::string>> get() const;
  platform::Result<bool> remove() const;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  Entry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}
  Attributes attributes() const;
  std::string service_;
  std::string user_;
};

// The schema of `Entry` items.
const Schema& entry_schema();

}  // namespace platform::secret
