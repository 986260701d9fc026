#include "src/companion/glimmet.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace orvane_desktop::glimmet {

namespace json = platform::json;
using platform::fail;
using platform::Result;

namespace {

// glimmet-cast.json, compiled in. The reader takes "id" and "name" and skips the rest.
constexpr std::string_view kCastJson = R"([
  {"id": "tumblet", "name": "Tumblet", "shape": 0.11, "hue": 40, "brand": true},
  {"id": "dollop", "name": "Dollop", "shape": 0.35, "hue": 340},
  {"id": "nibblet", "name": "Nibblet", "shape": 0.54, "hue": 170},
  {"id": "wispen", "name": "Wispen", "shape": 0.83, "hue": 255},
  {"id": "leaflet", "name": "Leaflet", "shape": 0.89, "hue": 135},
  {"id": "gleamy", "name": "Gleamy", "shape": 0.965, "hue": 45}
]
)";

Result<std::vector<CastMember>> parse_cast() {
  ORVANE_TRY(auto doc, json::parse(kCastJson));
  json::Node root(doc);
  if (!root.value().is_array()) return fail("not a list");
  ORVANE_TRY(auto items, root.array());
  std::vector<CastMember> out;
  for (const auto& item : items) {
    if (!item.value().is_object()) return fail("not an object");
    ORVANE_TRY(auto rec, item.record({"id", "name"}, json::Unknown::skip, json::Positional::no));
    ORVANE_TRY(auto id, rec.require("id"));
    ORVANE_TRY(auto name, rec.require("name"));
    ORVANE_TRY(auto id_text, id.string());
    ORVANE_TRY(auto name_text, name.string());
    out.push_back({std::move(id_text), std::move(name_text)});
  }
  if (out.empty()) return fail("empty");
  return out;
}

constexpr std::string_view kChatter[] = {"quiet", "normal", "chatty"};
constexpr std::string_view kKinds[] = {"cast", "agent", "custom"};

Result<std::optional<std::uint8_t>> read_color_slot(const std::optional<json::Node>& node) {
  if (!node || node->is_null()) return std::optional<std::uint8_t>();
  ORVANE_TRY(auto v, node->unsigned_integer(255));
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(v));
}

json::Ordered color_slot_json(const std::optional<std::uint8_t>& slot) {
  if (!slot) return nullptr;
  return static_cast<unsigned>(*slot);
}

}  // namespace

std::span<const CastMember> cast() {
  // A function-local static: the first caller parses, concurrent callers wait for it.
  static const std::vector<CastMember> members = [] {
    auto parsed = parse_cast();
    if (!parsed) {
      std::fputs("glimmet-cast.json is a list of {id, name}\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return members;
}

Character Character::cast_face(std::string id) {
  Character c;
  c.kind = Kind::Cast;
  c.id = std::move(id);
  return c;
}

Character Character::agent(std::string agent_id, std::string slug, std::string name,
                           std::optional<std::uint8_t> color_slot) {
  Character c;
  c.kind = Kind::Agent;
  c.agent_id = std::move(agent_id);
  c.slug = std::move(slug);
  c.name = std::move(name);
  c.color_slot = color_slot;
  return c;
}

Character Character::custom(std::string seed, std::optional<std::uint8_t> color_slot) {
  Character c;
  c.kind = Kind::Custom;
  c.seed = std::move(seed);
  c.color_slot = color_slot;
  return c;
}

Character Character::default_face() { return cast_face(cast().front().id); }

std::string_view chatter_name(Chatter chatter) { return kChatter[static_cast<int>(chatter)]; }

Result<Chatter> read_chatter(const json::Node& node) {
  ORVANE_TRY(auto i, node.unit_enum(kChatter));
  return static_cast<Chatter>(i);
}

Result<Position> read_position(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"x", "y"}, json::Unknown::skip, json::Positional::yes));
  if (rec.positional() && node.value().size() != 2) {
    return fail(node.fault("invalid length " + std::to_string(node.value().size()) +
                           ", expected 2 elements"));
  }
  ORVANE_TRY(auto x, rec.require("x"));
  ORVANE_TRY(auto y, rec.require("y"));
  Position p;
  ORVANE_TRY(p.x, x.number());
  ORVANE_TRY(p.y, y.number());
  return p;
}

