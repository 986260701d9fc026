#include "src/local_stack/docker_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/local_preflight.hpp"

namespace orvane_desktop::docker_install {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace http = platform::http;
namespace json = platform::json;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 65536;
constexpr std::size_t kWriteBatch = 1 << 20;
constexpr std::size_t kMostAddresses = 5;

std::mutex settings_lock;
std::optional<Settings> settings_set;

// The installer permit: one preparation at a time, taken without waiting.
std::atomic<bool> preparing{false};

class Permit {
 public:
  static std::optional<Permit> take() {
    bool expected = false;
    if (!preparing.compare_exchange_strong(expected, true)) return std::nullopt;
    return Permit();
  }
  Permit(Permit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (held_) preparing.store(false);
  }

 private:
  Permit() = default;
  bool held_ = true;
};

// `fn` on the blocking pool; a failure of the work itself becomes its text.
template <class F>
auto on_pool(F fn) -> async::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto job = async::blocking([fn = std::move(fn)]() mutable -> R {
    try {
      return fn();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  });
  co_return co_await std::move(job);
}

std::string error_text(const std::error_code& ec) { return platform::files::os_error(ec.value()); }

Status make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(error_text(ec));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::files::os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

async::Task<Status> send(const Context& context, json::Value payload) {
  if (!context.emit) co_return Status{};
  auto sending = on_pool([emit = context.emit, payload = std::move(payload)]() -> Status { return emit(payload); });
  co_return co_await std::move(sending);
}

// The marker's path with its folder made.
Result<fs::path> marker_place(const framework::Paths& paths) {
  ORVANE_TRY(auto marker, runtime_installer::pending_path(paths));
  if (marker.parent_path().empty()) return fail(std::string(kNoDataDirectory));
  ORVANE_CHECK(make_directories(marker.parent_path()));
  return marker;
}

Status write_marker(const fs::path& marker) { return platform::files::atomic_write(marker, "setup"); }

std::optional<std::uint64_t> announced_length(const http::Streamed& answer) {
  auto value = answer.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const char* end = value->data() + value->size();
  auto [at, ec] = std::from_chars(value->data(), end, length);
  if (ec != std::errc() || at != end) return std::nullopt;
  return length;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string cannot_download(std::string_view why) { return "Cannot download the local runtime: " + std::string(why); }

// The answer whose body is the package, after the redirects the rule allows.
async::Task<Result<http::Streamed>> reach_package(const RuntimePackage& package, const Settings& settings) {
  auto url = platform::url::parse(package.url);
  if (!url) co_return fail(cannot_download("the address " + package.url + " is not valid."));
  const std::string official = url->hostname();
  const auto deadline = Clock::now() + settings.request_limit;
  for (std::size_t visited = 1;; ++visited) {
    http::Request request;
    request.url = *url;
    request.timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                               std::chrono::milliseconds(1));
    auto opening = http::open(std::move(request), settings.connect_limit);
    auto answer = co_await std::move(opening);
    if (!answer) co_return fail(cannot_download(answer.error()));
    const unsigned status = answer->status();
    auto location = answer->header("Location");
    if (is_redirect(status) && location) {
      auto next = platform::url::parse(*location, &*url);
      if (!next || !allowed_redirect(*next, visited, official))
        co_return fail(cannot_download("the redirect from " + url->href() + " was not followed: " +
                                       std::string(kForeignRedirect) + "."));
      url = std::move(next);
      continue;
    }
    if (status < 200 || status > 299)
      co_return fail(cannot_download("the server " + url->host() + " answered with status " + std::to_string(status) + "."));
    co_return std::move(*answer);
  }
}

}  // namespace

void configure(Settings settings) {
  std::lock_guard lock(settings_lock);
  settings_set = std::move(settings);
}

Settings configured() {
  std::lock_guard lock(settings_lock);
  if (!settings_set) settings_set.emplace();
  Settings out = *settings_set;
  if (!out.check_storage) out.check_storage = [](const fs::path& dir) { return local_preflight::disk(dir); };
  return out;
}

bool allowed_redirect(const platform::url::Url& next, std::size_t visited, std::string_view official_host) {
  return visited < kMostAddresses && next.scheme() == "https" && next.hostname() == official_host;
}

