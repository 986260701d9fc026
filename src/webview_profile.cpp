#include "src/webview_profile.hpp"

#include "framework/app.hpp"

namespace orvane_desktop::webview_profile {

platform::Result<framework::WindowOptions> window(const framework::App& app, std::string_view,
                                                  std::string first_page) {
  // Every webview of the framework keeps its data in <local data>/console-webview; a window can
  // only be made when that folder can be named.
  ORVANE_TRY(auto local, app.paths().local_data_dir());
  (void)local;
  framework::WindowOptions options;
  options.webview.url = std::move(first_page);
  return options;
}

}  // namespace orvane_desktop::webview_profile
