#pragma once
// The deep-link listener: links opened while the application runs (a second launch's links,
// forwarded by the single-instance layer) go to widgets::handle_links, the first launch's links
// to widgets::handle_launch_links.

#include "framework/app.hpp"
#include "src/shell/widgets.hpp"

namespace orvane_desktop::deep_links {

// Registers the handler and handles the launch links. Call once in the set-up step.
void register_deep_links(framework::App& app, widgets::Hooks hooks);

}  // namespace orvane_desktop::deep_links
