// Device-socket frames on the link's hot path: reading the server's call frames and writing our
// result frames, 100,000 frames per iteration. Figures only; nothing here fails on time.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "platform/json.hpp"
#include "shell_core/device.hpp"

using namespace shell_core::device;

namespace {

constexpr int kFrames = 100'000;

std::string call_id(int i) {
  // Ids as servers send them: a UUID per call.
  auto u = platform::codec::uuid_v4();
  std::string id = u ? u->to_string() : "00000000-0000-4000-8000-000000000000";
  id.replace(0, std::to_string(i).size(), std::to_string(i));
  return id;
}

// A source file's worth of text: lines, indentation, some quotes, now and then a non-ASCII letter.
std::string content_4k() {
  const char* lines[] = {
      "export function total(items: Item[]): number {\n",
      "  return items.reduce((sum, item) => sum + item.price * item.count, 0);\n",
      "}\n",
      "\n",
      "const label = \"Résumé of the order\";\n",
      "\tconsole.log(`${label}: ${total(order.items).toFixed(2)}`);\n",
  };
  std::string out;
  for (int line = 0; out.size() < 4096; ++line) out += lines[line % 6];
  out.resize(4096);
  // Do not end inside a multi-byte character.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

std::vector<std::string> small_calls() {
  std::vector<std::string> frames;
  frames.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    frames.push_back(R"({"type":"call","id":")" + call_id(i) +
                     R"(","op":"fs.read","args":{"root":"/home/ana/projects/site","mode":"workspace_write","path":"src/page_)" +
                     std::to_string(i) + R"(.ts","work_context":{"kind":"interactive"}}})");
  }
  return frames;
}

std::vector<std::string> content_calls() {
  Value content = content_4k();
  std::vector<std::string> frames;
  frames.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    frames.push_back(R"({"type":"call","id":")" + call_id(i) +
                     R"(","op":"fs.write","args":{"root":"/home/ana/projects/site","mode":"workspace_write","path":"src/page.ts","content":)" +
                     platform::json::dump(content) + R"(,"work_context":{"kind":"interactive"}}})");
  }
  return frames;
}

std::vector<AppFrame> results() {
  std::string content = content_4k();
  std::vector<AppFrame> frames;
  frames.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    Value value{{"path", "src/page.ts"}, {"content", content}, {"size", content.size()},
                {"truncated", false}};
    frames.push_back(AppFrame::answer(call_id(i), std::move(value)));
  }
  return frames;
}

void read_frames(benchmark::State& state, const std::vector<std::string>& frames) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      const std::string& text = frames[static_cast<std::size_t>(i) % frames.size()];
      auto frame = ServerFrame::read(text);
      if (!frame) state.SkipWithError(frame.error().c_str());
      benchmark::DoNotOptimize(frame);
      bytes += text.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ReadCallFrames_SmallArgs(benchmark::State& state) {
  static const auto frames = small_calls();
  read_frames(state, frames);
}

void BM_ReadCallFrames_4KiBContentArg(benchmark::State& state) {
  static const auto frames = content_calls();
  read_frames(state, frames);
}

void BM_WriteResultFrames_4KiBValue(benchmark::State& state) {
  static const auto frames = results();
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      out.clear();
      frames[static_cast<std::size_t>(i) % frames.size()].write_to(out);
      benchmark::DoNotOptimize(out.data());
      bytes += out.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_WriteResultFrames_SmallValue(benchmark::State& state) {
  std::vector<AppFrame> frames;
  for (int i = 0; i < 1000; ++i) {
    frames.push_back(i % 4 == 3 ? AppFrame::answer(call_id(i), Refusal{"No file is named src/x.ts here.", "not_found"})
                                : AppFrame::answer(call_id(i), Value{{"exists", true}, {"is_dir", false}}));
  }
  std::string out;
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      out.clear();
      frames[static_cast<std::size_t>(i) % frames.size()].write_to(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// Reference: the same result frames through the general JSON dump.
void BM_WriteResultFrames_4KiBValue_GeneralDump(benchmark::State& state) {
  static const auto frames = results();
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      const auto& r = std::get<AppFrame::CallResult>(frames[static_cast<std::size_t>(i) % frames.size()].frame);
      platform::json::Ordered o;
      o["type"] = "result";
      o["id"] = r.id;
      o["ok"] = r.ok;
      o["value"] = r.value;
      auto text = platform::json::dump(o);
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

}  // namespace

BENCHMARK(BM_ReadCallFrames_SmallArgs)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadCallFrames_4KiBContentArg)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteResultFrames_4KiBValue)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteResultFrames_SmallValue)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteResultFrames_4KiBValue_GeneralDump)->Unit(benchmark::kMillisecond)->Iterations(5);
