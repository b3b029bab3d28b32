#include "core/json/value.hpp"

#include <algorithm>
#include <cmath>

namespace quarn_core::json {

namespace {

bool key_less(const Object::Member& a, const Object::Member& b) { return a.first < b.first; }

}  // namespace

Value::Value(double d) noexcept {
  if (std::isfinite(d)) v_ = d;
}

double Value::to_double() const noexcept {
  switch (kind()) {
    case Kind::u64:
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
  // std::string's ordering compares bytes as unsigned char, the order objects keep.
  // Stable, so of equal keys the one given last stays last; small objects (the
  // common case) get an insertion sort that needs no buffer.
  if (members.size() <= 32) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (!(members[i].first < members[i - 1].first)) continue;
      Member m = std::move(members[i]);
      std::size_t j = i;
      do {
        members[j] = std::move(members[j - 1]);
        --j;
      } while (j > 0 && m.first < members[j - 1].first);
      members[j] = std::move(m);
    }
  } else if (!std::is_sorted(members.begin(), members.end(), key_less)) {
    std::stable_sort(members.begin(), members.end(), key_less);
  }
  // Keep the last of each run of equal keys.
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
  Object o;
  o.members_ = std::move(members);
  return o;
}

const Value* Object::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) noexcept {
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
