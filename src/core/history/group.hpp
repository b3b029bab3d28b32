#pragma once
// One history recording group: a named set of tags recorded on change or
// periodically, with one retention period. The history file's element and the
// group endpoints' body. Reading takes any value of the right type; trimming
// and range checks are the group endpoints'. Also the text of the history
// group file `history.json`.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/history/words.hpp"
#include "core/record/document.hpp"
#include "core/record/fields.hpp"

namespace quarn_core::history {

// The days a group keeps its samples unless it says otherwise, and the most
// it may say.
inline constexpr std::uint32_t kDefaultRetentionDays = 90;
inline constexpr std::uint32_t kMaxRetentionDays = 3650;

struct HistoryGroup {
  std::string id;
  std::string name;
  bool enabled = true;
  HistoryMode mode = HistoryMode::on_change;
  std::uint32_t interval_sec = 60;     // between samples in periodic mode
  double deadband = 0.1;               // smallest change that counts, on-change mode
  std::uint32_t min_interval_sec = 5;  // shortest gap between two stored changes
  std::uint32_t heartbeat_sec = 300;   // longest gap without a stored sample, on-change mode
  std::uint32_t retention_days = kDefaultRetentionDays;
  std::vector<std::string> tags;

  friend bool operator==(const HistoryGroup&, const HistoryGroup&) = default;
};

// `id` and `name` are required, everything else defaulted; no key takes null,
// and every key is always written.
constexpr auto record_table(std::type_identity<HistoryGroup>) {
  namespace r = record;
  using R = HistoryGroup;
  return r::table<R>("HistoryGroup", r::required("id", &R::id), r::required("name", &R::name),
                     r::defaulted("enabled", &R::enabled),
                     r::defaulted("mode", &R::mode),
                     r::defaulted("interval_sec", &R::interval_sec),
                     r::defaulted("deadband", &R::deadband),
                     r::defaulted("min_interval_sec", &R::min_interval_sec),
                     r::defaulted("heartbeat_sec", &R::heartbeat_sec),
                     r::defaulted("retention_days", &R::retention_days),
                     r::defaulted("tags", &R::tags));
}

// The text of `history.json`: the groups in the order given, every key of
// every group written. Refused when a group's `deadband` is not finite.
[[nodiscard]] inline Result<std::string> history_groups_document(
    const std::vector<HistoryGroup>& groups) {
  return record::to_document(groups);
}

}  // namespace quarn_core::history
