#include "src/activity.hpp"

#include "src/record_read.hpp"

namespace orvane_desktop::activity {

namespace json = platform::json;

platform::Result<json::Value> read_entry(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"id", "title", "path", "stop_conversation", "question"},
                                   json::Unknown::skip, json::Positional::yes));
  json::Value out = json::Value::object();
  ORVANE_TRY(auto id, rec.require("id"));
  ORVANE_TRY(out["id"], record_read::uuid(id));
  ORVANE_TRY(auto title, rec.require("title"));
  ORVANE_TRY(out["title"], title.string());
  ORVANE_TRY(auto path, rec.require("path"));
  ORVANE_TRY(out["path"], path.string());
  out["stop_conversation"] = nullptr;
  if (auto stop = rec.get("stop_conversation"); stop && !stop->is_null()) {
    ORVANE_TRY(out["stop_conversation"], record_read::uuid(*stop));
  }
  out["question"] = false;
  if (auto question = rec.get("question")) {
    ORVANE_TRY(out["question"], question->boolean());
  }
  return out;
}

platform::Result<json::Value> read_entries(const json::Node& node) {
  ORVANE_TRY(auto elements, node.array());
  auto out = json::Value::array();
  for (const auto& e : elements) {
    ORVANE_TRY(auto entry, read_entry(e));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace orvane_desktop::activity
