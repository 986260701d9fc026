#include "framework/accelerator.hpp"

#include <gdk/gdk.h>

#include <algorithm>
#include <vector>
#include <cctype>
#include <utility>

namespace framework {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Key names of the accelerator grammar that differ from the keysym names.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"space", "space"},       {"enter", "Return"},        {"return", "Return"},
    {"tab", "Tab"},           {"escape", "Escape"},       {"esc", "Escape"},
    {"backspace", "BackSpace"}, {"delete", "Delete"},     {"del", "Delete"},
    {"insert", "Insert"},     {"home", "Home"},           {"end", "End"},
    {"pageup", "Page_Up"},    {"pagedown", "Page_Down"},  {"up", "Up"},
    {"down", "Down"},         {"left", "Left"},           {"right", "Right"},
    {"arrowup", "Up"},        {"arrowdown", "Down"},      {"arrowleft", "Left"},
    {"arrowright", "Right"},  {"plus", "plus"},           {"minus", "minus"},
    {",", "comma"},           {".", "period"},            {"/", "slash"},
    {";", "semicolon"},       {"'", "apostrophe"},        {"[", "bracketleft"},
    {"]", "bracketright"},    {"\\", "backslash"},        {"`", "grave"},
    {"-", "minus"},           {"=", "equal"},             {"printscreen", "Print"},
    {"comma", "comma"},       {"period", "period"},       {"capslock", "Caps_Lock"},
    {"numlock", "Num_Lock"},  {"+", "plus"},
};

unsigned key_of(std::string_view name) {
  std::string low = lower(name);
  for (auto& [alias, sym] : kAliases)
    if (low == alias) return gdk_keyval_from_name(std::string(sym).c_str());
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return gdk_unicode_to_keyval(static_cast<guint32>(c));
  }
  // Function keys F1..F24.
  if (low.size() >= 2 && low[0] == 'f' && std::all_of(low.begin() + 1, low.end(), ::isdigit)) {
    int n = std::stoi(low.substr(1));
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<unsigned>(n - 1);
    return 0;
  }
  return 0;
}

}  // namespace

platform::Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  acc.text = std::string(text);
  if (text.empty()) return platform::fail("The shortcut is empty.");
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    // A trailing "+" after a "+" separator names the plus key itself ("Ctrl++").
    size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    if (plus == start && plus + 1 == text.size()) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control")
      acc.control = true;
    else if (m == "alt" || m == "option")
      acc.alt = true;
    else if (m == "shift")
      acc.shift = true;
    else if (m == "super" || m == "cmd" || m == "command" || m == "meta")
      acc.super = true;
    else if (m.empty())
      return platform::fail("The shortcut has an empty part.");
    else
      return platform::fail("\"" + std::string(parts[i]) + "\" is not a modifier key.");
  }
  std::string_view key = parts.back();
  if (key.empty()) return platform::fail("The shortcut names no key.");
  acc.keysym = key_of(key);
  if (acc.keysym == 0 || acc.keysym == GDK_KEY_VoidSymbol)
    return platform::fail("\"" + std::string(key) + "\" is not a key this computer knows.");
  return acc;
}

}  // namespace framework
