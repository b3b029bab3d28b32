#pragma once
// One piece of equipment drawn on a screen, with its measurement points.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/fields.hpp"
#include "core/record/types.hpp"
#include "core/screen/defaults.hpp"
#include "core/screen/point_def.hpp"

namespace quarn_core::screen {

struct Unit {
  std::string id;
  std::string name;
  std::string kind = default_unit_kind();
  std::optional<std::string> code;
  std::optional<std::string> role;
  std::optional<std::string> zone;
  std::optional<std::string> lane;
  std::optional<std::int32_t> order;
  std::string status = default_status();
  std::optional<std::string> status_tag;
  // Text form of the status tag's value -> run-state word, in byte order.
  std::map<std::string, std::string> status_map;
  std::optional<std::string> phase;
  std::optional<std::string> verdict;
  std::optional<std::string> image;
  std::optional<std::string> target_screen_id;
  std::optional<double> voltage_kv;
  std::optional<record::Pair> anchor;   // x, y
  std::optional<record::Pair> callout;  // x, y
  std::vector<PointDef> points;
  record::KeptKeys kept_keys;

  // The run-state word a live value of the status tag stands for, or none.
  // Without a status map, booleans and numbers give "run" or "stop" and a text
  // must name one of the seven status words (trimmed, A-Z lowered). With one,
  // the value's first key form that equals a trimmed map key gives that
  // entry's trimmed word, which may be empty. Null and non-finite give none.
  [[nodiscard]] std::optional<std::string> status_from_value(const PointValue& v) const;

  friend bool operator==(const Unit&, const Unit&) = default;
};

constexpr auto record_table(std::type_identity<Unit>) {
  namespace r = record;
  using R = Unit;
  return r::table<R>(
             "Unit", r::required("id", &R::id), r::required("name", &R::name),
             r::defaulted("kind", &R::kind), r::optional("code", &R::code),
             r::optional("role", &R::role), r::optional("zone", &R::zone),
             r::optional("lane", &R::lane), r::optional("order", &R::order),
             r::defaulted("status", &R::status),
             r::optional("status_tag", &R::status_tag),
             r::defaulted("status_map", &R::status_map).write(r::Write::when_not_empty),
             r::optional("phase", &R::phase), r::optional("verdict", &R::verdict),
             r::optional("image", &R::image), r::optional("target_screen_id", &R::target_screen_id),
             r::optional("voltage_kv", &R::voltage_kv), r::optional("anchor", &R::anchor),
             r::optional("callout", &R::callout), r::defaulted("points", &R::points))
      .keep(&R::kept_keys);
}

}  // namespace quarn_core::screen
