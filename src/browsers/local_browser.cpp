#include "src/browsers/local_browser.hpp"

namespace orvane_desktop::local_browser {

void close_all(Browsers& browsers) {
  std::map<std::string, std::shared_ptr<Browser>> taken;
  {
    std::lock_guard lock(browsers.mutex);
    taken.swap(browsers.open);
  }
}

}  // namespace orvane_desktop::local_browser
