#include "src/device/routine_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/secret.hpp"
#include "platform/text.hpp"
#include "src/device/device.hpp"
#include "src/local_work/folders.hpp"
#include "src/local_work/grants.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/own_folders.hpp"
#include "src/settings/pending_revocations.hpp"
#include "src/settings/record_read.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::routine_access {

namespace json = platform::json;
namespace fs = std::filesystem;
using platform::fail;
using platform::codec::Uuid;

namespace {

constexpr std::string_view kUserPrefix = "routine-permissions:";

// ---- store sentences ----
constexpr std::string_view kUnavailableStore = "The routine permission store is unavailable";
constexpr std::string_view kNoKeychain = "The routine permission keychain is unavailable";
constexpr std::string_view kCannotRead = "Cannot read routine permissions";
constexpr std::string_view kTooLarge = "The routine permission store exceeds its size limit";
constexpr std::string_view kCannotVerify = "The keychain cannot verify routine permissions";
constexpr std::string_view kUnreadable = "Cannot read routine permissions; no routine access is allowed";
constexpr std::string_view kTooMany = "The routine permission store exceeds its grant limit";
constexpr std::string_view kCannotCreate = "Cannot create the routine permission store";
constexpr std::string_view kCannotEncode = "Cannot encode routine permissions";
constexpr std::string_view kCannotSave = "Cannot save routine permissions";
constexpr std::string_view kCannotPersist = "Cannot persist routine permissions";
constexpr std::string_view kCannotAuthenticate = "The keychain cannot authenticate routine permissions";
constexpr std::string_view kCannotReplace = "Cannot replace routine permissions";
constexpr std::string_view kCannotPersistDir = "Cannot persist the routine permission directory";
constexpr std::string_view kLeftover = "Could not remove an incomplete routine permission write";

// ---- check and command sentences ----
constexpr std::string_view kRevoked = "This routine's folder permission was revoked; review it on this computer";
constexpr std::string_view kFolderUnavailable = "The routine folder is unavailable or contains symbolic links";
constexpr std::string_view kOtherSession = "This computer is linked to another account or session";
constexpr std::string_view kOtherAccount = "This computer is linked to another account";
constexpr std::string_view kSizeLimit = "The routine name or folder exceeds its size limit";
constexpr std::string_view kChooseAvailable = "Choose an available folder without symbolic links";
constexpr std::string_view kNoSandbox = "This computer cannot sandbox routine writes and commands; choose read only";
constexpr std::string_view kChanged = "The device connection changed; review the routine again";
constexpr std::string_view kFull = "Remove an unused routine permission before adding another";
constexpr std::string_view kFolderNotAvailable = "That folder is not available";
constexpr std::string_view kChooseAFolder = "Choose a folder";

constexpr std::size_t kMaxName = 200;
constexpr std::size_t kMaxRoot = 4096;

platform::Status failure(std::string_view sentence) { return fail(std::string(sentence)); }
// A save's fixed sentence with what stopped it.
platform::Status failure(std::string_view sentence, std::string_view cause) {
  return fail(std::string(sentence) + ": " + std::string(cause));
}
// The same with the operating system's words for the error of the call that just failed.
platform::Status failure_now(std::string_view sentence) { return failure(sentence, platform::files::os_error(errno)); }

// The fingerprint in a credential-store entry.
class Keychain final : public StoreAuthority {
 public:
  explicit Keychain(platform::secret::Entry entry) : entry_(std::move(entry)) {}

  platform::Result<std::optional<std::string>> read() const override {
    auto got = entry_.get();
    if (!got) return fail(std::string(kCannotVerify));
    return std::move(*got);
  }
  platform::Status write(std::string_view value) const override {
    if (auto written = entry_.set(value); !written) return failure(kCannotAuthenticate, written.error());
    return platform::ok();
  }

