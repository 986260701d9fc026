#include "src/local_stack/local_preflight.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "src/local_stack/docker_runtime.hpp"

namespace orvane_desktop::local_preflight {

namespace {

constexpr std::uint64_t kStorageBlocks = 4194304;        // 4 GiB in 1024-byte blocks
constexpr std::uint64_t kMemoryBytes = 3221225472;       // 3 GiB
constexpr std::uint64_t kBlockCeiling = 1ull << 54;      // blocks whose byte count would not fit 64 bits

std::string too_little(int amount, std::string_view resource) {
  return "Mirevo needs at least " + std::to_string(amount) + " GB of " + std::string(resource) +
         " for local setup. Free up resources or connect to a company server, then retry.";
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

platform::Status storage_figure(std::string_view df_output) {
  const platform::Status unreadable = platform::fail("Could not determine available storage. Retry setup.");
  const std::string text = platform::text::lossy_utf8(df_output);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.empty()) return unreadable;
  std::vector<std::string_view> fields;
  std::string_view line = lines.back();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 4) return unreadable;
  std::string_view figure = fields[3];
  if (figure.starts_with('+')) figure.remove_prefix(1);
  std::uint64_t blocks = 0;
  auto [end, error] = std::from_chars(figure.data(), figure.data() + figure.size(), blocks);
  if (figure.empty() || error != std::errc() || end != figure.data() + figure.size() || blocks >= kBlockCeiling)
    return unreadable;
  if (blocks < kStorageBlocks) return platform::fail(too_little(4, "free storage"));
  return {};
}

platform::Status memory_figure(std::string_view info_output) {
  auto doc = platform::json::parse_value(platform::text::trim(info_output));
  if (!doc || !doc->is_number_unsigned())
    return platform::fail("Could not determine local runtime memory. Retry setup.");
  if (doc->get<std::uint64_t>() < kMemoryBytes) return platform::fail(too_little(3, "runtime memory"));
  return {};
}

platform::Status disk(const std::filesystem::path& directory) {
  platform::process::Command df;
  df.program = "/bin/df";
  df.arg("-Pk").arg(directory.string());
  df.set_env("LC_ALL", "C");
  ORVANE_TRY(auto out, docker_runtime::run_check(std::move(df), std::chrono::seconds(600), "check available storage"));
  return storage_figure(out);
}

platform::Status engine(const std::filesystem::path& docker, const std::filesystem::path& directory) {
  ORVANE_CHECK(disk(directory));
  ORVANE_TRY(auto cmd, docker_runtime::command(docker));
  cmd.arg("info").arg("--format").arg("{{json .MemTotal}}");
  ORVANE_TRY(auto out, docker_runtime::run_check(std::move(cmd), std::chrono::seconds(600), "check local memory"));
  return memory_figure(out);
}

}  // namespace orvane_desktop::local_preflight
