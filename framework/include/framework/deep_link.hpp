#pragma once
// Links of the application's own scheme ("orvane:"): the desktop starts the program with the
// link as an argument (the desktop entry's MimeType=x-scheme-handler/orvane). Links of the
// launch are kept for the set-up step; links of a later launch are forwarded to the running
// instance and handed to the one handler. All calls belong on the main thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

class App;

inline constexpr std::string_view kLinkScheme = "orvane";

// The arguments (after the program name) that are links of our scheme, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& arguments);

// The links the application was launched with (its first launch's arguments).
std::vector<std::string> launch_deep_links(const App& app);

// The handler of links opened while the application runs (replaces the previous one).
void set_deep_link_handler(std::function<void(const std::vector<std::string>& links)> handler);
// Hands the links among `links` to the handler; the application does this with the arguments
// of every later launch. No links, no call.
void open_deep_links(const std::vector<std::string>& links);

}  // namespace framework
