#pragma once
// A map kept as one vector sorted by key: a snapshot's points are built once
// per tick, in key order as a rule, and then only walked or looked up, so one
// block in order serves them better than a node per point. The members are
// those of std::map the snapshots use. Inserting out of order moves the
// entries after it; builders that cannot keep the order append through
// `unsorted_tail` and sort once with `settle`.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/record/types.hpp"

namespace quarn_collect::realtime {

template <class K, class V, class Less = std::less<>>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using size_type = std::size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatMap() = default;
  FlatMap(std::initializer_list<value_type> entries) {
    for (const value_type& e : entries) insert_or_assign(e.first, e.second);
  }

  [[nodiscard]] iterator begin() noexcept { return items_.begin(); }
  [[nodiscard]] iterator end() noexcept { return items_.end(); }
  [[nodiscard]] const_iterator begin() const noexcept { return items_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return items_.end(); }
  [[nodiscard]] const_iterator cbegin() const noexcept { return items_.begin(); }
  [[nodiscard]] const_iterator cend() const noexcept { return items_.end(); }
  [[nodiscard]] size_type size() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  void clear() noexcept { items_.clear(); }
  void reserve(size_type n) { items_.reserve(n); }

  template <class Q>
  [[nodiscard]] iterator lower_bound(const Q& k) {
    return std::lower_bound(items_.begin(), items_.end(), k, KeyLess{});
  }
  template <class Q>
  [[nodiscard]] const_iterator lower_bound(const Q& k) const {
    return std::lower_bound(items_.begin(), items_.end(), k, KeyLess{});
  }
  template <class Q>
  [[nodiscard]] iterator find(const Q& k) {
    auto it = lower_bound(k);
    return it != end() && !Less{}(k, it->first) ? it : end();
  }
  template <class Q>
  [[nodiscard]] const_iterator find(const Q& k) const {
    auto it = lower_bound(k);
    return it != end() && !Less{}(k, it->first) ? it : end();
  }
  template <class Q>
  [[nodiscard]] bool contains(const Q& k) const {
    return find(k) != end();
  }
  template <class Q>
  [[nodiscard]] size_type count(const Q& k) const {
    return contains(k) ? 1 : 0;
  }
  template <class Q>
  [[nodiscard]] V& at(const Q& k) {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }
  template <class Q>
  [[nodiscard]] const V& at(const Q& k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }
  template <class Q>
  V& operator[](Q&& k) {
    return try_emplace(std::forward<Q>(k)).first->second;
  }

  template <class Q, class... A>
  std::pair<iterator, bool> try_emplace(Q&& k, A&&... a) {
    auto it = place_of(k);
    if (it != end() && !Less{}(k, it->first)) return {it, false};
    it = items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<Q>(k)),
                        std::forward_as_tuple(std::forward<A>(a)...));
    return {it, true};
  }
  template <class Q, class... A>
  std::pair<iterator, bool> emplace(Q&& k, A&&... a) {
    return try_emplace(std::forward<Q>(k), std::forward<A>(a)...);
  }
  template <class Q, class M>
  std::pair<iterator, bool> insert_or_assign(Q&& k, M&& v) {
    auto [it, made] = try_emplace(std::forward<Q>(k), std::forward<M>(v));
    if (!made) it->second = std::forward<M>(v);
    return {it, made};
  }
  // The hint is ignored but for the end, where an entry after the last one
  // is appended without a search.
  template <class Q, class M>
  iterator insert_or_assign(const_iterator /*hint*/, Q&& k, M&& v) {
    return insert_or_assign(std::forward<Q>(k), std::forward<M>(v)).first;
  }
  template <class Q, class... A>
  iterator emplace_hint(const_iterator /*hint*/, Q&& k, A&&... a) {
    return try_emplace(std::forward<Q>(k), std::forward<A>(a)...).first;
  }

  template <class Q>
    requires(!std::is_convertible_v<Q, const_iterator>)
  size_type erase(const Q& k) {
    auto it = find(k);
    if (it == end()) return 0;
    items_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return items_.erase(it); }

  // Appends without keeping the order; `settle` must follow before any
  // other member is used.
  [[nodiscard]] std::vector<value_type>& unsorted_tail() noexcept { return items_; }
  // Sorts what `unsorted_tail` appended; of equal keys the last one stays.
  void settle() {
    if (std::is_sorted(items_.begin(), items_.end(), PairLess{}) &&
        std::adjacent_find(items_.begin(), items_.end(), SameKey{}) == items_.end())
      return;
    std::stable_sort(items_.begin(), items_.end(), PairLess{});
    // Of each run of equal keys keep the last.
    std::vector<value_type> kept;
    kept.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (i + 1 == items_.size() || Less{}(items_[i].first, items_[i + 1].first))
        kept.push_back(std::move(items_[i]));
    items_ = std::move(kept);
  }

  friend bool operator==(const FlatMap& a, const FlatMap& b) { return a.items_ == b.items_; }

 private:
  struct KeyLess {
    template <class Q>
    bool operator()(const value_type& e, const Q& k) const {
      return Less{}(e.first, k);
    }
  };
  struct PairLess {
    bool operator()(const value_type& a, const value_type& b) const {
      return Less{}(a.first, b.first);
    }
  };
  struct SameKey {
    bool operator()(const value_type& a, const value_type& b) const {
      return !Less{}(a.first, b.first) && !Less{}(b.first, a.first);
    }
  };

  // Where `k` goes: after the last entry without a search when it is greater.
  template <class Q>
  iterator place_of(const Q& k) {
    if (items_.empty() || Less{}(items_.back().first, k)) return items_.end();
    return lower_bound(k);
  }

  std::vector<value_type> items_;
};

}  // namespace quarn_collect::realtime

namespace quarn_core::record {

// Written and read as an object by key, like std::map.
template <class T, class L>
struct is_text_map<quarn_collect::realtime::FlatMap<std::string, T, L>> : std::true_type {};

}  // namespace quarn_core::record