 private:
  platform::secret::Entry entry_;
};

// False with errno set.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// At most kMaxBytes + 1 bytes of the file; none when it does not exist. Only a regular file,
// directly or through links (a FIFO there never blocks the lock).
platform::Result<std::optional<std::string>> read_capped(const fs::path& path) {
  auto bytes = platform::files::read_stored(path, kMaxBytes + 1);
  if (!bytes) {
    if (bytes.error().kind == platform::files::ReadError::not_found) return std::optional<std::string>();
    return fail(std::string(kCannotRead));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// The pending files a save of the store at `path` writes ("routine-access.{uuid}.pending"),
// as they lie in its folder now.
std::vector<fs::path> pending_files_of(const fs::path& path) {
  std::vector<fs::path> found;
  const std::string head = path.stem().string() + ".";
  constexpr std::string_view tail = ".pending";
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) continue;
    const std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    auto id = platform::codec::parse_uuid(middle);
    if (id && id->to_string() == middle) found.push_back(it->path());
  }
  return found;
}

void remove_pending(const fs::path& pending) {
  struct stat st {};
  if (::lstat(pending.c_str(), &st) == 0 && ::unlink(pending.c_str()) != 0) platform::log::plain(kLeftover);
}

// The answer of a dialog that replies once on another thread; a callback dropped without an
// answer gives `fallback`, so the waiting job never hangs.
template <class T>
class Once {
 public:
  explicit Once(T fallback) : fallback_(std::move(fallback)) {}
  ~Once() { set(std::move(fallback_)); }
  void set(T value) {
    if (!done_.exchange(true)) promise_.set_value(std::move(value));
  }
  std::future<T> future() { return promise_.get_future(); }

