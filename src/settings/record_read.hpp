#pragma once
// Small readers shared by the page-argument records of several modules.

#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::record_read {

// A JSON string holding a UUID in any standard text form; gives it hyphenated, lower case.
platform::Result<std::string> uuid(const platform::json::Node& node);
// A unit enumeration given by name; gives the name.
platform::Result<platform::json::Value> name_of(const platform::json::Node& node,
                                                std::span<const std::string_view> names);
// A text field that may be missing or null.
platform::Result<platform::json::Value> optional_text(const platform::json::Record& rec,
                                                      std::string_view field);

}  // namespace orvane_desktop::record_read
