/*
 * Converts numbers and keeps object members in one vector, sorted by key without duplicates. Bulk
 * input is sorted once in from_members; single changes find their place by binary search, so each
 * path must leave the vector sorted or later lookups miss keys. Pointers and references handed out
 * point into that vector and may dangle after an insertion or removal.
 */
#include "core/json/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace quarn_core::json {

// A non-finite d leaves v_ at its first alternative, which is null.
Value::Value(double d) noexcept {
  if (std::isfinite(d)) v_ = d;
}

double Value::to_double() const noexcept {
  switch (kind()) {
    case Kind::u64:
      // Above 2^53 this can round: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(std::get<std::uint64_t>(v_));
    case Kind::i64:
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::f64:
      return std::get<double>(v_);
    default:
      return 0.0;
  }
}

Object Object::from_members(std::vector<Member> members) {
  // std::string orders bytes as unsigned char, the order objects keep.
  Object o;
  const std::size_t n = members.size();
  bool ascending = true;
  // The strict comparison also sends equal neighbours to the slow path, where duplicates are
  // dropped.
  for (std::size_t i = 1; i < n && ascending; ++i)
    ascending = members[i - 1].first < members[i].first;
  if (ascending) {
    o.members_ = std::move(members);
    return o;
  }
  // Sort positions rather than members (cheaper to move), stably, so that of
  // equal keys the one given last comes last and is the one kept.
  std::uint32_t small[64];
  std::vector<std::uint32_t> large;
  if (n > std::size(small)) large.resize(n);
  std::uint32_t* const order = n > std::size(small) ? large.data() : small;
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  const auto less = [&](std::uint32_t a, std::uint32_t b) {
    return members[a].first < members[b].first;
  };
  if (n <= 32) {
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t x = order[i];
      std::size_t j = i;
      // Stopping at an equal key keeps this insertion sort stable.
      for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
  // Apply the permutation in place, cycle by cycle; a finished slot points to itself.
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] == i) continue;
    Member held = std::move(members[i]);
    std::size_t j = i;
    // Keys c, a, b give order 1, 2, 0: c is held, a moves to slot 0, b to slot 1, and the cycle
    // ends with c in slot 2.
    while (order[j] != i) {
      const std::size_t from = order[j];
      members[j] = std::move(members[from]);
      order[j] = static_cast<std::uint32_t>(j);
      j = from;
    }
    members[j] = std::move(held);
    order[j] = static_cast<std::uint32_t>(j);
  }
  // Keep the last of each run of equal keys.
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Writes never pass i, so the next key is still intact here. With a, a, b the second a lands
    // in slot 0 and b in slot 1.
    if (i + 1 < n && members[i + 1].first == members[i].first) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
  o.members_ = std::move(members);
  return o;
}

const Value* Object::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) noexcept {
  // The cast to const picks the other overload; without it this would call itself.
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.emplace(it, std::move(key), std::move(value))->second;
}

Value& Object::operator[](std::string_view key) {
  // Searching first means the key is copied only when it is absent.
  if (Value* v = find(key)) return *v;
  return insert_or_assign(std::string(key), Value());
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

}  // namespace quarn_core::json