 private:
  T fallback_;
  std::promise<T> promise_;
  std::atomic<bool> done_{false};
};

// Runs `start` with a one-shot callback and waits for its answer.
template <class T, class Start>
T wait_for(T fallback, Start start) {
  auto once = std::make_shared<Once<T>>(std::move(fallback));
  auto answer = once->future();
  start([once](T value) { once->set(std::move(value)); });
  once.reset();
  return answer.get();
}

// The lock, the store and its list, for one read (and write).
struct Opened {
  platform::GuardedLock::Guard guard;
  Store store;
  Grants grants;
};

bool among(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The revocations still owed to the store at `store`.
fs::path pending_beside(const fs::path& store) { return pending_revocations::beside(store); }

// Takes the folders out of the pending prunes and the ids out of the pending revocations (those
// recorded since stay).
platform::Status forget_pending(const fs::path& store, pending_revocations::Pending done) {
  if (auto taken = pending_revocations::take_off(pending_beside(store), done); !taken)
    return failure(kCannotSave, taken.error());
  return {};
}

// Records a revocation the store could not take now; it goes at the store's next load.
platform::Status owe(const fs::path& store, pending_revocations::Pending owed) {
  if (auto added = pending_revocations::add(pending_beside(store), owed); !added)
    return failure(kCannotSave, added.error());
  return {};
}

// Where the store's bytes are: the file a link at its path leads to. A chain that cannot be
// followed is read (and refused) at the path itself.
fs::path real_path(const fs::path& path) {
  auto target = platform::files::link_target(path);
  return target ? *target : path;
}

platform::Result<Opened> open_loaded(Access& access, const framework::Paths& paths) {
  auto guard = access.lock.lock();
  if (!guard) return fail(std::string(kStoreUnavailable));
  ORVANE_TRY(auto s, store(paths));
  ORVANE_TRY(auto grants, s.load());
  return Opened{std::move(*guard), std::move(s), std::move(grants)};
}

// A grant the routine commands show and revoke for this computer's identity: the same origin
// and user, the same device session for a single-routine grant, and that organisation.
bool listed(const RoutineGrant& grant, const DeviceIdentity& me, const Uuid& organization_id) {
  return grant.identity.origin == me.origin && grant.identity.user_id == me.user_id &&
         (grant.shared() || grant.identity.device_id == me.device_id) && grant.organization_id == organization_id;
}

}  // namespace

// ---- the store ----

std::string fingerprint(std::string_view bytes) { return platform::codec::sha256_hex(bytes); }

std::string authority_user(const fs::path& path) {
  return std::string(kUserPrefix) + fingerprint(platform::text::lossy_utf8(path.native()));
}

Store::Store(fs::path path, std::unique_ptr<StoreAuthority> authority)
    : path_(std::move(path)), authority_(std::move(authority)) {}

platform::Result<Store> store(const framework::Paths& paths) {
  auto dir = paths.config_dir();
  if (!dir) return fail(std::string(kUnavailableStore));
  fs::path path = *dir / kStoreName;
  auto entry = platform::secret::Entry::open(std::string(device::kService), authority_user(path));
  if (!entry) return fail(std::string(kNoKeychain));
  return Store(std::move(path), std::make_unique<Keychain>(std::move(*entry)));
}

platform::Result<Grants> Store::load() const {
  owed_.reset();
  unsettled_.reset();
  ORVANE_TRY(auto grants, load_list());
  // Folders and grants revoked while this store could not be read or written are gone before
  // the list is trusted. A record that cannot be read refuses the list.
  auto owed = pending_revocations::read(pending_beside(path_));
  if (!owed) return fail(std::string(kCannotRead));
  if (owed->empty()) return grants;
  const auto before = grants.size();
  std::erase_if(grants, [&](const RoutineGrant& g) {
    return among(owed->prunes, g.root) || among(owed->revokes, g.id.to_string());
  });
  // A pruned list that cannot be saved now (a full disk) is served as pruned all the same, and
  // the records stay owed: every load prunes again until a save goes through, and the grants
  // nobody took back keep working meanwhile. The same when the records cannot be taken off; the
  // next save of this store takes them off, so that a grant given for such a folder later is not
  // pruned by them again.
  if (grants.size() != before) {
    if (auto saved = write_list(grants); !saved) {
      owed_ = std::move(*owed);
      unsettled_ = std::move(saved).error();
      return grants;
    }
  }
  if (auto done = forget_pending(path_, *owed); !done) {
    owed_ = std::move(*owed);
    unsettled_ = std::move(done).error();
  }
  return grants;
}

platform::Result<Grants> Store::load_list() const {
  const fs::path real = real_path(path_);
  ORVANE_TRY(auto file, read_capped(real));
  if (file && file->size() > kMaxBytes) return fail(std::string(kTooLarge));
  const auto pending = pending_files_of(real);
  // No file: nothing stored, and the credential store is not asked. A pending file beside no
  // file may be a first save cut short; it is looked at below.
  if (!file && pending.empty()) return Grants{};

  ORVANE_TRY(auto stored, authority_->read());
  std::optional<std::string> bytes;
  if (file && stored && *stored == fingerprint(*file)) bytes = std::move(file);

  // A save writes and syncs its pending file, then the fingerprint, then renames the file into
  // place. Cut between the last two (killed, or the power gone), the pending file holds exactly
  // the bytes the stored fingerprint names: that save is finished here. Any other pending file
  // is a save cut before its fingerprint, and goes.
  std::optional<fs::path> finished;
  if (!bytes && stored) {
    for (const auto& candidate : pending) {
      // Ours are regular files made exclusively; a link there is not one of them.
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(candidate, ec))) continue;
      auto read = read_capped(candidate);
      if (!read || !*read || (*read)->size() > kMaxBytes || fingerprint(**read) != *stored) continue;
      if (::rename(candidate.c_str(), real.c_str()) != 0) return fail(std::string(kCannotReplace));
      if (!platform::files::sync_folder(real.parent_path())) return fail(std::string(kCannotPersistDir));
      bytes = std::move(*read);
      finished = candidate;
      break;
    }
  }
  for (const auto& leftover : pending)
    if (leftover != finished) remove_pending(leftover);

  if (!bytes) {
    if (!file) return Grants{};
    return fail(std::string(kMismatch));
  }
  auto grants = shell_core::routine_grants::parse_grants(*bytes);
  if (!grants) return fail(std::string(kUnreadable));
  if (grants->size() > kMaxGrants) return fail(std::string(kTooMany));
  return grants;
}

platform::Status Store::save(const Grants& grants) const {
  ORVANE_CHECK(write_list(grants));
  // The list saved is the one a load pruned by what was owed: the records are done now, and a
  // grant made since for a pruned folder must not go by them later.
  if (owed_) {
    ORVANE_CHECK(forget_pending(path_, *owed_));
    owed_.reset();
    unsettled_.reset();
  }
  return platform::ok();
}

