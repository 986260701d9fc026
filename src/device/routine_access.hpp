#pragma once
// Routine grants: the tamper-checked store "routine-access.json" with its fingerprint in the
// credential store, the checks the call router runs for routine work, the bulk edits of linking,
// unlinking, server switches and folder revocation, and the four routine permission commands.
//
// Every operation here blocks (the credential store, file reads and writes, folder probes): run
// it on the blocking pool or a plain thread, never the main thread. Failures are fixed sentences;
// those of a save that could not be written add what stopped it (the system's words for a full
// or read-only disk, the credential store's sentence). Only the person's own changes (clear, and
// routine_allow after its Allow) let a locked credential store ask them, once, to unlock it;
// checks, listings, retain_shared, revoke_folder and routine_revoke never do.
//
// Every load first removes the grants of folders, and the grants by id, whose revocation is still
// pending beside the store (src/settings/pending_revocations.hpp: recorded when the store could
// not be read or written then), and takes those records off. While they cannot be read, no list
// is trusted; while the pruned list cannot be saved, it is served pruned and the records stay.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/paths.hpp"
#include "platform/codec.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell_core/routine_grants.hpp"
#include "src/settings/pending_revocations.hpp"

namespace orvane_desktop::device {
struct Device;
}

namespace orvane_desktop::routine_access {

using shell_core::routine_grants::DeviceIdentity;
using shell_core::routine_grants::Operations;
using shell_core::routine_grants::RoutineGrant;
using shell_core::routine_grants::RoutineScope;
using Grants = std::vector<RoutineGrant>;

// Registered once at start. Whoever reads the store (for a check too) or changes it holds this
// lock for the whole operation; it is never held across a wait for a person or another lock.
struct Access {
  platform::GuardedLock lock;
};

inline constexpr std::string_view kStoreName = "routine-access.json";
inline constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxGrants = 256;

inline constexpr std::string_view kStoreUnavailable = "Routine permissions are unavailable";
inline constexpr std::string_view kMismatch =
    "Routine permissions are unverified or changed; unlink this computer, link it again and approve the routines again";
inline constexpr std::string_view kNoContext =
    "The server must supply a current local-work context; update API and workers";

// ---- the store ----

// SHA-256 of exactly these bytes, 64 lower-case hex digits.
std::string fingerprint(std::string_view bytes);

// Where the store's fingerprint is kept.
class StoreAuthority {
 public:
  virtual ~StoreAuthority() = default;
  // The stored fingerprint; none when there is definitely none. A locked or unreachable
  // credential store is an error, never none.
  virtual platform::Result<std::optional<std::string>> read() const = 0;
  virtual platform::Status write(std::string_view fingerprint) const = 0;
};

// The whole grant list, bound to the fingerprint of its exact bytes. Built anew for every
// operation; nothing is cached. The caller holds `Access` around load and save.
class Store {
 public:
  Store(std::filesystem::path path, std::unique_ptr<StoreAuthority> authority);

  // A missing file with no pending file beside it is an empty list (the credential store is then
  // not asked). A pending file whose bytes the stored fingerprint names is a save cut short
  // after its fingerprint: it is renamed into place and loaded. Other pending files are removed.
  // Then the revocations still pending beside the store are applied (saving the list when they
  // removed a grant) and taken off; while they cannot be read, the load fails. A pruned list
  // that cannot be saved, or records that cannot be taken off, leave the records owed and the
  // list is given as pruned (`unsettled` says why); the next save of this store finishes it.
  // Loads only under `Access`: it may finish or tidy a save. A link at the store's path is read
  // through, and a save replaces the file it leads to.
  platform::Result<Grants> load() const;
  // Pending file (0600, exclusive), fsync of it and of the folder, fingerprint into the
  // credential store, rename over the store, fsync of the folder; a leftover pending file is
  // removed. Then what the last load applied but could not settle is taken off. Each failure
  // is its fixed sentence followed by what stopped it.
  platform::Status save(const Grants& grants) const;

  const std::filesystem::path& path() const { return path_; }
  // After a load: why what it applied of the pending revocations is still owed, or none.
  const std::optional<std::string>& unsettled() const { return unsettled_; }

 private:
  // The list as stored, without the pending revocations.
  platform::Result<Grants> load_list() const;
  // The save itself, without the records.
  platform::Status write_list(const Grants& grants) const;

