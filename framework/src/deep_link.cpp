#include "framework/deep_link.hpp"

#include <glib.h>

#include "framework/app.hpp"

namespace framework {
namespace {

std::function<void(const std::vector<std::string>&)>& handler() {
  static std::function<void(const std::vector<std::string>&)> h;
  return h;
}

}  // namespace

std::vector<std::string> deep_links_in(const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  for (const auto& a : arguments) {
    const char* scheme = g_uri_peek_scheme(a.c_str());  // lower-cased, or null
    if (scheme && kLinkScheme == scheme) links.push_back(a);
  }
  return links;
}

std::vector<std::string> launch_deep_links(const App& app) { return deep_links_in(app.launch().args); }

void set_deep_link_handler(std::function<void(const std::vector<std::string>&)> h) { handler() = std::move(h); }

void open_deep_links(const std::vector<std::string>& links) {
  auto links_of_ours = deep_links_in(links);
  if (links_of_ours.empty()) return;
  auto h = handler();
  if (h) h(links_of_ours);
}

}  // namespace framework
