#pragma once
// The history store as the server holds it, behind one interface: the engine
// over a folder of day files, or the null engine, which opens without
// touching the disk and keeps nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/error.hpp"
#include "core/history/group.hpp"
#include "core/tag_table/live_value.hpp"

namespace quarn_history::history_store {

class HistoryEngine {
 public:
  virtual ~HistoryEngine() = default;

  // Records one collection tick at `now_ms` by the groups' rules; the rows
  // written. Runs the hourly purge after a tick that wrote every day.
  [[nodiscard]] virtual quarn_core::Result<std::uint64_t> record_tick(
      std::span<const quarn_core::history::HistoryGroup> groups,
      const quarn_core::tag_table::LiveValues& values, std::int64_t now_ms) = 0;

  // Removes the day files older than `keep_days` before today; how many.
  [[nodiscard]] virtual quarn_core::Result<std::uint64_t> purge_expired(std::uint32_t keep_days,
                                                                        std::int64_t now_ms) = 0;
};

class NullHistoryEngine final : public HistoryEngine {
 public:
  [[nodiscard]] quarn_core::Result<std::uint64_t> record_tick(
      std::span<const quarn_core::history::HistoryGroup> groups,
      const quarn_core::tag_table::LiveValues& values, std::int64_t now_ms) override;
  [[nodiscard]] quarn_core::Result<std::uint64_t> purge_expired(std::uint32_t keep_days,
                                                                std::int64_t now_ms) override;
};

}  // namespace quarn_history::history_store
