#pragma once
// The in-memory JSON tree. Numbers keep the form they were read or built in
// (unsigned, negative signed, or finite double), so 3 and 3.0 stay apart.
// Objects hold unique keys in ascending byte order (bytes compared unsigned);
// the order in which keys were read or inserted is not kept.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_core::json {

class Value;

using Array = std::vector<Value>;

class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;  // keys must not be changed through it

  Object() = default;
  // Later duplicates win, as when reading text.
  Object(std::initializer_list<Member> members);
  // Sorts and removes duplicate keys, keeping the last value of each.
  [[nodiscard]] static Object from_members(std::vector<Member> members);
  // Takes members whose keys are already unique and ascending, unchecked.
  [[nodiscard]] static Object from_sorted_unique(std::vector<Member> members) noexcept {
    Object o;
    o.members_ = std::move(members);
    return o;
  }

  [[nodiscard]] std::size_t size() const noexcept { return members_.size(); }
  [[nodiscard]] bool empty() const noexcept { return members_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return members_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return members_.end(); }
  [[nodiscard]] iterator begin() noexcept { return members_.begin(); }
  [[nodiscard]] iterator end() noexcept { return members_.end(); }

  [[nodiscard]] const Value* find(std::string_view key) const noexcept;
  [[nodiscard]] Value* find(std::string_view key) noexcept;
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Replaces the value of an existing key.
  Value& insert_or_assign(std::string key, Value value);
  // The value under key, inserting null when absent.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;  // sorted by key, unique
};

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  // A non-negative signed integer is held as unsigned, so equal integers compare equal.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
  noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0)
        v_ = static_cast<std::int64_t>(n);
      else
        v_ = static_cast<std::uint64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }
  // A double that is not finite becomes null.
  Value(double d) noexcept;
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::null; }
  [[nodiscard]] bool is_bool() const noexcept { return kind() == Kind::boolean; }
  [[nodiscard]] bool is_number() const noexcept {
    return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64;
  }
  [[nodiscard]] bool is_string() const noexcept { return kind() == Kind::string; }
  [[nodiscard]] bool is_array() const noexcept { return kind() == Kind::array; }
  [[nodiscard]] bool is_object() const noexcept { return kind() == Kind::object; }

  // Accessors for a value known to be of that kind (checked by std::get).
  [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
  [[nodiscard]] std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  [[nodiscard]] std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  [[nodiscard]] double as_f64() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
  [[nodiscard]] std::string& as_string() { return std::get<std::string>(v_); }
  [[nodiscard]] const Array& as_array() const { return std::get<Array>(v_); }
  [[nodiscard]] Array& as_array() { return std::get<Array>(v_); }
  [[nodiscard]] const Object& as_object() const { return std::get<Object>(v_); }
  [[nodiscard]] Object& as_object() { return std::get<Object>(v_); }

  // Pointer accessors: null when the value is of another kind.
  [[nodiscard]] const std::string* if_string() const noexcept {
    return std::get_if<std::string>(&v_);
  }
  [[nodiscard]] const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  [[nodiscard]] Array* if_array() noexcept { return std::get_if<Array>(&v_); }
  [[nodiscard]] const Object* if_object() const noexcept { return std::get_if<Object>(&v_); }
  [[nodiscard]] Object* if_object() noexcept { return std::get_if<Object>(&v_); }

  // Any number as a double (integers converted to the nearest double); 0 otherwise.
  [[nodiscard]] double to_double() const noexcept;

  // Kinds must match: the integer 3 is not the double 3.0.
  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

inline Object::Object(std::initializer_list<Member> members)
    : Object(from_members(std::vector<Member>(members))) {}

inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace quarn_core::json
