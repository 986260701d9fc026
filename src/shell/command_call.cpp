#include "src/shell/command_call.hpp"

#include <thread>

#include "src/local_work/screen.hpp"
#include "src/shell/console.hpp"

namespace orvane_desktop::commands {

void screenshot_to_chat(Services& services) {
  auto work = [say = services.say] { console::complain("screenshot", screen::kScreenshotsUnavailable, say); };
  if (services.blocking) {
    services.blocking(work);
  } else {
    std::thread(work).detach();
  }
}

// ---- arguments ----

const Json& Args::operator[](std::string_view key) const {
  static const Json none;
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  return none;
}

std::string Args::text(std::string_view key) const {
  const auto& v = (*this)[key];
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const auto& v = (*this)[key];
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

double Args::number(std::string_view key) const {
  const auto& v = (*this)[key];
  return v.is_number() ? v.get<double>() : 0.0;
}

std::uint32_t Args::u32(std::string_view key) const {
  const auto& v = (*this)[key];
  return v.is_number_unsigned() ? v.get<std::uint32_t>() : 0;
}

bool Args::boolean(std::string_view key) const {
  const auto& v = (*this)[key];
  return v.is_boolean() && v.get<bool>();
}

void Args::set(std::string key, Json value) { values_.emplace_back(std::move(key), std::move(value)); }

}  // namespace orvane_desktop::commands
