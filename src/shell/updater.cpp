#include "src/shell/updater.hpp"

namespace orvane_desktop::updater {

Dialog check_dialog(std::string_view maker_domain) {
  Dialog dialog;
  dialog.title = "Chưa có cập nhật tự động";
  dialog.message = "Bản ứng dụng này chưa bật tự cập nhật. Khi có bản mới, hãy tải bộ cài mới từ ";
  dialog.message += maker_domain;
  dialog.message += ".";
  return dialog;
}

platform::Status check(const ShowDialog& show) {
  if (show) show(check_dialog());
  return platform::ok();
}

}  // namespace orvane_desktop::updater
