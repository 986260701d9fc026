#pragma once
// The page bridge as the application sees it: the handler that runs application commands, and
// what it is told about each call. Framework operations ("area:operation") and events are
// answered by the framework itself; everything else reaches the registered handler after the
// permission authority allowed it.
//
//   app.set_acl(acl);
//   app.on_invoke([](framework::InvokeRequest call, framework::InvokeResponder respond) {
//     if (call.command != "ping") return false;      // "Command {name} not found"
//     respond(framework::InvokeReply::success("pong"));  // now, or later from any thread
//     return true;
//   });

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace framework {

// Who made a call: labels, whether the webview is its window's own (not a child placed in it),
// and the address of the calling document.
struct InvokeCaller {
  std::string window;
  std::string webview;
  bool window_webview = true;
  std::string url;
};

struct InvokeRequest {
  std::string command;
  nlohmann::json args;  // the page's arguments; an object unless the page sent something else
  InvokeCaller caller;
};

// Success with a value, or failure with a value (a sentence: the page's promise rejects with it).
// The value reaches the page with its objects' keys in the order they were written, so records
// keep their declared order (a plain nlohmann::json converts, in its own key order).
struct InvokeReply {
  bool ok = true;
  nlohmann::ordered_json value;
  static InvokeReply success(nlohmann::ordered_json v = nullptr) { return InvokeReply{true, std::move(v)}; }
  static InvokeReply failure(std::string sentence) {
    return InvokeReply{false, nlohmann::ordered_json(std::move(sentence))};
  }
};

// Answers one call, once; callable from any thread (the answer hops to the main thread). An
// answer for a document that has gone since is dropped.
using InvokeResponder = std::function<void(InvokeReply)>;

// Runs on the main thread. Returns false when it has no command of that name: the page then
// gets "Command {name} not found". When it returns true it answers through the responder.
using InvokeHandler = std::function<bool(InvokeRequest, InvokeResponder)>;

// Names used by the page side.
inline constexpr const char* bridge_world = "orvane-bridge";

}  // namespace framework
