#pragma once
// Where the edge router may attach a line: the sides and centre of every
// placed box, keyed by the id links name it by, and the ids that stand for
// others (a group box for its members). Built by a placer, read by the router;
// not part of the returned layout.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

#include "design/layout/screen_layout.hpp"

namespace quarn_design::layout {

struct Anchor {
  double left = 0.0;
  double right = 0.0;
  double cx = 0.0;
  double cy = 0.0;
  double top = 0.0;
  double bottom = 0.0;

  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// The six values of a stored rect, each rounded on its own: cx is
// round1(x + w / 2), not the middle of the rounded sides.
[[nodiscard]] Anchor anchor_of(const Rect& r) noexcept;

class AnchorMap {
 public:
  using Map = std::unordered_map<std::string, Anchor>;

  // Replaces any earlier entry of the id: the last box placed under an id wins.
  void put(std::string id, const Anchor& a) { map_.insert_or_assign(std::move(id), a); }
  void put(std::string id, const Rect& r) { put(std::move(id), anchor_of(r)); }

  // Null when the id has no box.
  [[nodiscard]] const Anchor* find(const std::string& id) const {
    const auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }

  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  [[nodiscard]] Map::const_iterator begin() const noexcept { return map_.begin(); }
  [[nodiscard]] Map::const_iterator end() const noexcept { return map_.end(); }

 private:
  Map map_;
};

// An id -> the id whose box stands for it (a parallel member -> its group).
using AliasMap = std::unordered_map<std::string, std::string>;

}  // namespace quarn_design::layout
