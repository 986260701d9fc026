#include "src/local_work/links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

namespace orvane_desktop::local_work::links {

std::string joined(const std::vector<std::string>& names, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < names.size(); ++i) {
    if (!out.empty()) out += '/';
    out += names[i];
  }
  return out;
}

std::string child(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

std::string parent_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

bool within(std::string_view rel, std::string_view place) {
  if (place.empty()) return true;
  if (!rel.starts_with(place)) return false;
  return rel.size() == place.size() || rel[place.size()] == '/';
}

bool tree_order(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  for (; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

std::optional<std::string> link_text(int dir, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    target.resize(target.size() * 4);
  }
}

Followed follow(std::vector<std::string> names, std::string_view path, bool rooted, bool follow_last,
                const std::function<Step(const std::vector<std::string>&)>& look) {
  Followed out;
  std::deque<std::string> pending;
  for (auto& name : local_fs::names_of(path)) pending.push_back(std::move(name));
  int links = 0;
  auto leads_out = [&] {
    out.end = Seen::link;
    out.leads_out = true;
    out.names = std::move(names);
    return out;
  };
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (!names.empty()) {
        names.pop_back();
      } else if (rooted) {
        return leads_out();
      }
      continue;
    }
    names.push_back(std::move(name));
    if (pending.empty() && !follow_last) break;
    Step step = look(names);
    switch (step.seen) {
      case Seen::plain:
        continue;
      case Seen::stop:
        out.end = Seen::stop;
        out.names = std::move(names);
        return out;
      case Seen::missing:
        // Made as written by whatever creates it.
        out.end = Seen::missing;
        out.missing_from = names.size() - 1;
        for (auto& rest : pending) {
          if (rest == ".") continue;
          if (rest == "..") {
            if (names.empty()) {
              if (rooted) return leads_out();
              continue;
            }
            names.pop_back();
            out.missing_from = std::min(out.missing_from, names.size());
            continue;
          }
          names.push_back(std::move(rest));
        }
        out.names = std::move(names);
        return out;
      case Seen::link:
        if (++links > kMaxLinks) {
          out.end = Seen::link;
          out.names = std::move(names);
          return out;
        }
        names.pop_back();
        if (step.target.starts_with('/')) {
          if (rooted) return leads_out();
          names.clear();
        }
        {
          auto parts = local_fs::names_of(step.target);
          pending.insert(pending.begin(), parts.begin(), parts.end());
        }
        continue;
    }
  }
  out.names = std::move(names);
  return out;
}

}  // namespace orvane_desktop::local_work::links
