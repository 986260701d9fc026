#pragma once
// A loopback HTTP server on the GLib main loop that answers on two origins, 127.0.0.1:P and
// 127.0.0.2:P (same port), from a table of pages set by the test, or from a handler the test
// set for a path. Unknown paths get 404. Every request is recorded. A held path is answered only
// once it is let go (a server slow to send that page).

#include <libsoup/soup.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

class OriginServer {
 public:
  // On a free port, or on `port` (a server that comes back where it was).
  explicit OriginServer(int port = 0) {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &OriginServer::handle, this, nullptr);
    GError* error = nullptr;
    GInetAddress* first = g_inet_address_new_from_string("127.0.0.1");
    GSocketAddress* a = g_inet_socket_address_new(first, static_cast<guint16>(port));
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
    let_go();
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  struct Request {
    std::string method;
    std::string host;   // as the client sent it: "127.0.0.2:P"
    std::string path;
    std::string query;  // without the "?", empty when there is none
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
  };
  using Handler = std::function<Answer(const Request&)>;

  // Serves `html` at `path` on both origins.
  void page(const std::string& path, std::string html) { pages_[path] = std::move(html); }
  // Answers requests for `path` (any method, both origins) through `handler`.
  void handle(const std::string& path, Handler handler) { handlers_[path] = std::move(handler); }
  // Requests for `path` wait, their answer made, until `let_go`.
  void hold(const std::string& path) { held_paths_.push_back(path); }
  void let_go() {
    held_paths_.clear();
    for (SoupServerMessage* msg : waiting_) {
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    }
    waiting_.clear();
  }
  // The requests so far, in arrival order.
  const std::vector<Request>& requests() const { return requests_; }
  int port() const { return port_; }
  // "http://127.0.0.1:P" (first) or "http://127.0.0.2:P" (second).
  std::string origin(int which) const {
    return "http://127.0.0." + std::to_string(which) + ":" + std::to_string(port_);
  }

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<OriginServer*>(data);
    Request request;
    request.method = soup_server_message_get_method(msg);
    request.path = path;
    if (const char* host = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host"))
      request.host = host;
    if (const char* query = g_uri_get_query(soup_server_message_get_uri(msg))) request.query = query;
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    if (body && body->data) request.body.assign(body->data, static_cast<std::size_t>(body->length));
    self->requests_.push_back(request);
    if (auto handler = self->handlers_.find(path); handler != self->handlers_.end()) {
      Answer answer = handler->second(request);
      soup_server_message_set_status(msg, answer.status, nullptr);
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
      soup_server_message_set_response(msg, answer.type.c_str(), SOUP_MEMORY_COPY, answer.body.data(),
                                       answer.body.size());
      return;
    }
    auto it = self->pages_.find(path);
    if (it == self->pages_.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, it->second.data(),
                                     it->second.size());
    if (std::find(self->held_paths_.begin(), self->held_paths_.end(), path) != self->held_paths_.end()) {
      soup_server_message_pause(msg);
      self->waiting_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
    }
  }

  SoupServer* server_ = nullptr;
  int port_ = 0;
  std::map<std::string, std::string> pages_;
  std::map<std::string, Handler> handlers_;
  std::vector<Request> requests_;
  std::vector<std::string> held_paths_;
  std::vector<SoupServerMessage*> waiting_;
};

}  // namespace test_support