platform::Status Store::write_list(const Grants& grants) const {
  // A link at the store's path stays: the file it leads to is replaced, in its own folder.
  auto target = platform::files::link_target(path_);
  if (!target) return failure(kCannotSave, target.error());
  const fs::path real = std::move(*target);
  const fs::path dir = real.parent_path();
  if (dir.empty()) return failure(kUnavailableStore);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failure(kCannotCreate, platform::files::os_error(ec.value()));

  auto id = platform::codec::uuid_v4();
  if (!id) return failure(kCannotSave, id.error());
  fs::path pending = real;
  pending.replace_extension(id->to_string() + ".pending");

  auto write = [&]() -> platform::Status {
    std::string bytes;
    try {
      bytes = shell_core::routine_grants::dump_grants(grants);
    } catch (const std::exception&) {
      return failure(kCannotEncode);
    }
    int raw = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0) return failure_now(kCannotSave);
    platform::process::Fd file(raw);
    if (!write_all(file.get(), bytes)) return failure_now(kCannotSave);
    if (::fsync(file.get()) != 0) return failure_now(kCannotPersist);
    file = platform::process::Fd();
    // The pending file's name reaches the disk too before the fingerprint names its bytes: a
    // save cut after the fingerprint is then finished by the next load.
    if (auto synced = platform::files::sync_folder(dir); !synced) return failure(kCannotPersist, synced.error());
    // The fingerprint goes first: a rename that then fails leaves a store that no longer
    // matches (refused until cleared), never an unverified one that is trusted.
    ORVANE_CHECK(authority_->write(fingerprint(bytes)));
    if (::rename(pending.c_str(), real.c_str()) != 0) return failure_now(kCannotReplace);
    if (auto synced = platform::files::sync_folder(dir); !synced) return failure(kCannotPersistDir, synced.error());
    return platform::ok();
  };
  auto outcome = write();
  remove_pending(pending);
  return outcome;
}

// ---- the checks ----

platform::Result<shell_core::routine_grants::WorkContext> context(const nlohmann::json& args) {
  auto it = args.find("work_context");
  if (it == args.end()) return fail(std::string(kNoContext));
  auto read = shell_core::routine_grants::WorkContext::from_json(*it);
  if (!read) return fail(std::string(kNoContext));
  return read;
}

platform::Result<std::string> check(Access* access, const framework::Paths& paths, const RoutineScope& scope,
                                    const std::string& root, const std::string& op) {
  ORVANE_TRY(auto me, device::identity(paths));
  if (!access) return fail(std::string(kStoreUnavailable));
  ORVANE_TRY(auto opened, open_loaded(*access, paths));
  auto grant = std::find_if(opened.grants.begin(), opened.grants.end(),
                            [&](const RoutineGrant& g) { return g.id == scope.grant_id; });
  if (grant == opened.grants.end()) return fail(std::string(kRevoked));
  ORVANE_TRY(auto folder, grant->authorize(me, scope, root, op));
  if (!local_fs::open(folder)) return fail(std::string(kFolderUnavailable));
  return root;
}

platform::Result<nlohmann::json> preflight(Access* access, const framework::Paths& paths, const nlohmann::json& args) {
  ORVANE_TRY(auto work, context(args));
  const auto* scope = work.scope();
  if (!scope) return fail("A routine context is required");
  auto root = args.find("root");
  if (root == args.end() || !root->is_string()) return fail("A routine folder is required");
  const std::string expected = scope->operations.write ? "workspace_write" : "read_only";
  auto mode = args.find("mode");
  auto grant = args.find("computer_grant");
  if (mode == args.end() || !mode->is_string() || mode->get<std::string>() != expected ||
      (grant != args.end() && !grant->is_null()))
    return fail("The routine's local-work limits changed; review its permission");
  ORVANE_TRY(auto folder, check(access, paths, *scope, root->get<std::string>(), "routine.check"));
  (void)folder;
  return nlohmann::json{{"allowed", true}};
}

// Whether no store file exists: then there is no grant to prune, and the bulk edits leave the
// store (and the credential store, which may not be there at all) alone rather than fail a
// server switch or a folder revocation over nothing.
// A pending file counts as stored: it may be a save that the next load finishes, and clearing
// must not let it come back.
bool nothing_stored(const framework::Paths& paths) {
  auto dir = paths.config_dir();
  if (!dir) return false;
  const fs::path real = real_path(*dir / kStoreName);
  std::error_code ec;
  const bool there = std::filesystem::exists(real, ec);
  return !there && !ec && pending_files_of(real).empty();
}

