#pragma once
// The console page a chat message was sent from. Every key has a default, so
// a chat body without a context and `{}` or `[]` give the same record.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"

namespace quarn_agent::harness {

struct PageContext {
  std::string route;  // null is refused, like any other non-text
  std::optional<std::string> screen_id;
  std::optional<std::string> screen_title;
  std::optional<std::string> selected_unit;
  std::optional<std::uint64_t> active_alarm_count;
  std::optional<std::string> extra_note;

  friend bool operator==(const PageContext&, const PageContext&) = default;
};

constexpr auto record_table(std::type_identity<PageContext>) {
  namespace r = quarn_core::record;
  using R = PageContext;
  return r::table<R>("PageContext", r::defaulted("route", &R::route),
                     r::optional_defaulted("screen_id", &R::screen_id),
                     r::optional_defaulted("screen_title", &R::screen_title),
                     r::optional_defaulted("selected_unit", &R::selected_unit),
                     r::optional_defaulted("active_alarm_count", &R::active_alarm_count),
                     r::optional_defaulted("extra_note", &R::extra_note));
}

}  // namespace quarn_agent::harness
