#include "src/local_work/held_places.hpp"

namespace orvane_desktop::local_work {

void HeldPlaces::hold(const Identity& id, HeldPlace place) {
  above_.erase(id);
  places_.insert_or_assign(id, std::move(place));
}

void HeldPlaces::hold_above(const Identity& id, HeldPlace place) {
  if (!places_.contains(id)) above_.emplace(id, std::move(place));
}

void HeldPlaces::join(const HeldPlaces& other) {
  for (const auto& [id, place] : other.places_) {
    // The application's own folders go before a repository's place: nothing of them is seen.
    if (auto it = places_.find(id); it != places_.end() && it->second.kind == HeldPlace::Kind::hidden) continue;
    hold(id, place);
  }
  for (const auto& [id, place] : other.above_) hold_above(id, place);
}

const HeldPlace* HeldPlaces::place_of(const Identity& id) const {
  auto it = places_.find(id);
  return it == places_.end() ? nullptr : &it->second;
}

std::set<std::pair<dev_t, ino_t>> HeldPlaces::identities(HeldPlace::Kind kind) const {
  std::set<std::pair<dev_t, ino_t>> out;
  for (const auto& [id, place] : places_) {
    if (place.kind == kind) out.emplace(id.dev, id.ino);
  }
  return out;
}

std::optional<Reaching> HeldPlaces::reaching(const struct stat& st, bool last, std::optional<Change> change) const {
  const Identity id = identity_of(st);
  if (const HeldPlace* place = place_of(id)) return Reaching{last ? Reaching::How::is : Reaching::How::within, place};
  if (last && change == Change::removes) {
    if (auto it = above_.find(id); it != above_.end()) return Reaching{Reaching::How::holds, &it->second};
  }
  return std::nullopt;
}

}  // namespace orvane_desktop::local_work
