#pragma once
// A complete private coding runtime of this build's revision, laid out under a data folder: its
// Node.js is this machine's node, both adapters and the Codex program are the fake adapter
// (fake-acp-adapter.js), and Claude Code's program is the fake CLI (fake-agent-cli).

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/coding/coding_runtime.hpp"

namespace test_support {

inline std::filesystem::path machine_node() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
    if (std::filesystem::exists(candidate)) return candidate;
  return "/usr/bin/node";
}

inline orvane_desktop::coding_runtime::Runtime fake_coding_runtime(const std::filesystem::path& data_dir,
                                                                   const std::filesystem::path& support) {
  namespace cr = orvane_desktop::coding_runtime;
  namespace fs = std::filesystem;
  const auto place = cr::layout(cr::configured(), cr::build_os(), cr::build_arch());
  const fs::path root = data_dir / "coding-runtime" / cr::revision();
  cr::Runtime runtime = cr::at(root, place ? place->suffix : "linux-x64.tar.gz");
  auto copy = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  fs::create_directories(runtime.node.parent_path());
  std::error_code ec;
  fs::remove(runtime.node, ec);
  fs::create_symlink(machine_node(), runtime.node);
  copy(support / "fake-acp-adapter.js", runtime.adapter(cr::AgentId::ClaudeCode));
  copy(support / "fake-acp-adapter.js", runtime.adapter(cr::AgentId::Codex));
  copy(support / "fake-acp-adapter.js", root / "node_modules/@openai/codex/bin/codex.js");
  const fs::path claude = root / "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude";
  copy(support / "fake-agent-cli", claude);
  ::chmod(claude.c_str(), 0755);
  std::ofstream(root / "ready", std::ios::binary) << cr::revision();
  return runtime;
}

}  // namespace test_support