// nothing_stored, asked under the lock (a broken lock still refuses).
platform::Result<bool> nothing_to_prune(Access& access, const framework::Paths& paths) {
  auto guard = access.lock.lock();
  if (!guard) return fail(std::string(kStoreUnavailable));
  return nothing_stored(paths);
}

platform::Status retain_shared(Access& access, const framework::Paths& paths,
                               const std::optional<DeviceIdentity>& identity) {
  if (auto quiet = nothing_to_prune(access, paths); !quiet || *quiet) return quiet ? platform::Status{} : fail(quiet.error());
  ORVANE_TRY(auto opened, open_loaded(access, paths));
  std::erase_if(opened.grants, [&](const RoutineGrant& g) {
    if (!g.shared()) return true;
    return identity && (g.identity.origin != identity->origin || g.identity.user_id != identity->user_id);
  });
  return opened.store.save(opened.grants);
}

platform::Status revoke_folder(Access& access, const framework::Paths& paths, const std::string& folder) {
  // Taking access back never waits for the person: a locked store is not asked to unlock, and
  // the folder's pending prune (recorded by the caller) stays until the store can be read.
  if (auto quiet = nothing_to_prune(access, paths); !quiet || *quiet) {
    if (!quiet) return fail(quiet.error());
    auto dir = paths.config_dir();
    if (!dir) return failure(kUnavailableStore);
    return forget_pending(*dir / kStoreName, {{folder}, {}});
  }
  ORVANE_TRY(auto opened, open_loaded(access, paths));
  std::erase_if(opened.grants, [&](const RoutineGrant& g) { return g.root == folder; });
  return opened.store.save(opened.grants);
}

platform::Status clear(Access& access, const framework::Paths& paths) {
  // Asked before the lock, which is never held while the person answers.
  if (!nothing_stored(paths)) (void)device::ask_to_unlock();
  auto guard = access.lock.lock();
  if (!guard) return failure(kStoreUnavailable);
  if (!nothing_stored(paths)) {
    ORVANE_TRY(auto s, store(paths));
    ORVANE_CHECK(s.save({}));
  }
  // An empty list leaves nothing for a pending prune or revocation to remove, and a record that
  // could not be read is repaired with it.
  auto dir = paths.config_dir();
  if (!dir) return failure(kUnavailableStore);
  if (!pending_revocations::reset(pending_beside(*dir / kStoreName))) return failure(kCannotSave);
  return {};
}

std::string prune_notice(const std::string& failure) {
  if (failure == kCannotVerify) return std::string(local_work::kRoutinePrunePending);
  return "The revoked folder's routine permissions no longer work, and they leave their store once it can be "
         "saved: " +
         failure;
}

std::optional<std::string> pending_prune_notice(Access& access, const framework::Paths& paths) {
  auto opened = open_loaded(access, paths);
  if (!opened) return prune_notice(opened.error());
  if (const auto& why = opened->store.unsettled()) return prune_notice(*why);
  return std::nullopt;
}

// ---- the routine permission commands ----

platform::Result<Request> Request::from_node(const json::Node& node) {
  static constexpr std::string_view kFields[] = {"organization_id", "routine_id", "user_id", "device_id",
                                                 "name",            "root",       "operations"};
  ORVANE_TRY(auto rec, node.record(kFields, json::Unknown::refuse, json::Positional::yes));
  // Every value given is read before a missing one is reported, as the page's reader did.
  auto uuid = [](const json::Node& n) -> platform::Result<Uuid> {
    ORVANE_TRY(auto text, record_read::uuid(n));
    return *platform::codec::parse_uuid(text);
  };
  Request r;
  std::optional<Uuid> org, user, device;
  std::optional<std::string> name, root;
  std::optional<Operations> ops;
  if (auto n = rec.get("organization_id")) {
    ORVANE_TRY(org, uuid(*n));
  }
  if (auto n = rec.get("routine_id"); n && !n->is_null()) {
    ORVANE_TRY(r.routine_id, uuid(*n));
  }
  if (auto n = rec.get("user_id")) {
    ORVANE_TRY(user, uuid(*n));
  }
  if (auto n = rec.get("device_id")) {
    ORVANE_TRY(device, uuid(*n));
  }
  if (auto n = rec.get("name")) {
    ORVANE_TRY(name, n->string());
  }
  if (auto n = rec.get("root")) {
    ORVANE_TRY(root, n->string());
  }
  if (auto n = rec.get("operations")) {
    ORVANE_TRY(ops, Operations::from_node(*n));
  }
  auto missing = [](std::string_view key) { return fail("missing field `" + std::string(key) + "`"); };
  if (!org) return missing("organization_id");
  if (!user) return missing("user_id");
  if (!device) return missing("device_id");
  if (!name) return missing("name");
  if (!root) return missing("root");
  if (!ops) return missing("operations");
  r.organization_id = *org;
  r.user_id = *user;
  r.device_id = *device;
  r.name = std::move(*name);
  r.root = std::move(*root);
  r.operations = *ops;
  return r;
}

