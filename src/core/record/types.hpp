#pragma once
// The key types a field table may hold, and what each is called in messages.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"
#include "core/record/words.hpp"

namespace quarn_core::json {
class Value;
struct Scalar;
}  // namespace quarn_core::json

namespace quarn_core::record {

class Content;

// The pair of two doubles (a point's range and the like): a list of exactly
// two numbers.
using Pair = std::array<double, 2>;

template <class T>
struct is_list : std::false_type {};
template <class T, class A>
struct is_list<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_text_map : std::false_type {};
template <class T, class C, class A>
struct is_text_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && sizeof(T) <= 8;

// A value that may take one of several JSON shapes, tried in a fixed order.
// The owner declares, next to the type:
//   inline const record::UntaggedTable<PointValue>& untagged_table(std::type_identity<PointValue>);
// returning its name, the shape matcher over buffered content and its writer;
// when every scalar's form is decided by the scalar alone, also the matcher of
// scalars, so that text readers need not buffer a scalar first.
template <class T>
struct UntaggedTable {
  std::string_view name;                             // "untagged enum {name}"
  std::optional<T> (*from_content)(const Content&);  // the first shape that fits, or none
  json::Value (*to_value)(const T&);                 // the written form
  std::optional<T> (*from_scalar)(const json::Scalar&) = nullptr;  // as from_content
};

template <class T>
concept Untagged = requires {
  untagged_table(std::type_identity<T>{});
};

// Width names of integer keys.
template <Integer I>
constexpr std::string_view width_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

// What a reader wanted, as the "expected" part of a type error.
namespace want {
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kF64 = "f64";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kMap = "a map";
inline constexpr std::string_view kPair = "an array of length 2";
inline constexpr std::string_view kUnit = "unit";
inline constexpr std::string_view kWord = "string or map";
inline constexpr std::string_view kSingleKey = "map with a single key";
inline constexpr std::string_view kIdentifier = "variant identifier";
}  // namespace want

}  // namespace quarn_core::record
