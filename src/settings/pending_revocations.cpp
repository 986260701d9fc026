#include "src/settings/pending_revocations.hpp"

#include <algorithm>
#include <mutex>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::pending_revocations {

namespace json = platform::json;
namespace fs = std::filesystem;
using platform::fail;

namespace {

std::mutex PENDING_IO;

std::string display(const fs::path& p) { return platform::text::lossy_utf8(p.native()); }

platform::Result<std::vector<std::string>> texts(const json::Node& node) {
  ORVANE_TRY(auto items, node.array());
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    ORVANE_TRY(auto text, item.string());
    out.push_back(std::move(text));
  }
  return out;
}

// The file as it is; none when it does not exist. The caller holds PENDING_IO.
platform::Result<std::optional<Pending>> read_file(const fs::path& file) {
  auto bytes = platform::files::read_stored(file);
  if (!bytes) {
    if (bytes.error().kind == platform::files::ReadError::not_found) return std::optional<Pending>();
    return fail("Cannot read " + display(file) + ": " + bytes.error().description);
  }
  auto read = parse(*bytes);
  if (!read) return fail("Cannot read " + display(file) + ": " + read.error());
  return std::optional<Pending>(std::move(*read));
}

// The caller holds PENDING_IO.
platform::Status write_file(const fs::path& file, const Pending& pending) {
  if (auto made = platform::files::create_private_dirs(file.parent_path()); !made)
    return fail("Cannot write " + display(file) + ": " + made.error());
  if (auto written = platform::files::atomic_write(file, write(pending), {.mode = 0600}); !written)
    return fail("Cannot write " + display(file) + ": " + written.error());
  return {};
}

void merge(std::vector<std::string>& into, const std::vector<std::string>& more) {
  for (const auto& item : more)
    if (std::find(into.begin(), into.end(), item) == into.end()) into.push_back(item);
}

// A change of the file; while it does not exist yet, the settings hand theirs over first.
template <class F>
platform::Status change(const fs::path& file, F&& edit) {
  if (auto now = read(file); !now) return fail(now.error());
  std::lock_guard lock(PENDING_IO);
  ORVANE_TRY(auto current, read_file(file));
  Pending pending = current ? std::move(*current) : Pending{};
  edit(pending);
  return write_file(file, pending);
}

}  // namespace

fs::path beside(const fs::path& store) { return store.parent_path() / kFileName; }

platform::Result<fs::path> path(const framework::Paths& paths) {
  auto dir = paths.config_dir();
  if (!dir) return fail("No configuration directory for this account: " + dir.error());
  return *dir / kFileName;
}

platform::Result<Pending> read(const fs::path& file) {
  {
    std::lock_guard lock(PENDING_IO);
    ORVANE_TRY(auto there, read_file(file));
    if (there) return std::move(*there);
  }
  // Not held while the settings are read: their store takes this lock after its own.
  ORVANE_CHECK(settings::hand_over_pending(file.parent_path() / settings::kFileName));
  std::lock_guard lock(PENDING_IO);
  ORVANE_TRY(auto there, read_file(file));
  return there ? std::move(*there) : Pending{};
}

platform::Status add(const fs::path& file, const Pending& more) {
  return change(file, [&](Pending& p) {
    merge(p.prunes, more.prunes);
    merge(p.revokes, more.revokes);
  });
}

platform::Status take_off(const fs::path& file, const Pending& done) {
  if (done.empty()) return {};
  std::lock_guard lock(PENDING_IO);
  ORVANE_TRY(auto current, read_file(file));
  if (!current) return {};
  std::erase_if(current->prunes, [&](const std::string& f) {
    return std::find(done.prunes.begin(), done.prunes.end(), f) != done.prunes.end();
  });
  std::erase_if(current->revokes, [&](const std::string& id) {
    return std::find(done.revokes.begin(), done.revokes.end(), id) != done.revokes.end();
  });
  return write_file(file, *current);
}

platform::Status reset(const fs::path& file) {
  // What an older settings file still holds is owed to the emptied store no more either; taken
  // out of it here, so that it is not handed over later against grants made after this.
  (void)settings::hand_over_pending(file.parent_path() / settings::kFileName);
  std::lock_guard lock(PENDING_IO);
  auto current = read_file(file);
  if (current && (!*current || (*current)->empty())) return {};
  return write_file(file, Pending{});
}

platform::Status adopt(const fs::path& file, const Pending& older) {
  std::lock_guard lock(PENDING_IO);
  auto current = read_file(file);
  // A file that cannot be read is not written over: what it owes would be lost.
  if (!current) return fail(current.error());
  Pending pending = *current ? std::move(**current) : Pending{};
  if (*current && older.empty()) return {};
  merge(pending.prunes, older.prunes);
  merge(pending.revokes, older.revokes);
  return write_file(file, pending);
}

platform::Result<Pending> parse(std::string_view text) {
  ORVANE_TRY(auto doc, json::parse(text, {.positions = true}));
  json::Node root(doc);
  if (!root.value().is_object()) return fail(root.type_fault("a map"));
  ORVANE_TRY(auto rec, root.record({"prunes", "revokes"}, json::Unknown::skip, json::Positional::no));
  Pending p;
  if (auto n = rec.get("prunes")) {
    ORVANE_TRY(p.prunes, texts(*n));
  }
  if (auto n = rec.get("revokes")) {
    ORVANE_TRY(p.revokes, texts(*n));
  }
  return p;
}

std::string write(const Pending& pending) {
  json::Ordered out = json::Ordered::object();
  out["prunes"] = pending.prunes;
  out["revokes"] = pending.revokes;
  return json::dump(out);
}

}  // namespace orvane_desktop::pending_revocations