Status completed(std::uint64_t received, std::optional<std::uint64_t> announced) {
  if (received == 0 || (announced && received != *announced)) return fail(std::string(kIncomplete));
  return {};
}

async::Task<Result<std::string>> checksum(fs::path file) {
  auto hashing = on_pool([file]() -> Result<std::string> {
    // The file itself, never where a link there leads, and never waited on as a pipe is.
    platform::process::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fail(platform::files::os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(platform::files::os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("The downloaded package is not a regular file.");
    platform::codec::Sha256 digest;
    std::vector<char> piece(kPiece);
    while (true) {
      const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(platform::files::os_error(errno));
      }
      if (n == 0) break;
      digest.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    return digest.finish_hex();
  });
  co_return co_await std::move(hashing);
}

async::Task<Status> download(Context context, RuntimePackage package, fs::path partial) {
  const Settings settings = configured();
  auto reaching = reach_package(package, settings);
  auto answer = co_await std::move(reaching);
  if (!answer) co_return fail(answer.error());

  auto file = std::make_shared<platform::process::Fd>();
  auto creating = on_pool([file, partial]() -> Status {
    // Whatever a cut download left under this name goes first: a new file, never written through
    // a link.
    if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return fail(platform::files::os_error(errno));
    *file = platform::process::Fd(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!*file) return fail(platform::files::os_error(errno));
    return {};
  });
  ORVANE_CO_CHECK(co_await std::move(creating));

  const std::optional<std::uint64_t> total = announced_length(*answer);
  std::uint64_t received = 0;
  auto last_report = Clock::now();
  auto batch = std::make_shared<std::string>();
  std::vector<char> buffer(kPiece);
  while (true) {
    auto reading = answer->read_some(std::span<char>(buffer));
    auto read = co_await std::move(reading);
    if (!read) {
      // A body that ended early is judged by what came, below.
      if (answer->cut_short()) break;
      co_return fail(read.error());
    }
    if (*read == 0) break;
    received += *read;
    if (received > settings.download_limit) co_return fail(std::string(kTooLarge));
    batch->append(buffer.data(), *read);
    if (batch->size() >= kWriteBatch) {
      auto writing = on_pool([file, batch]() -> Status {
        Status written = write_all(file->get(), *batch);
        batch->clear();
        return written;
      });
      ORVANE_CO_CHECK(co_await std::move(writing));
    }
    if (Clock::now() - last_report > settings.report_every) {
      json::Value progress = json::Value::object();
      progress["received"] = received;
      progress["total"] = total ? json::Value(*total) : json::Value(nullptr);
      auto reporting = send(context, std::move(progress));
      ORVANE_CO_CHECK(co_await std::move(reporting));
      last_report = Clock::now();
    }
  }
  ORVANE_CO_CHECK(completed(received, total));
  auto closing = on_pool([file, batch]() -> Status {
    ORVANE_CHECK(write_all(file->get(), *batch));
    if (::close(file->release()) != 0) return fail(platform::files::os_error(errno));
    return {};
  });
  co_return co_await std::move(closing);
}

async::Task<Result<Access>> prepare(Context context, RuntimePackage package) {
  auto cache = context.paths.cache_dir();
  if (!cache) co_return fail(cache.error());
  const fs::path installers = *cache / "installers";
  const fs::path package_path = installers / package.file_name;
  auto looking = on_pool([installers, package_path]() -> Result<bool> {
    ORVANE_CHECK(make_directories(installers));
    // Only a regular file of its own is checked and handed on, as the install script takes no
    // other; anything else there is downloaded over.
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(package_path, ec).type();
    if (type == fs::file_type::none) return fail(error_text(ec));
    return type == fs::file_type::regular;
  });
  auto present = co_await std::move(looking);
  if (!present) co_return fail(present.error());

  bool verified = false;
  if (*present) {
    auto hashing = checksum(package_path);
    auto digest = co_await std::move(hashing);
    if (!digest) co_return fail(digest.error());
    verified = *digest == package.sha256;
  }
  if (!verified) {
    fs::path partial = package_path;
    partial.replace_extension("part");
    auto downloading = download(context, package, partial);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) {
      remove_quietly(partial);
      co_return fail(downloaded.error());
    }
    auto hashing = checksum(partial);
    auto digest = co_await std::move(hashing);
    if (!digest) co_return fail(digest.error());
    if (*digest != package.sha256) {
      remove_quietly(partial);
      co_return fail(std::string(runtime_installer::kIntegrity));
    }
    auto renaming = on_pool([partial, package_path]() -> Status {
      std::error_code ec;
      fs::rename(partial, package_path, ec);
      if (ec) return fail(error_text(ec));
      return {};
    });
    ORVANE_CO_CHECK(co_await std::move(renaming));
  }

  json::Value installing = json::Value::object();
  installing["message"] = std::string(kInstalling);
  auto announcing = send(context, std::move(installing));
  ORVANE_CO_CHECK(co_await std::move(announcing));
  auto installed = runtime_installer::linux_package(package, package_path);
  co_return co_await std::move(installed);
}

async::Task<Status> download_docker(Context context) {
  auto permit = Permit::take();
  if (!permit) co_return fail(std::string(kBusy));
  const Settings settings = configured();
  auto starting = [] { return on_pool([]() -> Status { return docker_runtime::ensure_running(); }); };
  auto checking = on_pool([dir = settings.desktop_runtime]() -> Result<bool> { return fs::is_directory(dir); });
  auto installed = co_await std::move(checking);
  if (!installed) co_return fail(installed.error());

  if (!*installed) {
    auto choosing = on_pool([]() { return runtime_installer::selected(); });
    auto package = co_await std::move(choosing);
    if (!package) co_return fail(package.error());
    auto platform_check = on_pool([]() { return runtime_installer::check_platform(); });
    ORVANE_CO_CHECK(co_await std::move(platform_check));
    auto placing = on_pool([paths = context.paths]() { return marker_place(paths); });
    auto marker = co_await std::move(placing);
    if (!marker) co_return fail(marker.error());
    auto storage = on_pool([check = settings.check_storage, dir = marker->parent_path()]() { return check(dir); });
    ORVANE_CO_CHECK(co_await std::move(storage));
    auto marking = on_pool([at = *marker]() { return write_marker(at); });
    ORVANE_CO_CHECK(co_await std::move(marking));

    auto preparing = prepare(context, *package);
    auto prepared = co_await std::move(preparing);
    if (!prepared) {
      remove_quietly(*marker);
      co_return fail(prepared.error());
    }
    // The marker stays while the engine cannot run yet, so the pages carry on by themselves.
    if (*prepared == Access::granted) co_return fail(std::string(kRestart));
    if (*prepared == Access::awaiting_login) co_return fail(std::string(kSignInAgain));
    auto engine = starting();
    ORVANE_CO_CHECK(co_await std::move(engine));
    auto unmarking = on_pool([at = *marker]() -> Status {
      std::error_code ec;
      fs::remove(at, ec);
      if (ec) return fail(error_text(ec));
      return {};
    });
    co_return co_await std::move(unmarking);
  }

  auto ensuring = runtime_installer::ensure_linux_access();
  auto access = co_await std::move(ensuring);
  if (!access) co_return fail(access.error());
  if (*access != Access::ready) {
    auto marking = on_pool([paths = context.paths]() -> Status {
      ORVANE_TRY(auto marker, marker_place(paths));
      return write_marker(marker);
    });
    ORVANE_CO_CHECK(co_await std::move(marking));
    co_return fail(std::string(*access == Access::granted ? kRestart : kSignInAgain));
  }
  auto engine = starting();
  ORVANE_CO_CHECK(co_await std::move(engine));
  auto unmarking = on_pool([paths = context.paths]() -> Status {
    ORVANE_TRY(auto marker, runtime_installer::pending_path(paths));
    std::error_code ec;
    if (!fs::is_regular_file(marker, ec)) return {};
    fs::remove(marker, ec);
    if (ec) return fail(error_text(ec));
    return {};
  });
  co_return co_await std::move(unmarking);
}

Status open_docker() { return docker_runtime::ensure_running(); }

Status open_docker_download(const std::function<Status(const std::string&)>& open) {
  const std::string page = runtime_installer::configured().vendor.download_page;
  if (page.empty()) return fail(std::string(kNoDownloadPage));
  return open(page);
}

}  // namespace orvane_desktop::docker_install