json::Ordered Request::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["organization_id"] = organization_id.to_string();
  out["routine_id"] = routine_id ? json::Ordered(routine_id->to_string()) : json::Ordered(nullptr);
  out["user_id"] = user_id.to_string();
  out["device_id"] = device_id.to_string();
  out["name"] = name;
  out["root"] = root;
  out["operations"] = operations.to_json();
  return out;
}

platform::Result<json::Value> read_request(const json::Node& node) {
  ORVANE_TRY(auto request, Request::from_node(node));
  return json::Value(request.to_json());
}

std::string access_text(const Operations& operations) {
  if (operations.execute) return "read, write and sandboxed commands";
  if (operations.write) return "read and write";
  return "read only";
}

Question allow_question(const Request& request, const std::string& origin) {
  const std::string allowed = access_text(request.operations);
  if (request.routine_id) {
    return {"Allow this routine to work in this folder?",
            "Routine: " + request.name + "\nRoutine ID: " + request.routine_id->to_string() +
                "\nOrganization ID: " + request.organization_id.to_string() + "\nServer: " + origin +
                "\nFolder: " + request.root + "\nAllowed: " + allowed +
                "\n\nThis routine may use these operations without this dialog while the app is open. Revoke this "
                "permission in Desktop settings to stop future operations."};
  }
  return {"Allow your routines to work in this folder?",
          "Every routine you set up to act as you in this organization, now or later, may use this folder and the "
          "folders inside it.\n\nOrganization ID: " +
              request.organization_id.to_string() + "\nServer: " + origin + "\nFolder: " + request.root +
              "\nAllowed: " + allowed +
              "\n\nThey run without this dialog while the app is open, also after you sign in again. Revoke this "
              "permission in Desktop settings to stop future operations."};
}

platform::Result<std::optional<std::string>> routine_choose_folder(const framework::Paths& paths,
                                                                   const ChooseFolder& choose) {
  ORVANE_TRY(auto me, device::identity(paths));
  (void)me;
  using Answer = std::optional<std::string>;
  Answer chosen = wait_for<Answer>(std::nullopt, [&](std::function<void(Answer)> done) {
    choose(std::string(kChooseTitle), std::move(done));
  });
  if (!chosen) return Answer{};
  if (chosen->empty()) return fail(std::string(kFolderNotAvailable));
  std::error_code ec;
  fs::path canonical = fs::canonical(*chosen, ec);
  if (ec) return fail(std::string(kFolderNotAvailable));
  if (!fs::is_directory(canonical, ec)) return fail(std::string(kChooseAFolder));
  if (!platform::text::valid_utf8(canonical.native())) return fail(std::string(local_work::kFolderNameNotText));
  if (auto own = local_work::own_folder_grant_refusal(canonical.native())) return fail(std::move(*own));
  return Answer(canonical.native());
}

