#include "src/shell/webview_profile.hpp"

#include "framework/app.hpp"

namespace orvane_desktop::webview_profile {

platform::Result<framework::WindowOptions> window(const framework::App& app, std::string_view label,
                                                  std::string first_page) {
  // Every webview of the framework keeps its data in <local data>/console-webview; a window can
  // only be made when that folder can be named.
  ORVANE_TRY(auto local, app.paths().local_data_dir());
  (void)local;
  framework::WindowOptions options;
  options.webview.url = std::move(first_page);
  // The windows of the profile show one server's pages: one engine process serves them all.
  for (std::string_view other : {"main", "glimmet", "quick-ask"})
    if (other != label) options.webview.share_process_with.emplace_back(other);
  return options;
}

void float_over_desktop(framework::WindowOptions& options) {
  options.decorations = false;
  options.transparent = true;
  options.webview.background = framework::Colour{0, 0, 0, 0};
  options.always_on_top = true;
  options.all_workspaces = true;
  options.skip_taskbar = true;
  options.resizable = false;
}

}  // namespace orvane_desktop::webview_profile
