#pragma once
// Strict JSON reading and the writers of the program's records.
//
// nlohmann::json objects keep keys in byte order and a repeated key keeps its last value: that is
// the rule for free-form maps. Records are stricter: `parse` remembers which objects repeated a
// key, and `Node::record` refuses those. Errors are one line, with line and column when known.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace platform::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

struct Options {
  // Arrays and objects may nest at most this deep (the outermost value counts as level 1).
  std::size_t max_depth = 128;
  // Remember where each value ends, so that record faults can name a line and column.
  bool positions = false;
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// A parsed text with what the DOM cannot hold: repeated keys and value positions.
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  const Value& root() const { return root_; }
  Value& root() { return root_; }

  // The first key repeated in the object at `pointer` (a JSON pointer such as "/a/0").
  std::optional<std::string> repeated_key(const std::string& pointer) const;
  // Every key repeated in that object, in the order they were first repeated.
  std::vector<std::string> repeated_keys(const std::string& pointer) const;
  // Where the value at `pointer` ends, when positions were asked for.
  std::optional<Position> position(const std::string& pointer) const;
  bool has_side_info() const;

 // Bookkeeping of the parser; opaque to users.
  struct Side;

 private:
  friend Result<Document> parse(std::string_view, Options);
  Value root_;
  std::unique_ptr<Side> side_;
};

// Exactly one JSON value with only JSON white space around it; a repeated key is remembered.
Result<Document> parse(std::string_view text, Options options = {});

// The same, keeping only the value (free-form use: a repeated key keeps its last value).
Result<Value> parse_value(std::string_view text, Options options = {});

// Compact text (no white space), UTF-8 written unchanged.
std::string dump(const Value& value);
std::string dump(const Ordered& value);
// Two-space pretty text with no line break after the last brace (the settings file form).
std::string dump_pretty(const Ordered& value);

// How a record treats keys it does not name.
enum class Unknown { skip, refuse };
// Whether a record may also be given as an array of its values in field order.
enum class Positional { no, yes };

class Record;

// A value inside a document, with its place, so that faults can say where they are.
class Node {
 public:
  // A node over a whole document (faults get positions when the document has them).
  explicit Node(const Document& document);
  // A node over a plain value (no repeated-key knowledge, no positions).
  explicit Node(const Value& value);

  const Value& value() const { return *value_; }
  const std::string& pointer() const { return pointer_; }
  bool is_null() const { return value_->is_null(); }

  Node child(const std::string& key, const Value& value) const;
  Node element(std::size_t index) const;

  // A fault description: `what`, then " at line L column C" when the place is known.
  std::string fault(std::string_view what) const;

  // Typed reads with the reader's wording ("invalid type: integer `7`, expected a string").
  Result<std::string> string() const;
  Result<bool> boolean() const;
  Result<double> number() const;
  Result<std::uint64_t> unsigned_integer(std::uint64_t max = UINT64_MAX) const;
  Result<std::int64_t> integer() const;
  Result<std::optional<std::string>> optional_string() const;
  // The elements of an array.
  Result<std::vector<Node>> array() const;
  // An object read as a free-form map (a repeated key keeps its last value).
  Result<Value> object() const;

  // A record: an object whose keys are `fields` (each at most once), or with Positional::yes an
  // array of at most fields.size() values in field order.
  Result<Record> record(std::span<const std::string_view> fields, Unknown unknown,
                        Positional positional) const;
  Result<Record> record(std::initializer_list<std::string_view> fields, Unknown unknown,
                        Positional positional) const;

  // A unit enumeration: the name as a string, or a one-key object {name: null}.
  // Gives the index of the name in `names`.
  Result<std::size_t> unit_enum(std::span<const std::string_view> names) const;
  Result<std::size_t> unit_enum(std::initializer_list<std::string_view> names) const;

  // "invalid type: …, expected {expected}"
  std::string type_fault(std::string_view expected) const;

 private:
  Node(const Document* document, const Value* value, std::string pointer);
  const Document* document_ = nullptr;
  const Value* value_ = nullptr;
  std::string pointer_;
};

class Record {
 public:
  // The field's value when present (an absent positional element counts as missing).
  std::optional<Node> get(std::string_view field) const;
  // The field's value, or "missing field `x`".
  Result<Node> require(std::string_view field) const;
  bool positional() const { return positional_; }

 private:
  friend class Node;
  Record(Node whole, std::vector<std::optional<Node>> values, std::vector<std::string_view> fields,
         bool positional);
  Node whole_;
  std::vector<std::optional<Node>> values_;
  std::vector<std::string_view> fields_;
  bool positional_ = false;
};

// A short description of a value's JSON type and value for faults: "integer `7`", "string \"x\"".
std::string describe(const Value& value);

// Escapes one key for a JSON pointer ("~" -> "~0", "/" -> "~1").
std::string pointer_key(std::string_view key);

}  // namespace platform::json