  std::filesystem::path path_;
  std::unique_ptr<StoreAuthority> authority_;
  // What the last load applied of the pending revocations and could not settle.
  mutable std::optional<pending_revocations::Pending> owed_;
  mutable std::optional<std::string> unsettled_;
};

// "routine-access.json" in the configuration folder, with the credential-store entry
// "routine-permissions:{fingerprint of the file's path}" under "Mirevo". Reads nothing yet.
platform::Result<Store> store(const framework::Paths& paths);
// The credential-store user name of the store at `path`.
std::string authority_user(const std::filesystem::path& path);

// ---- the checks ----

// The work context of a server call ("work_context"), or kNoContext.
platform::Result<shell_core::routine_grants::WorkContext> context(const nlohmann::json& args);

// The folder (as given) when the grant named by the scope lets it run `op` there, checked
// against this device's identity; else the sentence. A null `access` is an unavailable store.
platform::Result<std::string> check(Access* access, const framework::Paths& paths, const RoutineScope& scope,
                                    const std::string& root, const std::string& op);
// "routine.check": {"allowed": true}, or the sentence.
platform::Result<nlohmann::json> preflight(Access* access, const framework::Paths& paths, const nlohmann::json& args);

// Keeps only shared grants, and with an identity only those of its origin and user; saved
// also when nothing changed. Linking anew and dropping a link call it.
platform::Status retain_shared(Access& access, const framework::Paths& paths,
                               const std::optional<DeviceIdentity>& identity);
// Removes every grant whose root is exactly `folder` (byte for byte); saved also when nothing
// changed. Takes the folder's pending prune off once done; a store that cannot be read leaves it.
// Recording that prune is the caller's, before this (local_work::local_revoke).
platform::Status revoke_folder(Access& access, const framework::Paths& paths, const std::string& folder);
// Saves an empty list without loading, so a store that no longer matches its fingerprint is
// repaired too.
platform::Status clear(Access& access, const framework::Paths& paths);

// What the folder commands say while a revoked folder's routine grants wait for their store,
// from why their prune did not go through: a credential store that cannot verify the store is
// to be unlocked (local_work::kRoutinePrunePending); any other cause is named.
std::string prune_notice(const std::string& failure);
// The same for a listing: the store is loaded, which applies what is owed and saves it when it
// can; none once nothing waits.
std::optional<std::string> pending_prune_notice(Access& access, const framework::Paths& paths);

// ---- the routine permission commands ----

// The "request" argument of routine_allow. Keys "organization_id", "routine_id" (UUID, null or
// missing: a grant shared by every routine of the organisation), "user_id", "device_id",
// "name", "root", "operations"; or an array of the seven values in that order. Unknown keys
// refuse it.
struct Request {
  platform::codec::Uuid organization_id;
  std::optional<platform::codec::Uuid> routine_id;
  platform::codec::Uuid user_id;
  platform::codec::Uuid device_id;
  std::string name;
  std::string root;
  Operations operations;

  static platform::Result<Request> from_node(const platform::json::Node& node);
  platform::json::Ordered to_json() const;
};
// The command surface's reader: the request as its writer gives it.
platform::Result<platform::json::Value> read_request(const platform::json::Node& node);

// "read, write and sandboxed commands", "read and write" or "read only".
std::string access_text(const Operations& operations);

struct Question {
  std::string title;
  std::string message;
};
// The routine_allow dialog for a request on the server of `origin` (plain text).
Question allow_question(const Request& request, const std::string& origin);

inline constexpr std::string_view kAllowLabel = "Allow routine";
inline constexpr std::string_view kChooseTitle = "Choose the folder for this routine";

// A two-button question (title, message, the allowing button's label; the other is "Cancel").
// `answer(true)` only for the allowing button; any other outcome is false.
using Ask = std::function<void(const std::string& title, const std::string& message, const std::string& allow,
                               std::function<void(bool)> answer)>;
// The native folder chooser: its title; the chosen path, or none.
using ChooseFolder = std::function<void(const std::string& title, std::function<void(std::optional<std::string>)> done)>;

// The chosen folder's canonical path, or none when cancelled. Needs a linked computer.
platform::Result<std::optional<std::string>> routine_choose_folder(const framework::Paths& paths,
                                                                   const ChooseFolder& choose);

// Asks the person, then stores the new grant (replacing the routine's earlier grants). None when
// they did not allow it. Holds the device's transition lock throughout, the dialog included, and
// `Access` only for the load and save after the answer. Call it from a blocking job. With the
// credential store locked the dialog shows all the same (for the configured server), then the
// store's own unlock prompt, then the identity is checked; a dismissed prompt changes nothing.
platform::Result<std::optional<RoutineGrant>> routine_allow(Access& access, device::Device& device,
                                                            const framework::Paths& paths, const Request& request,
                                                            const Ask& ask);

// This computer's grants of that organisation for the linked account, in stored order.
platform::Result<Grants> routine_grants(Access& access, const framework::Paths& paths,
                                        const platform::codec::Uuid& organization_id, const platform::codec::Uuid& user_id);
// Removes that grant when it is one routine_grants lists; an unknown id changes nothing (the
// list is saved all the same). While the credential store cannot be read, or when the routine
// store then fails to load, the id is kept as a pending revocation instead, and the grant goes at
// the store's next load; the answer is the same. A save that fails is the answer, and the grant
// stays.
platform::Status routine_revoke(Access& access, const framework::Paths& paths, const platform::codec::Uuid& id,
                                const platform::codec::Uuid& organization_id, const platform::codec::Uuid& user_id);

}  // namespace orvane_desktop::routine_access
