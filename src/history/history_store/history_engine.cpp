/*
 * Supplies what an engine gets without a store of its own: the bound tick translated into a named
 * one, the answers of the engine that keeps nothing, and the CSV text of query results. The bound
 * tick gathers live values by tag name and hands them to the virtual record_tick, so a derived
 * engine needs only that one to record. The null answers are successes with zero or empty figures,
 * so callers need no special case. The export is static and works from the series alone.
 */
#include "history/history_store/history_engine.hpp"

#include "core/json/number_format.hpp"
#include "core/record/words.hpp"
#include "core/text/csv.hpp"
#include "core/text/white_space.hpp"

namespace quarn_history::history_store {

quarn_core::Result<std::uint64_t> NullHistoryEngine::record_tick(
    std::span<const quarn_core::history::HistoryGroup> /*groups*/,
    const quarn_core::tag_table::LiveValues& /*values*/, std::int64_t /*now_ms*/) {
  return 0;
}

quarn_core::Result<std::uint64_t> HistoryEngine::record_tick_bound(
    const BoundGroups& groups, quarn_core::tag_table::LiveCells cells, std::int64_t now_ms) {
  quarn_core::tag_table::LiveValues values;
  // Cell numbers index straight into `cells`, so the groups must be bound to the same numbering.
  // An entry without a number, or whose cell is empty, leaves its tag out of the map.
  for (const BoundEntry& e : groups.entries)
    if (e.cell && cells[*e.cell]) values.insert_or_assign(std::string(e.tag), *cells[*e.cell]);
  return record_tick(groups.groups, values, now_ms);
}

// Overridden so that no map of values is built only to be dropped.
quarn_core::Result<std::uint64_t> NullHistoryEngine::record_tick_bound(
    const BoundGroups& /*groups*/, quarn_core::tag_table::LiveCells /*cells*/,
    std::int64_t /*now_ms*/) {
  return 0;
}

quarn_core::Result<std::uint64_t> NullHistoryEngine::purge_expired(std::uint32_t /*keep_days*/,
                                                                   std::int64_t /*now_ms*/) {
  return 0;
}

quarn_core::Result<HistorySeries> NullHistoryEngine::query_series(
    std::string_view tag, std::string_view label, std::string_view unit,
    std::int64_t /*start_ms*/, std::int64_t /*end_ms*/, std::uint64_t /*max_points*/) {
  HistorySeries out;
  out.tag = std::string(tag);
  // A blank label gives way to the tag, while any other is kept untrimmed.
  out.label = std::string(quarn_core::text::trim(label).empty() ? tag : label);
  out.unit = std::string(unit);
  return out;
}

quarn_core::Result<HistoryStorage> NullHistoryEngine::storage_stats(std::uint32_t retention_days) {
  HistoryStorage out;
  out.retention_days = retention_days;
  return out;
}

namespace {

// The columns must stay in the order in which export_csv appends its fields. The byte order mark
// lets spreadsheet programs recognise UTF-8.
constexpr std::string_view kCsvHead =
    "\xEF\xBB\xBF"
    "变量名,名称,时间,数值,单位,最小值,最大值,质量码,桶内样本数\n";

// Without a value nothing is appended, which leaves the column empty between its commas.
void append_number(std::string& out, const std::optional<double>& v) {
  if (v) quarn_core::json::append_plain_double(out, *v);
}

}  // namespace

std::string HistoryEngine::export_csv(std::span<const HistorySeries> series) {
  using quarn_core::text::append_csv_field;
  std::string out(kCsvHead);
  for (const HistorySeries& s : series) {
    // A series without points adds no line.
    for (const HistoryPoint& p : s.points) {
      append_csv_field(out, s.tag);
      out += ',';
      append_csv_field(out, s.label);
      out += ',';
      append_csv_field(out, p.time);
      out += ',';
      append_number(out, p.value);
      out += ',';
      append_csv_field(out, s.unit);
      out += ',';
      append_number(out, p.min);
      out += ',';
      append_number(out, p.max);
      out += ',';
      out += quarn_core::record::word_of(p.quality);
      out += ',';
      quarn_core::json::append_integer(out, p.samples);
      out += '\n';
    }
  }
  return out;
}

}  // namespace quarn_history::history_store
