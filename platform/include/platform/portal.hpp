#pragma once
// What every request to the desktop portal shares: handle tokens that no two requests of this
// process share (the screenshot and the shortcuts ask on one connection), where the portal puts
// a request's Request object, how long the desktop may take to answer, and closing a Request
// once we stopped waiting for it (which ends a question the desktop may still be showing).

#include <chrono>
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

// Asks the portal to close the Request at `path`; nothing waits for its reply.
void close_request(GDBusConnection* bus, const std::string& path);

}  // namespace platform::portal