platform::Result<std::optional<RoutineGrant>> routine_allow(Access& access, device::Device& device,
                                                            const framework::Paths& paths, const Request& request,
                                                            const Ask& ask) {
  using shell_core::routine_grants::kUnusableOperations;
  // Linking, unlinking, switches and the link's teardown wait for the person's answer.
  auto transition = device::transition_blocking(device);
  // A locked credential store cannot say whose link this is before the dialog; the person is
  // asked for the configured server all the same, and the store's own prompt follows their Allow.
  auto before = device::identity(paths);
  std::string origin;
  if (before) {
    if (request.user_id != before->user_id || request.device_id != before->device_id)
      return fail(std::string(kOtherSession));
    origin = before->origin;
  } else if (before.error() == device::kStoreLocked) {
    const auto configured = settings::current(paths).server_url;
    if (!configured) return fail(std::move(before).error());
    origin = device::origin_of(*configured);
  } else {
    return fail(std::move(before).error());
  }
  if (!request.operations.usable()) return fail(kUnusableOperations);
  if (platform::text::count_scalars(request.name) > kMaxName || request.root.size() > kMaxRoot)
    return fail(std::string(kSizeLimit));
  ORVANE_CHECK(shell_core::routine_grants::local_root(request.root));
  auto opened_folder = local_fs::open(request.root);
  if (!opened_folder) return fail(std::string(kChooseAvailable));
  if (auto own = local_work::own_folder_grant_refusal(request.root)) return fail(std::move(*own));
  local_fs::Handle folder = std::move(*opened_folder);
  if (request.operations.write) {
    auto offered = local_work::modes();
    if (std::find(offered.begin(), offered.end(), "workspace_write") == offered.end())
      return fail(std::string(kNoSandbox));
  }

  const Question question = allow_question(request, origin);
  const bool allowed = wait_for<bool>(false, [&](std::function<void(bool)> done) {
    ask(question.title, question.message, std::string(kAllowLabel), std::move(done));
  });
  if (!allowed) return std::optional<RoutineGrant>{};

  // Only the person's Allow may raise the store's prompt: to unlock it, or to make the default
  // collection the fingerprint is kept in.
  if (auto prepared = device::prepare_to_store(); !prepared)
    return fail(std::string(device::nothing_changed(prepared.error())));
  ORVANE_TRY(auto after, device::identity(paths));
  if (before ? after != *before : after.origin != origin) return fail(std::string(kChanged));
  if (request.user_id != after.user_id || request.device_id != after.device_id) return fail(std::string(kOtherSession));
  folder = local_fs::Handle();

  ORVANE_TRY(auto id, platform::codec::uuid_v4());
  RoutineGrant grant{id,           after,        request.organization_id, request.routine_id,
                     request.name, request.root, request.operations};
  ORVANE_TRY(auto opened, open_loaded(access, paths));
  shell_core::routine_grants::drop_replaced_grants(opened.grants, grant);
  if (opened.grants.size() >= kMaxGrants) return fail(std::string(kFull));
  opened.grants.push_back(grant);
  ORVANE_CHECK(opened.store.save(opened.grants));
  return std::optional<RoutineGrant>(std::move(grant));
}

platform::Result<Grants> routine_grants(Access& access, const framework::Paths& paths, const Uuid& organization_id,
                                        const Uuid& user_id) {
  ORVANE_TRY(auto me, device::identity(paths));
  if (user_id != me.user_id) return fail(std::string(kOtherAccount));
  ORVANE_TRY(auto opened, open_loaded(access, paths));
  std::erase_if(opened.grants, [&](const RoutineGrant& g) { return !listed(g, me, organization_id); });
  return std::move(opened.grants);
}

platform::Status routine_revoke(Access& access, const framework::Paths& paths, const Uuid& id,
                                const Uuid& organization_id, const Uuid& user_id) {
  // Taking a grant back never waits on the credential store: while it cannot be read, or when
  // the routine store then fails to load, the grant's id is kept beside the store and the grant
  // goes before the store is next trusted (until then no routine grant is honoured at all). Ids
  // are this computer's own random ones, so the id alone names the grant. A store that loads but
  // cannot be saved (a full disk) answers why: the grant is still there.
  auto dir = paths.config_dir();
  if (!dir) return failure(kUnavailableStore);
  const fs::path at = *dir / kStoreName;
  const pending_revocations::Pending owed{{}, {id.to_string()}};
  auto me = device::identity(paths);
  if (!me && (me.error() == device::kStoreLocked || me.error() == device::kStoreUnreachable)) return owe(at, owed);
  if (!me) return fail(std::move(me).error());
  if (user_id != me->user_id) return failure(kOtherAccount);
  auto opened = open_loaded(access, paths);
  if (!opened) return owe(at, owed) ? platform::Status{} : fail(std::move(opened).error());
  std::erase_if(opened->grants, [&](const RoutineGrant& g) { return g.id == id && listed(g, *me, organization_id); });
  return opened->store.save(opened->grants);
}

}  // namespace orvane_desktop::routine_access
