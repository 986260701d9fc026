#pragma once
// The update check. This build does not update itself: the check only tells the user where a
// newer installer comes from. Nothing is fetched.

#include <functional>
#include <string>
#include <string_view>

#include "config/build_settings.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::updater {

// Title of the dialog the menu shows when a check fails.
inline constexpr const char* kFailedTitle = "Cập nhật không thành công";

// An information dialog with one closing button.
struct Dialog {
  std::string title;
  std::string message;
};

// The dialog of the check, naming the maker's web site.
Dialog check_dialog(std::string_view maker_domain = config::build::maker_domain);

// Shows the dialog without waiting for it to be closed.
using ShowDialog = std::function<void(const Dialog&)>;

// The check: hands the dialog to `show` and completes at once. It never fails in this build;
// the Status is for the menu, which shows a failure under kFailedTitle.
platform::Status check(const ShowDialog& show);

}  // namespace orvane_desktop::updater
