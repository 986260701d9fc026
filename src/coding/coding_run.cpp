// The installer command runner: one long command in a process group of its own, under a time
// limit, its standard error drained so that it never stalls and kept short for the failure.

#include <algorithm>
#include <optional>
#include <span>

#include "platform/async.hpp"
#include "platform/text.hpp"
#include "src/coding/coding_runtime.hpp"
#include "src/local_work/local_work.hpp"

namespace orvane_desktop::coding_runtime {

namespace async = platform::async;
namespace process = platform::process;
using platform::fail;
using platform::Status;

namespace {

constexpr std::size_t kKept = 262144;
constexpr std::size_t kPiece = 8192;
// What a failure shows of standard error: the closing part of the stream.
constexpr std::size_t kTailBytes = 4096;
constexpr std::size_t kExcerptScalars = 300;

struct Diagnostics {
  std::string head;  // the first kKept bytes
  std::string tail;  // the last kTailBytes of whatever came after them
  bool cut = false;
  std::optional<std::string> error;

  // The closing bytes of the whole stream.
  std::string closing() const {
    if (!cut) return head.size() > kTailBytes ? head.substr(head.size() - kTailBytes) : head;
    return tail;
  }
};

async::Task<void> drain(process::Pipe& pipe, Diagnostics& into) {
  char chunk[kPiece];
  while (true) {
    auto read = co_await pipe.read_some(std::span<char>(chunk, sizeof chunk));
    if (!read) {
      into.error = read.error();
      co_return;
    }
    if (*read == 0) co_return;
    std::string_view piece(chunk, *read);
    const std::size_t room = kKept - into.head.size();
    if (room > 0) {
      const std::size_t take = std::min(room, piece.size());
      into.head.append(piece.substr(0, take));
      piece.remove_prefix(take);
    }
    if (!piece.empty()) {
      into.cut = true;
      into.tail.append(piece);
      if (into.tail.size() > kTailBytes) into.tail.erase(0, into.tail.size() - kTailBytes);
    }
  }
}

async::Task<void> wait_for(local_work::CommandTree& tree, std::optional<platform::Result<process::ExitStatus>>& into) {
  into = co_await tree.wait();
}

}  // namespace

std::string error_excerpt(std::string_view stderr_bytes) {
  const std::string text = platform::text::lossy_utf8(stderr_bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("\r\n");
    std::string_view line = platform::text::trim(rest.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The closing lines, as many as fit.
  std::string joined;
  std::size_t scalars = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::size_t size = platform::text::count_scalars(*it);
    if (!joined.empty() && scalars + size + 3 > kExcerptScalars) break;
    joined = joined.empty() ? std::string(*it) : std::string(*it) + " / " + joined;
    scalars += size + (scalars ? 3 : 0);
  }
  if (scalars > kExcerptScalars) {
    // One long line: keep its end, where the reason usually is.
    std::size_t skip = scalars - kExcerptScalars + 1;
    std::size_t at = 0;
    while (skip-- > 0 && at < joined.size()) platform::text::next_scalar(joined, at);
    joined = "…" + joined.substr(at);
  }
  return platform::text::escape_for_log(joined, kExcerptScalars + 100);
}

async::Task<Status> run(process::Command command, std::string label, std::chrono::nanoseconds limit) {
  command.in = process::Stdio::null;
  command.out = process::Stdio::null;
  command.err = process::Stdio::pipe;
  auto tree = local_work::spawn_tree(std::move(command));
  if (!tree) co_return fail("Cannot " + label + ": " + tree.error().message);
  auto err = tree->take_stderr();
  if (!err) co_return fail("The coding runtime did not provide its error output.");

  Diagnostics diagnostics;
  std::optional<platform::Result<process::ExitStatus>> status;
  auto together = async::both(wait_for(*tree, status), drain(*err, diagnostics));
  const bool in_time = co_await async::with_timeout(limit, std::move(together));
  if (!in_time) {
    (void)tree->kill();
    auto waited = tree->wait();
    (void)co_await std::move(waited);
    co_return fail("Timed out while trying to " + label + ". Try again.");
  }
  if (!*status) co_return fail("Cannot " + label + ": " + status->error());
  if (diagnostics.error) co_return fail("Cannot read " + label + " diagnostics: " + *diagnostics.error);
  if (!(*status)->success()) {
    std::string sentence = "Could not " + label + ". Check your connection and try again.";
    if (std::string excerpt = error_excerpt(diagnostics.closing()); !excerpt.empty()) sentence += " Details: " + excerpt;
    co_return fail(std::move(sentence));
  }
  co_return Status{};
}

}  // namespace orvane_desktop::coding_runtime
