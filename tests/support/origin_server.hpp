#pragma once
// A loopback HTTP server on the GLib main loop that answers on two origins, 127.0.0.1:P and
// 127.0.0.2:P (same port), from a table of pages set by the test. Unknown paths get 404.

#include <libsoup/soup.h>

#include <map>
#include <string>

namespace test_support {

class OriginServer {
 public:
  OriginServer() {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &OriginServer::handle, this, nullptr);
    GError* error = nullptr;
    GInetAddress* first = g_inet_address_new_from_string("127.0.0.1");
    GSocketAddress* a = g_inet_socket_address_new(first, 0);
    if (!soup_server_listen(server_, a, SoupServerListenOptions(0), &error)) g_error("listen: %s", error->message);
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    GInetAddress* second = g_inet_address_new_from_string("127.0.0.2");
    GSocketAddress* b = g_inet_socket_address_new(second, static_cast<guint16>(port_));
    if (!soup_server_listen(server_, b, SoupServerListenOptions(0), &error)) g_error("listen: %s", error->message);
    g_object_unref(a);
    g_object_unref(b);
    g_object_unref(first);
    g_object_unref(second);
  }
  ~OriginServer() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  // Serves `html` at `path` on both origins.
  void page(const std::string& path, std::string html) { pages_[path] = std::move(html); }
  int port() const { return port_; }
  // "http://127.0.0.1:P" (first) or "http://127.0.0.2:P" (second).
  std::string origin(int which) const {
    return "http://127.0.0." + std::to_string(which) + ":" + std::to_string(port_);
  }

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<OriginServer*>(data);
    auto it = self->pages_.find(path);
    if (it == self->pages_.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, it->second.data(),
                                     it->second.size());
  }

  SoupServer* server_ = nullptr;
  int port_ = 0;
  std::map<std::string, std::string> pages_;
};

}  // namespace test_support
