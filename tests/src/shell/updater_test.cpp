#include "src/shell/updater.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace updater = orvane_desktop::updater;

TEST(Updater, DialogNamesTheMakersSite) {
  updater::Dialog dialog = updater::check_dialog();
  EXPECT_EQ(dialog.title, "Chưa có cập nhật tự động");
  EXPECT_EQ(dialog.message, std::string("Bản ứng dụng này chưa bật tự cập nhật. Khi có bản mới, hãy tải bộ cài mới từ ") +
                                config::build::maker_domain + ".");
  EXPECT_EQ(updater::check_dialog("example.org").message.substr(dialog.message.size() - std::string(config::build::maker_domain).size() - 1),
            "example.org.");
}

TEST(Updater, EachCheckShowsItsOwnDialogAndSucceeds) {
  std::vector<updater::Dialog> shown;
  auto show = [&](const updater::Dialog& d) { shown.push_back(d); };
  EXPECT_TRUE(updater::check(show));
  EXPECT_TRUE(updater::check(show));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Chưa có cập nhật tự động");
  EXPECT_STREQ(updater::kFailedTitle, "Cập nhật không thành công");
}
