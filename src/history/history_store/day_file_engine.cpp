/*
 * Turns the live values of a tick into rows of per-day SQLite files and deletes the files that are
 * past retention. record_tick and record_tick_bound make the same decision, by name and by slot
 * number, against last_recorded_, and hand their rows to write_rows. That joins them with the rows
 * kept from earlier failures and writes one transaction per day through write_day and writer. The
 * memory is updated before the write, so rows of a failed day are kept for a retry, and tags of
 * dropped rows are forgotten. slot_memory_ points into last_recorded_, so code that erases entries
 * there must also zero slots_serial_.
 */
#include "history/history_store/day_file_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/ordered_cursor.hpp"
#include "core/record/words.hpp"
#include "core/saturating.hpp"
#include "core/text/path_text.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "history/history_store/day_files.hpp"

namespace quarn_history::history_store {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::Result;
using quarn_core::history::HistoryGroup;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;

namespace {

constexpr std::int64_t kPurgeEveryMs = 3'600'000;
constexpr std::string_view kInsert =
    "INSERT INTO samples (tag, ts_ms, value, quality) VALUES (?1, ?2, ?3, ?4)";

using quarn_core::text::path_text;

// NULL unless the sample is good with a finite number.
std::optional<double> stored_value(const PendingSample& row) {
  // A sample without a usable number still gets its row, with NULL beside its quality word: an
  // uncertain 21.5 is stored as NULL, a good 21.5 as 21.5. The finite test also keeps infinities
  // out, which a REAL column would take.
  if (row.quality != PointQuality::good || !row.value || !std::isfinite(*row.value))
    return std::nullopt;
  return row.value;
}

}  // namespace

// clock_ is read from the member options_, since the parameter has been moved from by then. This
// needs options_ declared before clock_ in the class, as members are initialised in declaration
// order.
DayFileHistoryEngine::DayFileHistoryEngine(fs::path dir, EngineOptions options)
    : dir_(std::move(dir)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &quarn_core::system_clock()) {}

Result<std::unique_ptr<DayFileHistoryEngine>> DayFileHistoryEngine::open(const fs::path& dir,
                                                                         EngineOptions options) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Catches a path that exists but is no folder. The second !ec keeps the error of a failed type
  // query from being replaced by not_a_directory.
  if (!ec && !fs::is_directory(dir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    return std::unexpected(
        Error(ec.message()).context(fmt::format("创建历史库目录失败：{}", path_text(dir))));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DayFileHistoryEngine>(new DayFileHistoryEngine(dir, std::move(options)));
}

std::vector<std::string> DayFileHistoryEngine::cached_days() const {
  std::vector<std::string> out;
  for (const auto& [day, db] : connections_) out.push_back(day);
  return out;
}

std::optional<LastRecorded> DayFileHistoryEngine::last_recorded(std::string_view group_id,
                                                                std::string_view tag) const {
  const auto g = last_recorded_.find(group_id);
  if (g == last_recorded_.end()) return std::nullopt;
  const auto t = g->second.find(tag);
  if (t == g->second.end()) return std::nullopt;
  return t->second;
}

Result<std::uint64_t> DayFileHistoryEngine::record_tick(std::span<const HistoryGroup> groups,
                                                        const LiveValues& values,
                                                        std::int64_t now_ms) {
  // Decide per group and tag; a tag gets one row per tick, from the first
  // group that records it, while every deciding group remembers it. By name
  // throughout: the reference the bound ticks must decide as.
  std::vector<PendingSample> rows;
  // Holds views into the groups' own tag strings, which stay in place for the whole call.
  std::unordered_set<std::string_view> pending;
  auto cursor = values.begin();
  for (const HistoryGroup& group : groups) {
    if (!group.enabled) continue;
    // Looked up afresh for each group, because adding a group to last_recorded_ may rehash it and
    // invalidate older iterators. Groups with equal ids share one memory.
    auto memory = last_recorded_.find(group.id);
    for (const std::string& entry : group.tags) {
      const std::string_view tag = quarn_core::text::trim(entry);
      if (tag.empty()) continue;
      const auto live = quarn_core::lower_bound_near(values, cursor, tag);
      // The search may land on a neighbour when the tag is absent, so the name has to be compared
      // as well.
      if (live == values.end() || live->first != tag) continue;
      LastRecorded* last = nullptr;
      if (memory != last_recorded_.end()) {
        const auto found = memory->second.find(tag);
        if (found != memory->second.end()) last = &found->second;
      }
      // A tag that has never had a value leaves no row. Once it has been recorded, a fall back to
      // not_inited goes on to should_record like any other change.
      if (live->second.quality == PointQuality::not_inited && last == nullptr) continue;
      const Sample candidate = sample_of(live->second);
      if (!should_record(group, last, candidate, now_ms)) continue;
      const LastRecorded now{candidate.value, now_ms, candidate.quality};
      if (last != nullptr) {
        *last = now;
      } else {
        // The group's map is made with its first recorded tag, so a group that records nothing
        // adds no entry.
        if (memory == last_recorded_.end()) memory = last_recorded_.try_emplace(group.id).first;
        memory->second.insert_or_assign(std::string(tag), now);
      }
      if (pending.insert(tag).second)
        rows.push_back(PendingSample{candidate.value, std::string(tag), now_ms, candidate.quality});
    }
  }

  slots_serial_ = 0;  // the memory may have grown under a kept binding's empty slots
  return write_rows(groups, std::move(rows), now_ms);
}

// Rebuilds the slot pointers from the memory by name, so what was last recorded survives a new
// binding. The pointers can be kept across ticks because an unordered_map never moves its elements
// when it rehashes; only erasing an element ends its address.
void DayFileHistoryEngine::remember_slots(const BoundGroups& bound) {
  slots_serial_ = bound.serial;
  slot_memory_.assign(bound.memory_slots, nullptr);
  // Zero matches no tick, since ticks_ is incremented before its first use.
  tag_row_tick_.assign(bound.tag_slots, 0);
  for (std::size_t g = 0; g < bound.groups.size(); ++g) {
    const auto memory = last_recorded_.find(bound.groups[g].id);
    if (memory == last_recorded_.end()) continue;
    for (const BoundEntry& e : bound.entries_of(g))
      if (const auto found = memory->second.find(e.tag); found != memory->second.end())
        slot_memory_[e.memory_slot] = &found->second;
  }
}

// Has to decide exactly as record_tick does, so a change to the rules in one belongs in the other
// too.
Result<std::uint64_t> DayFileHistoryEngine::record_tick_bound(const BoundGroups& bound,
                                                              quarn_core::tag_table::LiveCells cells,
                                                              std::int64_t now_ms) {
  // A slots_serial_ of 0, set wherever the pointers may be stale, makes the next binding with a
  // nonzero serial rebuild them here.
  if (bound.serial != slots_serial_) remember_slots(bound);
  const auto value_of = [cells](const BoundEntry& e) -> const LiveValue* {
    // A tag without a number and a cell without a value are both skipped, like an absent tag in
    // record_tick. The number is used as it stands, so the cells must follow the numbering the
    // groups were bound with.
    if (!e.cell || !cells[*e.cell]) return nullptr;
    return &*cells[*e.cell];
  };

  // Decide per group and tag; a tag gets one row per tick, from the first
  // group that records it, while every deciding group remembers it.
  const std::uint64_t tick = ++ticks_;
  std::vector<PendingSample> rows;
  for (std::size_t g = 0; g < bound.groups.size(); ++g) {
    const HistoryGroup& group = bound.groups[g];
    if (!group.enabled) continue;
    TextMap<LastRecorded>* memory = nullptr;
    for (const BoundEntry& e : bound.entries_of(g)) {
      const LiveValue* live = value_of(e);
      if (live == nullptr) continue;
      // A reference to the slot itself: assigning to last further down fills the slot for later
      // ticks and for a later group with the same id.
      LastRecorded*& last = slot_memory_[e.memory_slot];
      if (live->quality == PointQuality::not_inited && last == nullptr) continue;
      const Sample candidate = sample_of(*live);
      if (!should_record(group, last, candidate, now_ms)) continue;
      const LastRecorded now{candidate.value, now_ms, candidate.quality};
      if (last != nullptr) {
        *last = now;
      } else {
        if (memory == nullptr) memory = &last_recorded_.try_emplace(group.id).first->second;
        last = &memory->insert_or_assign(std::string(e.tag), now).first->second;
      }
      // The stamp does the work of the pending set in record_tick without clearing anything
      // between ticks. In tick 7 the first group to record a tag finds an older stamp, sets 7 and
      // adds the row; the next group finds 7 and adds none.
      if (tag_row_tick_[e.tag_slot] != tick) {
        tag_row_tick_[e.tag_slot] = tick;
        rows.push_back(PendingSample{candidate.value, std::string(e.tag), now_ms, candidate.quality});
      }
    }
  }

  return write_rows(bound.groups, std::move(rows), now_ms);
}

Result<std::uint64_t> DayFileHistoryEngine::write_rows(std::span<const HistoryGroup> groups,
                                                       std::vector<PendingSample> rows,
                                                       std::int64_t now_ms) {
  // Every day with rows, kept ones first, in its own transaction, so one
  // broken day file holds back only its own rows.
  std::optional<Error> first_error;
  std::uint64_t total = 0;
  // A tick that decided no rows still retries the kept ones.
  if (!rows.empty() || !kept_.empty()) {
    // Only new rows need today's date. Kept rows carry their own day, so one decided before
    // midnight still goes into that day's file.
    const std::string today =
        rows.empty() ? std::string() : quarn_core::date_text(quarn_core::local_date_of_ms(now_ms, *clock_));
    std::set<std::string> days;
    for (const KeptRow& k : kept_) days.insert(k.day);
    if (!rows.empty()) days.insert(today);
    std::set<std::string> failed;
    std::vector<const PendingSample*> batch;
    for (const std::string& day : days) {
      // The batch points into kept_ and rows, so neither may change until the loop over the days
      // is done.
      batch.clear();
      for (const KeptRow& k : kept_)
        if (k.day == day) batch.push_back(&k.sample);
      if (day == today)
        for (const PendingSample& r : rows) batch.push_back(&r);
      auto written = write_day(day, batch);
      if (written) {
        total += *written;
        continue;
      }
      failed.insert(day);
      if (!first_error) first_error = std::move(written.error());
    }
    // Rows of the days that went through are let go. With kept rows for days A and B and only B
    // failing, A's leave and B's stay in their order.
    std::erase_if(kept_, [&](const KeptRow& k) { return !failed.contains(k.day); });
    // New rows go behind the older ones, which keeps kept_ oldest first as keep_within_limit
    // needs.
    if (failed.contains(today))
      for (PendingSample& r : rows) kept_.push_back(KeptRow{today, std::move(r)});
    keep_within_limit();
  }
  // The other days' rows are committed even when an error is returned. The purge below then waits
  // for a tick that writes without one.
  if (first_error) return std::unexpected(std::move(*first_error));

  // last_purge_ms_ starts at 0, so the first tick with a present-day time purges at once. The
  // subtraction saturates, so extreme times cannot overflow it.
  if (quarn_core::saturating_sub(now_ms, last_purge_ms_) >= kPurgeEveryMs) {
    (void)purge_expired(retention_in_force(groups), now_ms);
    // Set whether or not the purge succeeded, so a failing one is tried again after an hour rather
    // than on every tick.
    last_purge_ms_ = now_ms;
  }
  // Counts the rows committed by this call, including those kept from earlier ticks.
  return total;
}

// The map is ordered by day text, so its first entry, the earliest day, is closed to make room
// before a third file is opened. The returned pointer holds until that entry is erased, as
// std::map does not move its nodes.
Result<DayFileHistoryEngine::DayWriter*> DayFileHistoryEngine::writer(const std::string& day) {
  if (auto found = connections_.find(day); found != connections_.end()) return &found->second;
  while (connections_.size() >= 2) connections_.erase(connections_.begin());
  auto db = open_day_file(day_file_path(dir_, day), false);
  if (!db) return std::unexpected(std::move(db.error()));
  return &connections_.emplace(day, DayWriter{std::move(*db)}).first->second;
}

// The batch has to commit as a whole: write_rows keeps every row of a failed day, and any that had
// already reached the file would be inserted a second time.
Result<std::uint64_t> DayFileHistoryEngine::write_day(const std::string& day,
                                                      std::span<const PendingSample* const> rows) {
  namespace sql = quarn_core::sqlite;
  auto day_writer = writer(day);
  if (!day_writer) return std::unexpected(std::move(day_writer.error()));
  sql::Connection* db = &(*day_writer)->db;
  if (std::size_t& sized = (*day_writer)->sized_rows; resize_writer(sized, rows.size())) {
    // Outside a transaction: the checkpoint threshold takes effect at the commit.
    if (auto applied = apply_writer_sizing(*db, writer_sizing(rows.size())); !applied)
      return std::unexpected(std::move(applied.error()).context("设置历史库写入缓存失败"));
    // Noted only after the settings were applied, so a failed sizing is tried again at the next
    // write.
    sized = rows.size();
  }
  auto tx = sql::Transaction::begin(*db);
  if (!tx) return std::unexpected(std::move(tx.error()).context("开启历史库写入事务失败"));
  {
    // Back in the cache, reset, before the transaction ends either way.
    auto insert = db->prepare_cached(kInsert);
    if (!insert) return std::unexpected(std::move(insert.error()).context("准备历史库插入语句失败"));
    for (const PendingSample* row : rows) {
      auto bound = insert->bind_all(row->tag, row->ts_ms, stored_value(*row),
                                    quarn_core::record::word_of(row->quality));
      if (!bound) return std::unexpected(std::move(bound.error()));
      if (auto ran = insert->run(); !ran) return std::unexpected(std::move(ran.error()));
      // SQLite refuses new bindings on a statement that has run and was not reset.
      insert->reset();
    }
  }
  if (auto done = tx->commit(); !done)
    return std::unexpected(std::move(done.error()).context("提交历史库写入事务失败"));
  return rows.size();
}

void DayFileHistoryEngine::keep_within_limit() {
  if (kept_.size() <= options_.max_kept_rows) return;
  // With a limit of 200000 and 200150 rows kept, drop is 150, and the first 150 rows are the
  // oldest.
  const std::size_t drop = kept_.size() - options_.max_kept_rows;
  // Their tags start afresh, so the next tick records them again.
  std::unordered_set<std::string_view> tags;
  for (std::size_t i = 0; i < drop; ++i) tags.insert(kept_[i].sample.tag);
  // A kept row does not say which groups decided it, so the tag is forgotten in all of them.
  for (auto& [group, memory] : last_recorded_)
    std::erase_if(memory, [&](const auto& entry) { return tags.contains(entry.first); });
  slots_serial_ = 0;
  // Comes last because tags holds views into the rows erased here.
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
  if (options_.warn)
    options_.warn(kLogTarget, fmt::format("历史归档写入持续失败，已丢弃 {} 条未写入样本", drop));
}

Result<std::uint64_t> DayFileHistoryEngine::purge_expired(std::uint32_t keep_days,
                                                          std::int64_t now_ms) {
  using namespace std::chrono;
  const auto today = quarn_core::local_date_of_ms(now_ms, *clock_);
  // Day arithmetic needs sys_days; it carries across months and years. Keeping 7 days on the 10th
  // gives a cutoff on the 3rd: the 2nd goes, the 3rd stays.
  const year_month_day cutoff{sys_days(today) - days(clamp_keep_days(keep_days))};
  auto files = list_day_files(dir_);
  if (!files) return std::unexpected(std::move(files.error()));
  std::uint64_t count = 0;
  for (const DayFile& file : *files) {
    if (!(file.date < cutoff)) continue;
    connections_.erase(file.day);
    // A file name may spell its month or day with one digit while the writers use date_text, so
    // both spellings are closed before the file is removed.
    connections_.erase(quarn_core::date_text(file.date));
    std::error_code ignored;
    fs::remove(file.path, ignored);
    fs::remove(fs::path(file.path.native() + "-wal"), ignored);
    fs::remove(fs::path(file.path.native() + "-shm"), ignored);
    // Counts the files found expired. One that could not be removed is listed again by the next
    // purge.
    ++count;
  }
  return count;
}

Result<std::unique_ptr<HistoryEngine>> open(const fs::path& dir, EngineOptions options) {
  auto engine = DayFileHistoryEngine::open(dir, std::move(options));
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::unique_ptr<HistoryEngine>(std::move(*engine));
}

}  // namespace quarn_history::history_store
