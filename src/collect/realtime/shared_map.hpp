#pragma once
// An ordered map whose copies share one immutable body until one of them is
// changed (copy on write). A snapshot is copied into the store, into the
// recording and into every frame of the pass; sharing its points and trends
// makes those copies cost two counters instead of thousands of nodes.
//
// Const access never copies. Non-const access (operator[], non-const find,
// at or iteration, inserts and erases) first takes a private body when the
// current one is shared, so call the const forms (std::as_const) to only
// read. A body is never changed while shared: copies may be read on other
// threads.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record/types.hpp"

namespace quarn_collect::realtime {

namespace detail {

// The one body that copies share until one of them edits it.
template <class Body>
class SharedBody {
 public:
  SharedBody() = default;
  explicit SharedBody(Body body) : body_(std::make_shared<Body>(std::move(body))) {}

  [[nodiscard]] const Body& get() const noexcept { return body_ ? *body_ : none(); }
  // The body, made private first when it is shared.
  [[nodiscard]] Body& edit() {
    if (!body_)
      body_ = std::make_shared<Body>();
    else if (body_.use_count() > 1)
      body_ = std::make_shared<Body>(*body_);
    return *body_;
  }
  [[nodiscard]] bool unshared() const noexcept { return !body_ || body_.use_count() == 1; }
  [[nodiscard]] bool same(const SharedBody& other) const noexcept { return body_ == other.body_; }
  void reset() noexcept { body_.reset(); }

 private:
  static const Body& none() noexcept {
    static const Body nothing;
    return nothing;
  }

  std::shared_ptr<Body> body_;
};

}  // namespace detail

template <class Map>
class SharedMap {
 public:
  using map_type = Map;
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;
  using value_type = typename Map::value_type;
  using size_type = typename Map::size_type;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  SharedMap() = default;
  SharedMap(Map map) : body_(std::move(map)) {}  // NOLINT: a map converts
  SharedMap(std::initializer_list<value_type> entries) : SharedMap(Map(entries)) {}

  [[nodiscard]] const Map& get() const noexcept { return body_.get(); }
  operator const Map&() const noexcept { return get(); }  // NOLINT: reads as the map
  // The body, made private first when it is shared.
  [[nodiscard]] Map& edit() { return body_.edit(); }
  // True when no other copy holds the body: edit() changes it in place.
  [[nodiscard]] bool unshared() const noexcept { return body_.unshared(); }
  // True when `other` shares this body (both empty counts as shared).
  [[nodiscard]] bool shares(const SharedMap& other) const noexcept { return body_.same(other.body_); }

  [[nodiscard]] const_iterator begin() const noexcept { return get().begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return get().end(); }
  [[nodiscard]] const_iterator cbegin() const noexcept { return get().begin(); }
  [[nodiscard]] const_iterator cend() const noexcept { return get().end(); }
  [[nodiscard]] size_type size() const noexcept { return get().size(); }
  [[nodiscard]] bool empty() const noexcept { return get().empty(); }
  template <class K>
  [[nodiscard]] const_iterator find(const K& k) const {
    return get().find(k);
  }
  template <class K>
  [[nodiscard]] bool contains(const K& k) const {
    return get().contains(k);
  }
  template <class K>
  [[nodiscard]] size_type count(const K& k) const {
    return get().count(k);
  }
  template <class K>
  [[nodiscard]] const mapped_type& at(const K& k) const {
    return get().at(k);
  }

  [[nodiscard]] iterator begin() { return edit().begin(); }
  [[nodiscard]] iterator end() { return edit().end(); }
  template <class K>
  [[nodiscard]] iterator find(const K& k) {
    return edit().find(k);
  }
  template <class K>
  [[nodiscard]] mapped_type& at(const K& k) {
    return edit().at(k);
  }
  template <class K>
  mapped_type& operator[](K&& k) {
    return edit()[std::forward<K>(k)];
  }
  template <class... A>
  auto insert_or_assign(A&&... a) {
    return edit().insert_or_assign(std::forward<A>(a)...);
  }
  template <class... A>
  auto emplace(A&&... a) {
    return edit().emplace(std::forward<A>(a)...);
  }
  template <class... A>
  auto emplace_hint(A&&... a) {
    return edit().emplace_hint(std::forward<A>(a)...);
  }
  template <class... A>
  auto try_emplace(A&&... a) {
    return edit().try_emplace(std::forward<A>(a)...);
  }
  template <class A>
  auto erase(A&& a) {
    return edit().erase(std::forward<A>(a));
  }
  void clear() { body_.reset(); }

  friend bool operator==(const SharedMap& a, const SharedMap& b) {
    return a.shares(b) || a.get() == b.get();
  }
  friend bool operator==(const SharedMap& a, const Map& b) { return a.get() == b; }

 private:
  detail::SharedBody<Map> body_;
};

// A list shared the same way: copies share one body until one of them is
// changed through edit() or the few changing members below; iteration is
// read-only, so reading never copies.
template <class T>
class SharedList {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  SharedList() = default;
  SharedList(std::vector<T> list)  // NOLINT: a list converts
      : body_(std::move(list)) {}
  SharedList(std::initializer_list<T> entries) : SharedList(std::vector<T>(entries)) {}

  [[nodiscard]] const std::vector<T>& get() const noexcept { return body_.get(); }
  operator const std::vector<T>&() const noexcept { return get(); }  // NOLINT: reads as the list
  // The body, made private first when it is shared.
  [[nodiscard]] std::vector<T>& edit() { return body_.edit(); }
  [[nodiscard]] bool unshared() const noexcept { return body_.unshared(); }

  [[nodiscard]] const_iterator begin() const noexcept { return get().begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return get().end(); }
  [[nodiscard]] size_type size() const noexcept { return get().size(); }
  [[nodiscard]] bool empty() const noexcept { return get().empty(); }
  [[nodiscard]] const T& operator[](size_type i) const { return get()[i]; }
  [[nodiscard]] const T& front() const { return get().front(); }
  [[nodiscard]] const T& back() const { return get().back(); }
  [[nodiscard]] T& back() { return edit().back(); }

  void push_back(T v) { edit().push_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    return edit().emplace_back(std::forward<A>(a)...);
  }
  void reserve(size_type n) { edit().reserve(n); }
  void clear() { body_.reset(); }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.body_.same(b.body_) || a.get() == b.get();
  }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) { return a.get() == b; }

 private:
  detail::SharedBody<std::vector<T>> body_;
};

}  // namespace quarn_collect::realtime

namespace quarn_core::record {

// Written as the map it holds.
template <class Map>
struct is_text_map<quarn_collect::realtime::SharedMap<Map>> : is_text_map<Map> {};

// Written and read as the list it holds.
template <class T>
struct is_list<quarn_collect::realtime::SharedList<T>> : std::true_type {};

}  // namespace quarn_core::record
