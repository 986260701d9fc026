#include "framework/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace framework {
namespace {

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
