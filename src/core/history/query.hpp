#pragma once
// The query string of the history query and export endpoints, kept as sent:
// splitting `tags`, the window that absent times mean and the bounds of
// `max_points` are the endpoints'.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"

namespace quarn_core::history {

struct HistoryQuery {
  std::string tags;  // tag names separated by commas, as one text
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::uint64_t max_points = 600;

  friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};

// Every key may be absent, so no query string at all reads as the defaults.
constexpr auto record_table(std::type_identity<HistoryQuery>) {
  namespace r = record;
  using R = HistoryQuery;
  return r::table<R>("HistoryQuery", r::defaulted("tags", &R::tags),
                     r::optional("start_ms", &R::start_ms), r::optional("end_ms", &R::end_ms),
                     r::defaulted("max_points", &R::max_points));
}

}  // namespace quarn_core::history
