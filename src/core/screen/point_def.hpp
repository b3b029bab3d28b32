/*
 * Holds a point as plain data and describes it to the generic record code through a table found by
 * argument-dependent lookup. The table's order is the key order of written text, so moving an
 * entry changes the output.
 */
#pragma once
// A measurement point shown on a unit or along a link.

#include <optional>
#include <string>
#include <type_traits>

#include "core/json/value.hpp"
#include "core/record/fields.hpp"
#include "core/screen/point_value.hpp"
#include "core/screen/point_words.hpp"

namespace quarn_core::screen {

struct PointDef {
  std::string id;
  std::string label;
  std::optional<PointValue> value;  // written null when there is none
  std::string unit;
  std::optional<double> sp;
  std::optional<double> lo;
  std::optional<double> hi;
  std::string kind = "analog";
  std::optional<std::string> tag;  // "" is present: the point is unbound
  PointAccess access = PointAccess::read_only;
  record::KeptKeys kept_keys;

  // Kept keys take part, so points that differ just in an undeclared key are unequal.
  friend bool operator==(const PointDef&, const PointDef&) = default;
};

constexpr auto record_table(std::type_identity<PointDef>) {
  namespace r = record;
  using R = PointDef;
  // The write rule on value replaces the optional default: without a value the key is still
  // written, as null, in text and value form alike.
  return r::table<R>("PointDef", r::required("id", &R::id), r::required("label", &R::label),
                     r::optional("value", &R::value).write(r::Write::null_when_absent),
                     r::defaulted("unit", &R::unit), r::optional("sp", &R::sp),
                     r::optional("lo", &R::lo), r::optional("hi", &R::hi),
                     r::defaulted("kind", &R::kind), r::optional("tag", &R::tag),
                     r::defaulted("access", &R::access))
      .keep(&R::kept_keys);
}

}  // namespace quarn_core::screen
