#include "framework/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace framework {
namespace {

bool parse_number(std::string_view part, std::uint64_t& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones in a pre-release have no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      numeric = numeric && digit;
    }
    if (numeric_rule && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

struct Job {
  std::function<Context()> builder;
  std::shared_ptr<const Context> result;
};

void* run_builder(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->result = std::make_shared<const Context>(job->builder());
  } catch (const std::bad_alloc&) {
    std::abort();  // out of memory ends the process at once, as everywhere
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the application context panicked during its creation: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  } catch (...) {
    std::fprintf(stderr, "the application context panicked during its creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

}  // namespace

platform::Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return platform::fail("The version " + std::string(text) + " has invalid build metadata.");
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return platform::fail("The version " + std::string(text) + " has an invalid pre-release.");
  }
  std::size_t a = core.find('.');
  std::size_t b = a == std::string_view::npos ? a : core.find('.', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos || !parse_number(core.substr(0, a), v.major) ||
      !parse_number(core.substr(a + 1, b - a - 1), v.minor) || !parse_number(core.substr(b + 1), v.patch))
    return platform::fail("The version " + std::string(text) + " is not a semantic version.");
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::shared_ptr<const Context> build_context_on_thread(std::function<Context()> builder) {
  Job job{std::move(builder), nullptr};
  pthread_attr_t attr;
  pthread_t thread;
  bool ok = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u) == 0 &&
            pthread_create(&thread, &attr, run_builder, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_setname_np(thread, "context");
  pthread_join(thread, nullptr);
  return job.result;
}

}  // namespace framework
