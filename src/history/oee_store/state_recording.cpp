// The recording of each collection tick and the shutdown flush of the open
// segments.

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/saturating.hpp"
#include "core/screen/device_status.hpp"
#include "history/oee_store/stored_oee_engine.hpp"
#include "history/oee_store/tick_inputs.hpp"

namespace quarn_history::oee_store {

namespace {

using quarn_core::Error;
using quarn_core::Status;
using quarn_core::oee::EquipmentOeeConfig;
using quarn_core::oee::ShiftDef;
using quarn_core::sqlite::Transaction;
using quarn_core::tag_table::LiveValues;

using quarn_core::screen::DeviceStatus;
using quarn_core::screen::status_word;

constexpr std::string_view kRun = status_word(DeviceStatus::run);
constexpr std::string_view kStop = status_word(DeviceStatus::stop);
constexpr std::string_view kAlarm = "alarm";

// While the status stays the same, a segment's row is written at most this often.
constexpr std::int64_t kRefreshMs = 10'000;
constexpr std::int64_t kDayMs = 86'400'000;

// Serves the periodic refresh, the closing of a segment and the shutdown flush alike: the row
// exists from the moment a segment opens, and only its end and duration move.
constexpr std::string_view kWriteEnd =
    "UPDATE equipment_state_segments SET end_ms = ?1, duration_sec = ?2 WHERE id = ?3";
// The first count of an equipment in a shift makes the row and later ones add to it, so the bound
// values must be increments, never totals.
constexpr std::string_view kAddCounts =
    "INSERT INTO equipment_shift_counters (shift_date, shift_id, equipment_id, actual_output, "
    "reject_output, alarm_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT (shift_date, shift_id, equipment_id) DO UPDATE SET "
    "actual_output = actual_output + excluded.actual_output, "
    "reject_output = reject_output + excluded.reject_output, "
    "alarm_count = alarm_count + excluded.alarm_count";

// Device status words are recorded as themselves, but a fault is an alarm and
// every word that is no status a stop.
std::string_view device_word_status(std::string_view word) {
  const auto status = quarn_core::screen::device_status_of(word);
  if (!status) return kStop;
  if (*status == DeviceStatus::fault) return kAlarm;
  return status_word(*status);
}

// The first match wins: alarm signal, active alarm naming the device, stop signal, run signal,
// then the device's status word. A unit with both stop and run active is therefore stopped, and
// one with no information at all counts as stopped too.
template <class Signals>
std::string_view status_of(const std::string& key, const DeviceStatuses& device_statuses,
                           const AlarmDevices& alarm_devices, const Signals& signals) {
  const auto signal = [&](Signal s) { return signals[static_cast<std::size_t>(s)]; };
  if (signal_active(signal(Signal::alarm))) return kAlarm;
  if (alarm_devices.contains(key)) return kAlarm;
  if (signal_active(signal(Signal::stop))) return kStop;
  if (signal_active(signal(Signal::run))) return kRun;
  if (const auto it = device_statuses.find(key); it != device_statuses.end())
    return device_word_status(it->second);
  return kStop;
}

// Makes `segment` the fresh segment of row `id` opened at `at_ms` in `slot`.
void open_at(OpenSegment& segment, std::string_view status, std::int64_t id,
             std::int64_t at_ms, const ShiftSlot& slot) {
  segment.status = status;
  segment.shift_date = slot.shift_date;
  segment.shift_id = slot.shift_id;
  segment.id = id;
  segment.start_ms = segment.last_seen_ms = segment.last_written_ms = at_ms;
  segment.shift_end_ms = slot.ends_at_ms;
}

}  // namespace

Status StoredOeeEngine::record_tick(const quarn_core::oee::OeeProjectConfig& config,
                                    const DeviceStatuses& device_statuses,
                                    const AlarmDevices& alarm_devices, const LiveValues& values,
                                    std::int64_t now_ms) {
  // Row i of signals_ belongs to equipment i of the configuration; record_signals relies on that
  // order. Disabled equipment gets a row as well, to keep the positions aligned.
  signals_.resize(config.equipments.size());
  for (std::size_t i = 0; i < config.equipments.size(); ++i)
    for (std::size_t s = 0; s < kSignals; ++s)
      signals_[i][s] = tag_value(signal_tag(config.equipments[i], static_cast<Signal>(s)), values);
  return record_signals(config, device_statuses, alarm_devices, now_ms);
}

Status StoredOeeEngine::record_tick_bound(const BoundEquipment& equipment,
                                          const DeviceStatuses& device_statuses,
                                          const AlarmDevices& alarm_devices,
                                          quarn_core::tag_table::LiveCells cells,
                                          std::int64_t now_ms) {
  signals_.resize(equipment.equipments.size());
  for (std::size_t i = 0; i < equipment.equipments.size(); ++i)
    for (std::size_t s = 0; s < kSignals; ++s) {
      const auto& cell = equipment.equipments[i][s];
      // Points into `cells` without copying, so the pointers are good only while the caller's
      // cells live. Each tick overwrites all of them before use.
      signals_[i][s] = cell && cells[*cell] ? &*cells[*cell] : nullptr;
    }
  return record_signals(*equipment.config, device_statuses, alarm_devices, now_ms);
}

// Runs the whole tick as one unit: database rows and in-memory state either both move on or both
// go back. Equipment is handled in configuration order, and the first failure ends the tick for
// all of them.
Status StoredOeeEngine::record_signals(const quarn_core::oee::OeeProjectConfig& config,
                                       const DeviceStatuses& device_statuses,
                                       const AlarmDevices& alarm_devices, std::int64_t now_ms) {
  if (config.equipments.empty()) return {};
  undo_.used = 0;
  // run_retention moves last_purge_ms_ before the commit, so a failed tick has to put it back or
  // the rolled-back purge would count as done.
  undo_.last_purge_ms = last_purge_ms_;
  // Slots are kept for one tick only, because the next one may bring different shifts.
  boundary_slots_.clear();
  // The same clamp as in run_retention, so a jump is measured against the window that the purge
  // really keeps.
  jump_limit_ms_ = static_cast<std::int64_t>(std::clamp(config.retention_days,
                                                        quarn_core::oee::kMinRetentionDays,
                                                        quarn_core::oee::kMaxRetentionDays)) *
                   kDayMs;
  jumped_ = false;

  auto tx = Transaction::begin(db_);
  if (!tx) return std::unexpected(std::move(tx.error()).context("开启 OEE 事务失败"));

  // The slot depends on the time alone, so one resolution serves every equipment.
  std::optional<ShiftSlot> slot;
  for (std::size_t i = 0; i < config.equipments.size(); ++i) {
    const EquipmentOeeConfig& entry = config.equipments[i];
    if (!entry.enabled) continue;
    if (!slot) slot = resolve_shift(now_ms, config.shifts, clock_);
    // key_ is a reused buffer that record_equipment and the error path below read; it must hold
    // the current equipment's key until both are done.
    key_.assign(entry.screen_id).append("/").append(entry.unit_id);
    const Signals& signals = signals_[i];
    const std::string_view status = status_of(key_, device_statuses, alarm_devices, signals);
    if (auto done = record_equipment(entry, status, *slot, config.shifts, signals, now_ms); !done) {
      (void)tx->rollback();
      undo_tick();
      // After a failed segment step the equipment also forgets its open segment, so the next tick
      // inserts a fresh row instead of failing on the same one again. This must follow undo_tick,
      // which would otherwise bring the segment back. A counter failure keeps the segment.
      if (done.error().where == Failed::segment) open_segments_.erase(key_);
      return std::unexpected(std::move(done.error().error));
    }
  }

  // The flag gathers the jumps of all equipment into one warning per tick.
  if (jumped_)
    warn(fmt::format("时钟向前跳过了设备统计的保留期（{} 天），各设备从当前班次重新开始记录",
                     jump_limit_ms_ / kDayMs));
  // Inside the transaction, so the deletions are rolled back too if the commit fails.
  run_retention(config.retention_days, now_ms);

  if (auto committed = tx->commit(); !committed) {
    (void)tx->rollback();
    undo_tick();
    return std::unexpected(std::move(committed.error()).context("提交 OEE 事务失败"));
  }
  return {};
}

// Brings one equipment's segment up to `now_ms`, then adds its counts. The segment is opened if
// there is none, restarted after a long jump, or else carried over shift ends and continued or
// replaced by status. Errors say which half failed, since the caller treats them differently.
std::expected<void, StoredOeeEngine::StepError> StoredOeeEngine::record_equipment(
    const EquipmentOeeConfig& entry, std::string_view status, const ShiftSlot& slot,
    const std::vector<ShiftDef>& shifts, const Signals& signals, std::int64_t now_ms) {
  const auto segment_failed = [](Error e) {
    return std::unexpected(StepError{Failed::segment, std::move(e)});
  };
  // Must come before the first change to either map, or the undo would restore a half-changed
  // state.
  if (keep_undo_) note_before_change(key_);

  bool alarm_started = false;
  auto it = open_segments_.find(key_);
  if (it == open_segments_.end()) {
    // The row is inserted before the map entry is made, so a failed insert leaves no segment
    // without a row id.
    auto id = insert_segment(db_, entry, key_, status, now_ms, now_ms, slot);
    if (!id) return segment_failed(std::move(id.error()));
    it = open_segments_.try_emplace(key_).first;
    it->second.equipment_id = key_;
    open_at(it->second, status, *id, now_ms, slot);
    alarm_started = status == kAlarm;
  } else if (OpenSegment& segment = it->second;
             now_ms >= segment.last_seen_ms && segment.shift_end_ms > segment.start_ms &&
             quarn_core::saturating_sub(now_ms, segment.shift_end_ms) > jump_limit_ms_) {
    // A jump past the retention window would fill shifts that are purged at
    // once: the segment ends where it was last seen and a new one starts now.
    jumped_ = true;
    // The time between the last sighting and now is left out of the statistics. With 30 days kept,
    // a clock that leaps 40 days past the shift end closes the row here instead of filling 40 days
    // of shifts.
    if (auto written = write_end(segment, segment.last_seen_ms); !written)
      return segment_failed(std::move(written.error()));
    auto id = insert_segment(db_, entry, key_, status, now_ms, now_ms, slot);
    if (!id) return segment_failed(std::move(id.error()));
    open_at(segment, status, *id, now_ms, slot);
    // An alarm that was already on before the jump counts again here, as the segment is a new
    // start.
    alarm_started = status == kAlarm;
  } else if (OpenSegment& segment = it->second; now_ms >= segment.last_seen_ms) {
    // Each passed shift boundary closes the segment there and goes on with
    // the same status in the next shift.
    while (now_ms >= segment.shift_end_ms && segment.shift_end_ms > segment.start_ms) {
      // A segment opened at 07:00 in a shift ending at 08:00 and next seen at 08:05 is closed at
      // 08:00 and reopened from 08:00. After a longer gap the loop makes one row for each shift
      // passed. The test that the shift ends after the segment's start keeps a slot that does not
      // advance from looping forever.
      const std::int64_t boundary = segment.shift_end_ms;
      if (auto written = write_end(segment, boundary); !written)
        return segment_failed(std::move(written.error()));
      // Looked up at the boundary, not at now: after a gap the next shift may be one that is
      // already over.
      const ShiftSlot& next = boundary_slot(boundary, shifts);
      auto id = insert_segment(db_, entry, key_, segment.status, boundary, boundary, next);
      if (!id) return segment_failed(std::move(id.error()));
      // open_at sets the last sighting to the boundary, but the equipment was not seen then, so
      // the real time is put back.
      const std::int64_t last_seen = segment.last_seen_ms;
      open_at(segment, segment.status, *id, boundary, next);
      segment.last_seen_ms = last_seen;
    }
    if (segment.status == status) {
      // After a write at 0 ms, a tick at 9,000 ms only moves last_seen_ms, and one at 10,000 ms
      // writes the row.
      if (quarn_core::saturating_sub(now_ms, segment.last_written_ms) >= kRefreshMs) {
        if (auto written = write_end(segment, now_ms); !written)
          return segment_failed(std::move(written.error()));
        segment.last_written_ms = now_ms;
      }
      segment.last_seen_ms = now_ms;
    } else {
      // The old row ends and the new one starts at the same instant, so the two leave no gap and
      // do not overlap.
      if (auto written = write_end(segment, now_ms); !written)
        return segment_failed(std::move(written.error()));
      auto id = insert_segment(db_, entry, key_, status, now_ms, now_ms, slot);
      if (!id) return segment_failed(std::move(id.error()));
      open_at(segment, status, *id, now_ms, slot);
      // Only the change into alarm counts. An alarm that lasts over a shift boundary adds nothing
      // to the next shift.
      alarm_started = status == kAlarm;
    }
  }
  // A clock that went back leaves the segment alone; the counters still count.

  CounterReadings& readings = counter_readings_.try_emplace(key_).first->second;
  // Both deltas are taken on every tick, even if nothing gets written, against the readings kept
  // for this key.
  const double output =
      counter_delta(signals[static_cast<std::size_t>(Signal::output)], readings.last_output);
  const double reject =
      counter_delta(signals[static_cast<std::size_t>(Signal::reject)], readings.last_reject);
  // An idle tick writes no counter row. What is counted goes to the shift of the tick itself, even
  // if the segment has just crossed a boundary.
  if (output > 0 || reject > 0 || alarm_started) {
    auto added = db_.execute(kAddCounts, slot.shift_date, slot.shift_id, key_, output, reject,
                             alarm_started ? 1 : 0);
    if (!added) return std::unexpected(StepError{Failed::counters, std::move(added.error())});
  }
  return {};
}

// Changes the row alone. Callers set last_written_ms themselves, and the flush must wait with that
// until its commit.
Status StoredOeeEngine::write_end(const OpenSegment& segment, std::int64_t end_ms) {
  auto done =
      db_.execute(kWriteEnd, end_ms, segment_duration_sec(segment.start_ms, end_ms), segment.id);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Entries past `used` are left over from earlier ticks and get overwritten, which reuses their
// storage. The had_ flags matter because such an entry may still hold an old segment or old
// readings.
void StoredOeeEngine::note_before_change(const std::string& key) {
  if (undo_.used == undo_.entries.size()) undo_.entries.emplace_back();
  UndoEntry& entry = undo_.entries[undo_.used++];
  entry.key = key;
  const auto segment = open_segments_.find(key);
  entry.had_segment = segment != open_segments_.end();
  if (entry.had_segment) entry.segment = segment->second;
  const auto readings = counter_readings_.find(key);
  entry.had_readings = readings != counter_readings_.end();
  if (entry.had_readings) entry.readings = readings->second;
}

void StoredOeeEngine::undo_tick() {
  // Backwards, so an equipment listed twice gets its state from before the tick.
  for (std::size_t i = undo_.used; i-- > 0;) {
    const UndoEntry& entry = undo_.entries[i];
    // An equipment first seen in this tick has no earlier state, so its entry is removed and the
    // next tick opens it anew.
    if (entry.had_segment)
      open_segments_.insert_or_assign(entry.key, entry.segment);
    else
      open_segments_.erase(entry.key);
    if (entry.had_readings)
      counter_readings_.insert_or_assign(entry.key, entry.readings);
    else
      counter_readings_.erase(entry.key);
  }
  undo_.used = 0;
  last_purge_ms_ = undo_.last_purge_ms;
}

// Equipment crossing the same boundary in a tick shares one resolution. The list is searched
// linearly, as it holds one entry for each distinct boundary of the tick.
const ShiftSlot& StoredOeeEngine::boundary_slot(std::int64_t at_ms,
                                                const std::vector<ShiftDef>& shifts) {
  for (const auto& [at, slot] : boundary_slots_)
    if (at == at_ms) return slot;
  return boundary_slots_.emplace_back(at_ms, resolve_shift(at_ms, shifts, clock_)).second;
}

// Writes all pending ends or none. The segments stay open in memory, so a failed flush can be
// repeated.
Status StoredOeeEngine::flush_open_segments() {
  auto tx = Transaction::begin(db_);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The pointers stay valid because the map is not changed before they are used.
  std::vector<OpenSegment*> written;
  for (auto& [key, segment] : open_segments_) {
    // A row written at 20,000 ms and last seen at 26,000 ms is extended to 26,000; one already
    // written up to its last sighting is skipped.
    if (segment.last_written_ms >= segment.last_seen_ms) continue;
    if (auto done = write_end(segment, segment.last_seen_ms); !done) {
      (void)tx->rollback();
      return done;
    }
    written.push_back(&segment);
  }
  if (auto committed = tx->commit(); !committed) {
    (void)tx->rollback();
    return committed;
  }
  // Marked only now: a flush that rolled back wrote nothing.
  for (OpenSegment* segment : written) segment->last_written_ms = segment->last_seen_ms;
  return {};
}

}  // namespace quarn_history::oee_store
