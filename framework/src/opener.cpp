#include "framework/opener.hpp"

#include <gio/gio.h>

#include <memory>

namespace framework {

void open_url(const std::string& url, std::function<void(platform::Status)> done) {
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    if (done) done(platform::fail("Cannot open " + url + ": it is not a link."));
    return;
  }
  struct Call {
    std::string url;
    std::function<void(platform::Status)> done;
  };
  auto* c = new Call{url, std::move(done)};
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Call> c(static_cast<Call*>(data));
        GError* err = nullptr;
        bool launched = g_app_info_launch_default_for_uri_finish(res, &err);
        if (launched) {
          if (c->done) c->done({});
          return;
        }
        std::string msg = err ? err->message : "no program opens it";
        if (err) g_error_free(err);
        if (c->done) c->done(platform::fail("Cannot open " + c->url + ": " + msg + "."));
      },
      c);
}

platform::Status open_url_now(const std::string& url) {
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return platform::fail("Cannot open " + url + ": it is not a link.");
  }
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return {};
  std::string msg = err ? err->message : "no program opens it";
  if (err) g_error_free(err);
  return platform::fail("Cannot open " + url + ": " + msg + ".");
}

}  // namespace framework
