#pragma once
// One row of the tag table: a named process value with its description,
// range, scaling, where it is collected from and how often. The same record is
// the tag file's element, the tag endpoints' body and the tag inside plans.
// Reading checks the JSON form only; whether the values make a valid tag is
// the tag table's own check. Also the text of the tag file `tags.json`.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/record/document.hpp"
#include "core/record/fields.hpp"
#include "core/screen/point_value.hpp"
#include "core/screen/point_words.hpp"
#include "core/tag_table/words.hpp"

namespace quarn_core::tag_table {

using screen::PointAccess;
using screen::PointValue;

// The group of a tag read without one.
[[nodiscard]] inline std::string default_group() { return "默认分组"; }

// The poll period of a tag that names none, and of the tags seeded or imported
// without one.
inline constexpr std::uint64_t kDefaultPollIntervalMs = 1000;

struct TagDef {
  std::string name;
  std::string desc;
  std::string group = default_group();
  TagKind kind = TagKind::io;
  DataType data_type = DataType::float_;
  PointAccess access = PointAccess::read_only;
  std::string unit;
  std::optional<double> lo;
  std::optional<double> hi;
  std::optional<double> sp;
  double scale = 1.0;  // engineering value = raw × scale + offset
  double offset = 0.0;
  std::optional<std::uint8_t> decimals;
  std::string channel_id;  // empty: the default channel
  std::string device;
  std::string address;
  std::uint64_t poll_interval_ms = kDefaultPollIntervalMs;
  CollectPolicy collect_mode = CollectPolicy::auto_;
  std::string expression;  // formula of a calculated tag
  // Null here means no value; the null point value is written as null and so
  // reads back as absent.
  std::optional<PointValue> initial_value;

  friend bool operator==(const TagDef&, const TagDef&) = default;
};

// Only `name` is required. The five optional keys are left out when absent, so
// a default tag writes fifteen keys.
constexpr auto record_table(std::type_identity<TagDef>) {
  namespace r = record;
  using R = TagDef;
  return r::table<R>(
      "TagDef", r::required("name", &R::name), r::defaulted("desc", &R::desc),
      r::defaulted("group", &R::group), r::defaulted("kind", &R::kind),
      r::defaulted("data_type", &R::data_type),
      r::defaulted("access", &R::access), r::defaulted("unit", &R::unit),
      r::optional_defaulted("lo", &R::lo), r::optional_defaulted("hi", &R::hi),
      r::optional_defaulted("sp", &R::sp), r::defaulted("scale", &R::scale),
      r::defaulted("offset", &R::offset), r::optional_defaulted("decimals", &R::decimals),
      r::defaulted("channel_id", &R::channel_id), r::defaulted("device", &R::device),
      r::defaulted("address", &R::address),
      r::defaulted("poll_interval_ms", &R::poll_interval_ms),
      r::defaulted("collect_mode", &R::collect_mode),
      r::defaulted("expression", &R::expression),
      r::optional_defaulted("initial_value", &R::initial_value));
}

// The text of `tags.json`: the tags in the order given. Refused when `scale` or
// `offset` of a tag is not finite ("[3].scale is not a finite number"); absent
// limits, set point, decimals and initial value are left out, a null initial
// value is written null.
[[nodiscard]] inline Result<std::string> tags_document(const std::vector<TagDef>& tags) {
  return record::to_document(tags);
}

}  // namespace quarn_core::tag_table
