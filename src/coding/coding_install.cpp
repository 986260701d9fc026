// Installing the coding runtime: a revision is built under "pending-{uuid}" and renamed to its
// final name only once complete, one installation at a time in the process.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <span>
#include <system_error>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/sync.hpp"
#include "platform/text.hpp"
#include "src/coding/coding_runtime.hpp"

namespace orvane_desktop::coding_runtime {

namespace async = platform::async;
namespace fs = std::filesystem;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::chrono::seconds kConnectLimit{20};
constexpr std::chrono::seconds kDownloadTime{900};
// Pieces of the archive are gathered up to this size before a write on the blocking pool.
constexpr std::size_t kWriteBatch = 1 << 20;

// The right to prepare, held for a whole preparation.
async::AsyncMutex<>& preparing() {
  static async::AsyncMutex<> lock;
  return lock;
}

std::string text_of(const fs::path& path) { return platform::text::lossy_utf8(path.native()); }

std::string os_text(const std::error_code& error) { return platform::files::os_error(error.value()); }

// `what` names the file in the failure's sentence, which says where and why.
Status write_file(const fs::path& path, std::string_view bytes, std::string_view what) {
  const auto not_saved = [&](int error) {
    return fail("Cannot save " + std::string(what) + " to " + text_of(path) + ": " + platform::files::os_error(error));
  };
  platform::process::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return not_saved(errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return not_saved(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return not_saved(errno);
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(platform::files::os_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> fresh_name(std::string_view prefix) {
  auto uuid = platform::codec::uuid_v4();
  if (!uuid) return fail(uuid.error());
  return std::string(prefix) + uuid->to_string();
}

// Leftovers of earlier installations: "pending-{uuid}" and "incomplete-{uuid}" directories. Each
// holds hundreds of megabytes, and under the lock no installation of this process uses one.
void remove_leftovers(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::string_view id;
    if (name.starts_with("pending-")) id = std::string_view(name).substr(8);
    else if (name.starts_with("incomplete-")) id = std::string_view(name).substr(11);
    else continue;
    if (!platform::codec::parse_uuid(id) || id.size() != 36) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) platform::log::line("Could not remove old coding tools", text_of(it->path()) + ": " + os_text(removed));
  }
}

// Runs `fn` on the blocking pool; an exception it throws becomes its failure text.
template <class F>
async::Task<Status> on_pool(F fn) {
  auto job = async::blocking([fn = std::move(fn)]() mutable -> Status {
    try {
      return fn();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  });
  co_return co_await std::move(job);
}

// The archive streamed to disk and hashed on the way; gives its hex digest.
async::Task<Result<std::string>> download(const Source& source, const Release& row, const fs::path& archive) {
  const std::string name = "node-v" + std::string(NODE_VERSION) + "-" + row.suffix;
  const std::string address = source.distribution + "/dist/v" + std::string(NODE_VERSION) + "/" + name;
  auto url = platform::url::parse(address);
  if (!url) co_return fail("The download address " + address + " is not valid.");
  platform::http::Request request;
  request.url = *url;
  request.timeout = kDownloadTime;
  auto opening = platform::http::open(std::move(request), kConnectLimit);
  auto answer = co_await std::move(opening);
  if (!answer) co_return fail("Cannot download coding tools: " + answer.error());
  if (answer->status() >= 400)
    co_return fail("Cannot download coding tools: the server " + url->host() + " answered with status " +
                   std::to_string(answer->status()) + ".");

  // What could not be saved, and why (a full disk, a folder that cannot be written).
  const auto not_saved = [archive](const std::string& why) {
    return fail("Cannot save the coding runtime download to " + text_of(archive) + ": " + why);
  };
  auto file = std::make_shared<platform::process::Fd>();
  auto created = on_pool([file, archive]() -> Status {
    *file = platform::process::Fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!*file) return fail(platform::files::os_error(errno));
    return {};
  });
  if (auto made = co_await std::move(created); !made) co_return not_saved(made.error());

  platform::codec::Sha256 digest;
  std::uint64_t count = 0;
  auto batch = std::make_shared<std::string>();
  batch->reserve(kWriteBatch);
  std::vector<char> buffer(65536);
  while (true) {
    auto reading = answer->read_some(std::span<char>(buffer));
    auto read = co_await std::move(reading);
    if (!read) co_return fail(read.error());
    if (*read == 0) break;
    count += *read;
    if (count > kDownloadLimit) co_return fail("The coding runtime download exceeded its size limit.");
    std::string_view piece(buffer.data(), *read);
    digest.update(piece);
    batch->append(piece);
    if (batch->size() >= kWriteBatch) {
      auto writing = on_pool([file, batch]() -> Status {
        Status done = write_all(file->get(), *batch);
        batch->clear();
        return done;
      });
      if (auto written = co_await std::move(writing); !written) co_return not_saved(written.error());
    }
  }
  auto closing = on_pool([file, batch]() -> Status {
    ORVANE_CHECK(write_all(file->get(), *batch));
    if (::close(file->release()) != 0) return fail(platform::files::os_error(errno));
    return {};
  });
  if (auto closed = co_await std::move(closing); !closed) co_return not_saved(closed.error());
  co_return digest.finish_hex();
}

}  // namespace

async::Task<Status> install(fs::path work, Source source, Release row) {
  const std::string name = "node-v" + std::string(NODE_VERSION) + "-" + row.suffix;
  const fs::path archive = work / name;
  auto downloading = download(source, row, archive);
  auto digest = co_await std::move(downloading);
  if (!digest) co_return fail(digest.error());
  if (*digest != row.digest) co_return fail("The coding runtime failed its integrity check. Try downloading again.");

  platform::process::Command tar;
  tar.program = "/usr/bin/tar";
  tar.arg("-xf").arg(archive.native()).arg("-C").arg(work.native());
  auto unpacking = run(std::move(tar), "unpack coding tools");
  ORVANE_CO_CHECK(co_await std::move(unpacking));

  const std::string npmrc = "registry=" + source.registry + "\n";
  auto writing = on_pool([work, archive, npmrc]() -> Status {
    if (::unlink(archive.c_str()) != 0) {
      return fail("Cannot remove the coding runtime download " + text_of(archive) + ": " +
                  platform::files::os_error(errno));
    }
    ORVANE_CHECK(write_file(work / "package.json", PACKAGE_JSON, "the coding runtime's package list"));
    ORVANE_CHECK(write_file(work / "package-lock.json", PACKAGE_LOCK, "the coding runtime's package lock"));
    return write_file(work / "npmrc", npmrc, "the coding runtime's npm settings");
  });
  ORVANE_CO_CHECK(co_await std::move(writing));

  const Runtime runtime = at(work, row.suffix);
  auto npm = runtime.command();
  if (!npm) co_return fail(npm.error());
  npm->arg((work / root_name(row.suffix) / "lib/node_modules/npm/bin/npm-cli.js").native());
  for (const char* word : {"ci", "--ignore-scripts", "--include=optional", "--no-audit", "--no-fund"}) npm->arg(word);
  npm->set_env("NPM_CONFIG_USERCONFIG", (work / "npmrc").native());
  npm->set_env("NPM_CONFIG_CACHE", (work / "npm-cache").native());
  npm->set_env("NPM_CONFIG_REGISTRY", source.registry);
  auto installing = run(std::move(*npm), "install coding tools");
  ORVANE_CO_CHECK(co_await std::move(installing));

  static constexpr AgentId kAgents[] = {AgentId::ClaudeCode, AgentId::Codex};
  for (AgentId agent : kAgents) {
    const fs::path adapter = runtime.adapter(agent);
    auto looking = async::blocking([adapter] {
      std::error_code ec;
      return fs::is_regular_file(adapter, ec);
    });
    const bool present = co_await std::move(looking);
    if (!present) co_return fail("A coding adapter was missing after installation.");
    auto cli = runtime.cli(agent);
    if (!cli) co_return fail(cli.error());
    platform::process::Command check;
    check.program = cli->program.native();
    check.args = cli->args;
    check.arg("--version");
    check.cwd = work.native();
    auto verifying = run(std::move(check), "verify coding tools");
    ORVANE_CO_CHECK(co_await std::move(verifying));
  }

  auto marking = on_pool([work]() -> Status {
    return write_file(work / "ready", revision(), "the mark that the coding runtime is ready");
  });
  co_return co_await std::move(marking);
}

async::Task<Result<Runtime>> prepare_at(fs::path folder, Source source) {
  auto locking = preparing().lock();
  auto guard = co_await std::move(locking);

  auto place = layout(source, build_os(), build_arch());
  if (!place) co_return fail(place.error());
  const fs::path final_dir = folder / revision();
  Runtime runtime = at(final_dir, place->suffix);
  auto checking_complete = async::blocking([runtime] { return complete(runtime); });
  const bool done = co_await std::move(checking_complete);
  if (done) co_return runtime;
  auto row = release(source, build_os(), build_arch());
  if (!row) co_return fail(row.error());

  auto repairing = on_pool([final_dir, folder]() -> Status {
    struct stat st {};
    if (::stat(final_dir.c_str(), &st) == 0) {
      ORVANE_TRY(auto aside, fresh_name("incomplete-"));
      std::error_code ec;
      fs::rename(final_dir, folder / aside, ec);
      if (ec) return fail("Cannot repair coding tools: " + os_text(ec));
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("Cannot make the coding runtime's folder " + text_of(folder) + ": " + os_text(ec));
    remove_leftovers(folder);
    return {};
  });
  ORVANE_CO_CHECK(co_await std::move(repairing));

  if (source.check_storage) {
    auto check = source.check_storage;
    auto checking = on_pool([check, folder]() -> Status { return check(folder); });
    ORVANE_CO_CHECK(co_await std::move(checking));
  }

  auto named = fresh_name("pending-");
  if (!named) co_return fail(named.error());
  const fs::path work = folder / *named;
  auto creating = on_pool([work]() -> Status {
    if (::mkdir(work.c_str(), 0755) != 0) {
      return fail("Cannot make the folder the coding runtime is prepared in, " + text_of(work) + ": " +
                  platform::files::os_error(errno));
    }
    return {};
  });
  ORVANE_CO_CHECK(co_await std::move(creating));

  auto installing = install(work, source, *row);
  Status installed = co_await std::move(installing);
  if (!installed) {
    auto removing = async::blocking([work] {
      std::error_code ignored;
      fs::remove_all(work, ignored);
    });
    co_await std::move(removing);
    co_return fail(installed.error());
  }

  auto finishing = on_pool([work, final_dir]() -> Status {
    std::error_code ec;
    fs::rename(work, final_dir, ec);
    if (ec) return fail("Cannot finish preparing coding tools: " + os_text(ec));
    return {};
  });
  ORVANE_CO_CHECK(co_await std::move(finishing));
  co_return at(final_dir, row->suffix);
}

async::Task<Result<Runtime>> prepare_at(fs::path folder) { return prepare_at(std::move(folder), configured()); }

async::Task<Result<Runtime>> prepare(const framework::Paths& paths) {
  auto dir = folder(paths);
  if (!dir) co_return fail(dir.error());
  auto preparing_at = prepare_at(std::move(*dir));
  co_return co_await std::move(preparing_at);
}

}  // namespace orvane_desktop::coding_runtime
