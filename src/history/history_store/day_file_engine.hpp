#pragma once
// The history engine over a folder of day files. It remembers the last sample
// recorded per group and tag, keeps at most two writer connections open, and
// holds the rows of a day whose write failed until a later tick writes them.
// It has no lock of its own: its owner's mutex guards every call.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/sqlite/connection.hpp"
#include "core/warn_sink.hpp"
#include "history/history_store/history_engine.hpp"
#include "history/history_store/recording_rules.hpp"

namespace quarn_history::history_store {

inline constexpr std::string_view kLogTarget = "quarn_history::history_store";

struct EngineOptions {
  // Unwritten rows held for a later tick; beyond it the oldest are dropped.
  std::size_t max_kept_rows = 200'000;
  // Where the warning about dropped rows goes; nowhere when empty.
  quarn_core::WarnSink warn{};
  // Local dates of the day files; the system clock when null. Must outlive the engine.
  const quarn_core::Clock* clock = nullptr;
};

class DayFileHistoryEngine final : public HistoryEngine {
 public:
  // Creates `dir` and its missing parents; opens no day file.
  [[nodiscard]] static quarn_core::Result<std::unique_ptr<DayFileHistoryEngine>> open(
      const std::filesystem::path& dir, EngineOptions options = {});

  [[nodiscard]] quarn_core::Result<std::uint64_t> record_tick(
      std::span<const quarn_core::history::HistoryGroup> groups,
      const quarn_core::tag_table::LiveValues& values, std::int64_t now_ms) override;
  [[nodiscard]] quarn_core::Result<std::uint64_t> record_tick_bound(
      const BoundGroups& groups, quarn_core::tag_table::LiveCells cells,
      std::int64_t now_ms) override;

  [[nodiscard]] quarn_core::Result<std::uint64_t> purge_expired(std::uint32_t keep_days,
                                                                std::int64_t now_ms) override;

  // Reads through connections of its own, closed before it returns.
  [[nodiscard]] quarn_core::Result<HistorySeries> query_series(
      std::string_view tag, std::string_view label, std::string_view unit, std::int64_t start_ms,
      std::int64_t end_ms, std::uint64_t max_points) override;

  [[nodiscard]] quarn_core::Result<HistoryStorage> storage_stats(
      std::uint32_t retention_days) override;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // The days whose writer is open, in day order.
  [[nodiscard]] std::vector<std::string> cached_days() const;
  // Rows waiting for a later tick.
  [[nodiscard]] std::size_t kept_rows() const { return kept_.size(); }
  [[nodiscard]] std::optional<LastRecorded> last_recorded(std::string_view group_id,
                                                          std::string_view tag) const;
  [[nodiscard]] std::int64_t last_purge_ms() const { return last_purge_ms_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  // A day's writer and the rows per commit it is sized for.
  struct DayWriter {
    quarn_core::sqlite::Connection db;
    std::size_t sized_rows = 0;
  };

  struct KeptRow {
    std::string day;
    PendingSample sample;
  };

  DayFileHistoryEngine(std::filesystem::path dir, EngineOptions options);

  // Writes the decided rows, keeps those of failed days, purges hourly.
  [[nodiscard]] quarn_core::Result<std::uint64_t> write_rows(
      std::span<const quarn_core::history::HistoryGroup> groups, std::vector<PendingSample> rows,
      std::int64_t now_ms);
  void remember_slots(const BoundGroups& groups);

  [[nodiscard]] quarn_core::Result<DayWriter*> writer(const std::string& day);
  [[nodiscard]] quarn_core::Result<std::uint64_t> write_day(
      const std::string& day, std::span<const PendingSample* const> rows);
  void keep_within_limit();

  std::filesystem::path dir_;
  EngineOptions options_;
  const quarn_core::Clock* clock_;
  TextMap<TextMap<LastRecorded>> last_recorded_;  // group id, then tag
  std::map<std::string, DayWriter, std::less<>> connections_;
  std::int64_t last_purge_ms_ = 0;
  std::vector<KeptRow> kept_;  // oldest first
  // The memory's entry of each memory slot of the binding last recorded by,
  // null where it holds none yet; forgotten when entries of the memory go.
  std::uint64_t slots_serial_ = 0;
  std::vector<LastRecorded*> slot_memory_;
  std::vector<std::uint64_t> tag_row_tick_;  // per tag slot, the tick that gave it a row
  std::uint64_t ticks_ = 0;
};

// The engine over `dir`, as the server opens it.
[[nodiscard]] quarn_core::Result<std::unique_ptr<HistoryEngine>> open(
    const std::filesystem::path& dir, EngineOptions options = {});

}  // namespace quarn_history::history_store
