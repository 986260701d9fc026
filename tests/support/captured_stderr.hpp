#pragma once
// Standard error of the test process, captured into a file for as long as the object lives.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

class CapturedStderr {
 public:
  CapturedStderr() {
    char pattern[] = "/tmp/orvane-stderr-XXXXXX";
    int fd = ::mkstemp(pattern);
    file_ = pattern;
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace test_support
