#pragma once
// The desktop credential store (the Secret Service, over libsecret). Every call is synchronous
// and talks D-Bus, so call it from the blocking pool or a plain thread, not from a runtime
// worker; a call on the main thread fails at once, since the store may take its time or wait for
// the person. Failures are one sentence that never carries the secret itself.
//
// A definite "no such item" is an empty answer, never an error; a store that is unreachable or
// locked is an error, so callers can tell a credential that is gone from one they cannot read now.
//
// Nothing here asks the person to unlock a locked store or to make a new collection except
// `unlock` and `prepare_store`, which are for the person's own actions: reads, writes and
// removals in a locked collection fail with kLocked, and writes where there is no default
// collection fail with kNoDefault.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace platform::secret {

inline constexpr std::string_view kLocked = "The credential store is locked.";
inline constexpr std::string_view kStayedLocked = "The credential store stayed locked.";
inline constexpr std::string_view kNoDefault = "The credential store has no default collection.";
inline constexpr std::string_view kOnMainThread = "The credential store is not asked on the main thread.";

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
// exactly these attributes there.
platform::Status store(const Schema& schema, const Attributes& attributes, std::string_view label,
                       std::string_view secret);
// The secret of the item with these attributes; none when there is no such item.
platform::Result<std::optional<std::string>> lookup(const Schema& schema, const Attributes& attributes);
// Removes every item with these attributes; true when one was removed. One that is locked away
// fails the call (before anything is removed): it would still be there.
platform::Result<bool> clear(const Schema& schema, const Attributes& attributes);
// Asks the person, with one prompt at most, to unlock the default collection and every collection
// that holds an item with these attributes (a subset of the schema's); asks nothing when none is
// locked. Fails when the store stays locked (the prompt was dismissed) or cannot be reached.
platform::Status unlock(const Schema& schema, const Attributes& attributes);
// `unlock`, then, where the store has no default collection, makes one with the keyring's own
// prompt (asking the person for its password), as libsecret's own store call does; afterwards
// `store` has an unlocked default collection to write to. Fails with kStayedLocked when a
// collection stayed locked, with kNoDefault when the person declined the new collection.
platform::Status prepare_store(const Schema& schema, const Attributes& attributes);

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
// `unlock` and `prepare_store` for every entry of this service.
platform::Status unlock_service(std::string_view service);
platform::Status prepare_service(std::string_view service);

// Calls `changed` each time the Secret Service says one of its collections changed (locked,
// unlocked, renamed), on a thread of the watch's own, until the handle is dropped. The watch is
// in place when this returns. Without a session bus it never calls.
class Watch {
 public:
  Watch() = default;
  explicit Watch(std::uint64_t id) : id_(id) {}
  Watch(Watch&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Watch& operator=(Watch&& other) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

 private:
  std::uint64_t id_ = 0;
};
Watch watch(std::function<void()> changed);

}  // namespace platform::secret
