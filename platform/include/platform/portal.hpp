#pragma once
// What every request to the desktop portal shares: handle tokens that no two requests of this
// process share (the screenshot and the shortcuts ask on one connection), where the portal puts
// a request's Request object, how long the desktop may take to answer, and closing a Request
// once we stopped waiting for it (which ends a question the desktop may still be showing).

#include <chrono>
#include <functional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace platform::portal {

inline constexpr const char* kName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// A handle token that no other request of this process has had.
std::string handle_token();

// The Request object the portal makes for a request of `bus` with this handle token.
std::string request_path(GDBusConnection* bus, const std::string& token);

// How long the desktop may take to answer; it may ask the person first. Two minutes.
std::chrono::milliseconds answer_bound();

// The Session object the portal makes for a session of `bus` with this session handle token.
std::string session_path(GDBusConnection* bus, const std::string& token);

// Asks the portal to close the Request at `path`. `closed`, where given, hears on the calling
// thread's main context whether the portal closed it: where not, it was not there (yet), and its
// answer may still come.
void close_request(GDBusConnection* bus, const std::string& path, std::function<void(bool closed)> closed = {});

}  // namespace platform::portal