Result<Character> read_character(const json::Node& node) {
  const auto& v = node.value();
  if (v.is_array()) {
    // [kind, the variant's fields in order]: cast 1, agent 4, custom 2.
    if (v.empty()) return fail(node.fault("invalid length 0, expected a face"));
    ORVANE_TRY(auto k, node.element(0).unit_enum(kKinds));
    const std::size_t wanted[] = {2, 5, 3};
    if (v.size() != wanted[k]) {
      return fail(node.fault("invalid length " + std::to_string(v.size()) + ", expected " +
                             std::to_string(wanted[k]) + " elements"));
    }
    switch (static_cast<Character::Kind>(k)) {
      case Character::Kind::Cast: {
        ORVANE_TRY(auto id, node.element(1).string());
        return Character::cast_face(std::move(id));
      }
      case Character::Kind::Agent: {
        ORVANE_TRY(auto agent_id, node.element(1).string());
        ORVANE_TRY(auto slug, node.element(2).string());
        ORVANE_TRY(auto name, node.element(3).string());
        ORVANE_TRY(auto slot, read_color_slot(node.element(4)));
        return Character::agent(std::move(agent_id), std::move(slug), std::move(name), slot);
      }
      case Character::Kind::Custom: {
        ORVANE_TRY(auto seed, node.element(1).string());
        ORVANE_TRY(auto slot, read_color_slot(node.element(2)));
        return Character::custom(std::move(seed), slot);
      }
    }
  }
  if (!v.is_object()) return fail(node.type_fault("a face (a map or a sequence)"));
  // The tag may stand anywhere among the keys; each variant then names its own fields, so a
  // repeated key of another variant is skipped like any unknown key.
  ORVANE_TRY(auto tagged, node.record({"kind"}, json::Unknown::skip, json::Positional::no));
  auto tag = tagged.get("kind");
  if (!tag) return fail(node.fault("missing field `kind`"));
  ORVANE_TRY(auto k, tag->unit_enum(kKinds));
  switch (static_cast<Character::Kind>(k)) {
    case Character::Kind::Cast: {
      ORVANE_TRY(auto rec, node.record({"kind", "id"}, json::Unknown::skip, json::Positional::no));
      ORVANE_TRY(auto id, rec.require("id"));
      ORVANE_TRY(auto text, id.string());
      return Character::cast_face(std::move(text));
    }
    case Character::Kind::Agent: {
      ORVANE_TRY(auto rec, node.record({"kind", "agent_id", "slug", "name", "color_slot"},
                                       json::Unknown::skip, json::Positional::no));
      ORVANE_TRY(auto agent_id, rec.require("agent_id"));
      ORVANE_TRY(auto slug, rec.require("slug"));
      ORVANE_TRY(auto name, rec.require("name"));
      ORVANE_TRY(auto a, agent_id.string());
      ORVANE_TRY(auto s, slug.string());
      ORVANE_TRY(auto n, name.string());
      ORVANE_TRY(auto slot, read_color_slot(rec.get("color_slot")));
      return Character::agent(std::move(a), std::move(s), std::move(n), slot);
    }
    case Character::Kind::Custom: {
      ORVANE_TRY(auto rec, node.record({"kind", "seed", "color_slot"}, json::Unknown::skip,
                                       json::Positional::no));
      ORVANE_TRY(auto seed, rec.require("seed"));
      ORVANE_TRY(auto s, seed.string());
      ORVANE_TRY(auto slot, read_color_slot(rec.get("color_slot")));
      return Character::custom(std::move(s), slot);
    }
  }
  return fail(node.fault("unknown face"));
}

Result<GlimmetSettings> read(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"enabled", "character", "chatter", "activity", "roams", "size",
                                    "position"},
                                   json::Unknown::skip, json::Positional::yes));
  GlimmetSettings g;
  if (auto n = rec.get("enabled")) {
    ORVANE_TRY(g.enabled, n->boolean());
  }
  if (auto n = rec.get("character")) {
    ORVANE_TRY(g.character, read_character(*n));
  }
  if (auto n = rec.get("chatter")) {
    ORVANE_TRY(g.chatter, read_chatter(*n));
  }
  if (auto n = rec.get("activity")) {
    ORVANE_TRY(g.activity, n->boolean());
  }
  if (auto n = rec.get("roams")) {
    ORVANE_TRY(g.roams, n->boolean());
  }
  if (auto n = rec.get("size")) {
    ORVANE_TRY(g.size, n->number());
  }
  if (auto n = rec.get("position"); n && !n->is_null()) {
    ORVANE_TRY(auto p, read_position(*n));
    g.position = p;
  }
  return g;
}

json::Ordered to_json(const Character& c) {
  json::Ordered o = json::Ordered::object();
  o["kind"] = std::string(kKinds[static_cast<int>(c.kind)]);
  switch (c.kind) {
    case Character::Kind::Cast:
      o["id"] = c.id;
      break;
    case Character::Kind::Agent:
      o["agent_id"] = c.agent_id;
      o["slug"] = c.slug;
      o["name"] = c.name;
      o["color_slot"] = color_slot_json(c.color_slot);
      break;
    case Character::Kind::Custom:
      o["seed"] = c.seed;
      o["color_slot"] = color_slot_json(c.color_slot);
      break;
  }
  return o;
}

json::Ordered to_json(const GlimmetSettings& g) {
  json::Ordered o = json::Ordered::object();
  o["enabled"] = g.enabled;
  o["character"] = to_json(g.character);
  o["chatter"] = std::string(chatter_name(g.chatter));
  o["activity"] = g.activity;
  o["roams"] = g.roams;
  o["size"] = g.size;
  if (g.position) {
    json::Ordered p = json::Ordered::object();
    p["x"] = g.position->x;
    p["y"] = g.position->y;
    o["position"] = std::move(p);
  } else {
    o["position"] = nullptr;
  }
  return o;
}

}  // namespace orvane_desktop::glimmet
