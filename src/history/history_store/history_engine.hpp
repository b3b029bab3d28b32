#pragma once
// The history store as the server holds it, behind one interface: the engine
// over a folder of day files, or the null engine, which opens without
// touching the disk and keeps nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/history/group.hpp"
#include "core/tag_table/live_value.hpp"
#include "history/history_store/bound_groups.hpp"
#include "history/history_store/series.hpp"
#include "history/history_store/storage.hpp"

namespace quarn_history::history_store {

class HistoryEngine {
 public:
  virtual ~HistoryEngine() = default;

  // Records one collection tick at `now_ms` by the groups' rules; the rows
  // written. Runs the hourly purge after a tick that wrote every day.
  [[nodiscard]] virtual quarn_core::Result<std::uint64_t> record_tick(
      std::span<const quarn_core::history::HistoryGroup> groups,
      const quarn_core::tag_table::LiveValues& values, std::int64_t now_ms) = 0;
  // The same tick over bound groups, reading the values by number from
  // `cells`. By default the values the groups read are gathered by name for
  // record_tick above.
  [[nodiscard]] virtual quarn_core::Result<std::uint64_t> record_tick_bound(
      const BoundGroups& groups, quarn_core::tag_table::LiveCells cells, std::int64_t now_ms);

  // Removes the day files older than `keep_days` before today; how many.
  [[nodiscard]] virtual quarn_core::Result<std::uint64_t> purge_expired(std::uint32_t keep_days,
                                                                        std::int64_t now_ms) = 0;

  // The samples of `tag` between the two times (either order, both included),
  // after the last sample before the earlier one; thinned into at most
  // `max_points` (30..2000) buckets when there are more.
  [[nodiscard]] virtual quarn_core::Result<HistorySeries> query_series(
      std::string_view tag, std::string_view label, std::string_view unit, std::int64_t start_ms,
      std::int64_t end_ms, std::uint64_t max_points) = 0;

  // How much history is stored, with `retention_days` copied in. Only the
  // listing of the folder fails it.
  [[nodiscard]] virtual quarn_core::Result<HistoryStorage> storage_stats(
      std::uint32_t retention_days) = 0;

  // The CSV text of the series' points, UTF-8 with a byte order mark.
  [[nodiscard]] static std::string export_csv(std::span<const HistorySeries> series);
};

class NullHistoryEngine final : public HistoryEngine {
 public:
  [[nodiscard]] quarn_core::Result<std::uint64_t> record_tick(
      std::span<const quarn_core::history::HistoryGroup> groups,
      const quarn_core::tag_table::LiveValues& values, std::int64_t now_ms) override;
  [[nodiscard]] quarn_core::Result<std::uint64_t> record_tick_bound(
      const BoundGroups& groups, quarn_core::tag_table::LiveCells cells,
      std::int64_t now_ms) override;
  [[nodiscard]] quarn_core::Result<std::uint64_t> purge_expired(std::uint32_t keep_days,
                                                                std::int64_t now_ms) override;
  // A series without points or statistics.
  [[nodiscard]] quarn_core::Result<HistorySeries> query_series(
      std::string_view tag, std::string_view label, std::string_view unit, std::int64_t start_ms,
      std::int64_t end_ms, std::uint64_t max_points) override;
  // No files, bytes or rows.
  [[nodiscard]] quarn_core::Result<HistoryStorage> storage_stats(
      std::uint32_t retention_days) override;
};

}  // namespace quarn_history::history_store
