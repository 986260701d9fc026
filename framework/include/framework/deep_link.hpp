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

inline constexpr std::string_view kLinkScheme = "orvane";

// The arguments (after the program name) that are links of our scheme, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& arguments);

// Kept once at start (argv without the program name); launch_deep_links() answers from them.
void remember_launch_arguments(std::vector<std::string> arguments);
std::vector<std::string> launch_deep_links();

// The handler of links opened while the application runs (replaces the previous one).
void set_deep_link_handler(std::function<void(const std::vector<std::string>& links)> handler);
// Hands links to the handler (used by the single-instance forwarding); empty lists are dropped.
void open_deep_links(const std::vector<std::string>& links);

}  // namespace framework
