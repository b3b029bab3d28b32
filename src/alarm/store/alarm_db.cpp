/*
 * Keeps active alarms, alarm history and shelves in one SQLite database, translating between rows
 * and the engine's structs. Opening creates the folder if needed, sets the lock wait and brings
 * the schema up to date before an AlarmDb exists, so later calls can assume the tables are there.
 * Reads go through RowReader, which walks columns by position, so a SELECT's column list and its
 * row function must change together. Failures come back as Result or Status values. The connection
 * is shared by all methods and has no mutex, so callers must serialise their calls.
 */
#include "alarm/store/alarm_db.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "core/alarm/words.hpp"
#include "core/record/read.hpp"
#include "core/record/words.hpp"
#include "core/record/write.hpp"

namespace quarn_alarm::engine {

// Has no failure result: "high" and any word not listed here both give high, so a row with an
// unfamiliar condition still loads, as a high alarm. A new condition needs its own line here, or
// it would turn into high after a restart.
AlarmCondition parse_condition_word(std::string_view word) {
  if (word == "low") return AlarmCondition::low;
  if (word == "equal") return AlarmCondition::equal;
  if (word == "not_equal") return AlarmCondition::not_equal;
  return AlarmCondition::high;
}

}  // namespace quarn_alarm::engine

namespace quarn_alarm::store {

namespace fs = std::filesystem;
namespace sql = quarn_core::sqlite;
using quarn_core::Error;
using quarn_core::Result;
using quarn_core::Status;
using quarn_core::record::word_of;

namespace {

// Milliseconds: a statement that finds the database locked by another connection keeps retrying
// for up to 5 seconds before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// Runs at every open, so each statement must be harmless on a database that already has its
// tables. The journal mode cannot change inside a transaction, so the batch has to run outside
// one. alarm_active is keyed by rule, allowing one active alarm per rule, while alarm_history is
// keyed by alarm id, so one rule can have many past alarms. The index serves the time filter, and
// the newest-first order, of history queries.
constexpr std::string_view kSchemaSql =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "CREATE TABLE IF NOT EXISTS alarm_active ("
    "rule_id TEXT PRIMARY KEY, id TEXT NOT NULL, rule_name TEXT NOT NULL, tag TEXT NOT NULL, "
    "device_unit_id TEXT, device_name TEXT NOT NULL, group_name TEXT NOT NULL, "
    "severity TEXT NOT NULL, condition TEXT NOT NULL, message TEXT NOT NULL, "
    "trigger_value REAL NOT NULL, current_value REAL NOT NULL, limit_value REAL NOT NULL, "
    "unit TEXT NOT NULL, triggered_at TEXT NOT NULL, triggered_at_ms INTEGER NOT NULL, "
    "acknowledged INTEGER NOT NULL DEFAULT 0, ack_by TEXT NOT NULL DEFAULT '', "
    "ack_at TEXT NOT NULL DEFAULT '', ack_note TEXT NOT NULL DEFAULT '', "
    "snapshot_json TEXT NOT NULL DEFAULT '[]', notify_due INTEGER NOT NULL DEFAULT 0, "
    "notified_at TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS alarm_history ("
    "id TEXT PRIMARY KEY, rule_id TEXT NOT NULL, rule_name TEXT NOT NULL, tag TEXT NOT NULL, "
    "device_name TEXT NOT NULL, group_name TEXT NOT NULL, severity TEXT NOT NULL, "
    "condition TEXT NOT NULL, message TEXT NOT NULL, trigger_value REAL NOT NULL, "
    "recover_value REAL, limit_value REAL NOT NULL, unit TEXT NOT NULL, "
    "triggered_at TEXT NOT NULL, recovered_at TEXT NOT NULL, recovered_at_ms INTEGER NOT NULL, "
    "duration_sec INTEGER NOT NULL, duration_min REAL NOT NULL, duration_hour REAL NOT NULL, "
    "recover_reason TEXT NOT NULL, acknowledged INTEGER NOT NULL DEFAULT 0, "
    "ack_by TEXT NOT NULL DEFAULT '', ack_at TEXT NOT NULL DEFAULT '', "
    "ack_note TEXT NOT NULL DEFAULT '', snapshot_json TEXT NOT NULL DEFAULT '[]');"
    "CREATE INDEX IF NOT EXISTS idx_alarm_history_rec ON alarm_history(recovered_at_ms DESC);"
    "CREATE TABLE IF NOT EXISTS alarm_shelve ("
    "rule_id TEXT PRIMARY KEY, rule_name TEXT NOT NULL, shelved_by TEXT NOT NULL, "
    "reason TEXT NOT NULL, shelved_at TEXT NOT NULL, expires_at TEXT NOT NULL, "
    "expires_at_ms INTEGER NOT NULL);";

// Yields one row when the column exists and none otherwise. IF NOT EXISTS leaves an existing
// table's columns untouched, so a column added later needs this kind of check and its own ALTER.
constexpr std::string_view kHasScreenColumnSql =
    "SELECT 1 FROM pragma_table_info('alarm_active') WHERE name = 'device_screen_id'";
constexpr std::string_view kAddScreenColumnSql =
    "ALTER TABLE alarm_active ADD COLUMN device_screen_id TEXT";

// The order here is the order in which active_from_row reads: id comes before rule_id, the reverse
// of the upsert's list. Newly raised alarms come first.
constexpr std::string_view kLoadActiveSql =
    "SELECT id, rule_id, rule_name, tag, device_unit_id, device_name, group_name, severity, "
    "condition, message, trigger_value, current_value, limit_value, unit, triggered_at, "
    "triggered_at_ms, acknowledged, ack_by, ack_at, ack_note, snapshot_json, notify_due, "
    "notified_at, device_screen_id FROM alarm_active ORDER BY triggered_at_ms DESC";
constexpr std::string_view kLoadShelvesSql =
    "SELECT rule_id, rule_name, shelved_by, reason, shelved_at, expires_at, expires_at_ms "
    "FROM alarm_shelve ORDER BY expires_at_ms ASC";
constexpr std::string_view kDeleteActiveSql = "DELETE FROM alarm_active WHERE rule_id = ?1";
// A plain INSERT, so an alarm id already in the history makes the statement fail instead of
// replacing the old record.
constexpr std::string_view kInsertHistorySql =
    "INSERT INTO alarm_history (id, rule_id, rule_name, tag, device_name, group_name, severity, "
    "condition, message, trigger_value, recover_value, limit_value, unit, triggered_at, "
    "recovered_at, recovered_at_ms, duration_sec, duration_min, duration_hour, recover_reason, "
    "acknowledged, ack_by, ack_at, ack_note, snapshot_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25)";
constexpr std::string_view kHistoryHasIdSql = "SELECT 1 FROM alarm_history WHERE id = ?1";

// no_mutex turns off SQLite's own locking of the connection, which leaves it to the caller to keep
// two threads from using it at once. create makes a missing database file, but not its folder.
constexpr sql::OpenFlags kOpenFlags =
    sql::OpenFlags::read_write | sql::OpenFlags::create | sql::OpenFlags::no_mutex;

// Reads every column by position into `out` through `read`, stopping at the first failure.
struct RowReader {
  explicit RowReader(const sql::Statement& r) : row(r) {}

  const sql::Statement& row;
  int col = 0;
  std::optional<Error> error;

  // `read` is a pointer to one of Statement's typed column readers, so one function handles the
  // error and position logic for all types. The first error is kept, and later calls leave `out`
  // alone, which lets a row function list its fields without checks and test `error` once at the
  // end.
  template <class T, class F>
  void take(T& out, F read) {
    if (error) {
      ++col;
      return;
    }
    auto v = (row.*read)(col++);
    if (!v) {
      error = std::move(v.error());
      return;
    }
    out = std::move(*v);
  }
  void text(std::string& out) { take(out, &sql::Statement::read_text); }
  void opt_text(std::optional<std::string>& out) { take(out, &sql::Statement::read_opt_text); }
  void real(double& out) { take(out, &sql::Statement::read_f64); }
  void opt_real(std::optional<double>& out) { take(out, &sql::Statement::read_opt_f64); }
  void integer(std::int64_t& out) { take(out, &sql::Statement::read_i64); }
  // SQLite has no boolean type, so flags are stored as integers: 0 reads as false, any other
  // number as true.
  void flag(bool& out) {
    std::int64_t n = 0;
    integer(n);
    out = n != 0;
  }
  // The word is converted without an error path, so only a failed column read, not an odd severity
  // word, can reject the row.
  void severity(engine::AlarmSeverity& out) {
    std::string word;
    text(word);
    out = quarn_core::alarm::from_str_lossy(word);
  }
  void condition(engine::AlarmCondition& out) {
    std::string word;
    text(word);
    out = engine::parse_condition_word(word);
  }
  void snapshot(std::vector<AlarmSnapshotEntry>& out) {
    std::string stored;
    text(stored);
    // After a failed read there is no text to parse, and the row is going to be rejected anyway.
    if (!error) out = snapshot_from_json(stored);
  }
};

}  // namespace

// Both time bounds are inclusive and a null bound drops its side of the filter. With start 1000,
// end 2000, a recovery at 1000 or 2000 is included; with start null, everything up to 2000 is.
// Limit 50 with offset 100 skips the 100 newest matches and returns the next 50.
const std::string_view kQueryHistorySql =
    "SELECT id, rule_id, rule_name, tag, device_name, group_name, severity, condition, message, "
    "trigger_value, recover_value, limit_value, unit, triggered_at, recovered_at, duration_sec, "
    "duration_min, duration_hour, recover_reason, acknowledged, ack_by, ack_at, ack_note, "
    "snapshot_json FROM alarm_history WHERE (?1 IS NULL OR recovered_at_ms >= ?1) AND "
    "(?2 IS NULL OR recovered_at_ms <= ?2) ORDER BY recovered_at_ms DESC LIMIT ?3 OFFSET ?4";
const std::string_view kCountHistorySql = "SELECT COUNT(*) FROM alarm_history";

// When the rule already has a row, the update keeps its id, message, trigger_value, trigger times
// and snapshot, which describe the moment the alarm was raised. An alarm raised at 80 and now at
// 95 keeps trigger_value 80 while current_value becomes 95. A new alarm of the same rule therefore
// needs the old row deleted first, as move_to_history does; otherwise it would inherit the old
// identity.
const std::string_view kUpsertActiveSql =
    "INSERT INTO alarm_active (rule_id, id, rule_name, tag, device_unit_id, device_name, "
    "group_name, severity, condition, message, trigger_value, current_value, limit_value, unit, "
    "triggered_at, triggered_at_ms, acknowledged, ack_by, ack_at, ack_note, snapshot_json, "
    "notify_due, notified_at, device_screen_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24) "
    "ON CONFLICT(rule_id) DO UPDATE SET rule_name = excluded.rule_name, tag = excluded.tag, "
    "device_screen_id = excluded.device_screen_id, device_unit_id = excluded.device_unit_id, "
    "device_name = excluded.device_name, group_name = excluded.group_name, "
    "severity = excluded.severity, condition = excluded.condition, "
    "limit_value = excluded.limit_value, unit = excluded.unit, "
    "current_value = excluded.current_value, acknowledged = excluded.acknowledged, "
    "ack_by = excluded.ack_by, ack_at = excluded.ack_at, ack_note = excluded.ack_note, "
    "notify_due = excluded.notify_due, notified_at = excluded.notified_at";

// Written over `out`, whose room serves the next alarm.
void snapshot_to_json(const std::vector<AlarmSnapshotEntry>& snapshot, std::string& out) {
  try {
    out.clear();
    // The buffer is moved into the emitter and taken back below, so its capacity is reused rather
    // than allocated anew.
    quarn_core::json::Emitter e(quarn_core::json::Style::compact, std::move(out));
    quarn_core::record::write(e, snapshot);
    out = std::move(e).take();
  } catch (...) {
    // `out` may have been moved from by now, so it is set afresh. An empty list keeps the column
    // valid JSON, and the alarm is still stored, without its snapshot.
    out = "[]";
  }
}

std::string snapshot_to_json(const std::vector<AlarmSnapshotEntry>& snapshot) {
  std::string out;
  snapshot_to_json(snapshot, out);
  return out;
}

// Text that does not parse gives an empty list, so a damaged snapshot costs only the snapshot and
// never stops its alarm from loading.
std::vector<AlarmSnapshotEntry> snapshot_from_json(std::string_view text) {
  auto read = quarn_core::record::from_text<std::vector<AlarmSnapshotEntry>>(text);
  if (!read) return {};
  return std::move(*read);
}

// The calls must follow kLoadActiveSql column by column. Swapping two text fields would raise no
// error and would silently mix up their values.
Result<ActiveAlarm> active_from_row(const sql::Statement& row) {
  ActiveAlarm a;
  RowReader r(row);
  r.text(a.id);
  r.text(a.rule_id);
  r.text(a.rule_name);
  r.text(a.tag);
  r.opt_text(a.device_unit_id);
  r.text(a.device_name);
  r.text(a.group);
  r.severity(a.severity);
  r.condition(a.condition);
  r.text(a.message);
  r.real(a.trigger_value);
  r.real(a.current_value);
  r.real(a.limit_value);
  r.text(a.unit);
  r.text(a.triggered_at);
  r.integer(a.triggered_at_ms);
  r.flag(a.acknowledged);
  r.text(a.ack_by);
  r.text(a.ack_at);
  r.text(a.ack_note);
  r.snapshot(a.snapshot);
  r.flag(a.notify_due);
  r.text(a.notified_at);
  r.opt_text(a.device_screen_id);
  if (r.error) return std::unexpected(std::move(*r.error));
  return a;
}

// Follows kQueryHistorySql column by column. recover_value may be null, for an alarm that ended
// without a reading. recovered_at_ms is used for filtering and sorting but is not part of the
// record, so it is not selected.
Result<AlarmHistoryRecord> history_from_row(const sql::Statement& row) {
  AlarmHistoryRecord h;
  RowReader r(row);
  r.text(h.id);
  r.text(h.rule_id);
  r.text(h.rule_name);
  r.text(h.tag);
  r.text(h.device_name);
  r.text(h.group);
  r.severity(h.severity);
  r.condition(h.condition);
  r.text(h.message);
  r.real(h.trigger_value);
  r.opt_real(h.recover_value);
  r.real(h.limit_value);
  r.text(h.unit);
  r.text(h.triggered_at);
  r.text(h.recovered_at);
  r.integer(h.duration_sec);
  r.real(h.duration_min);
  r.real(h.duration_hour);
  r.text(h.recover_reason);
  r.flag(h.acknowledged);
  r.text(h.ack_by);
  r.text(h.ack_at);
  r.text(h.ack_note);
  r.snapshot(h.snapshot);
  if (r.error) return std::unexpected(std::move(*r.error));
  return h;
}

// Can be run again on a finished database. A new database takes the same path as an old one: the
// batch creates alarm_active without device_screen_id, the probe finds no such column, and the
// ALTER adds it. On the next open the probe finds it and the function stops there.
Status init_schema(sql::Connection& db) {
  if (auto ran = db.execute_batch(kSchemaSql); !ran)
    return std::unexpected(std::move(ran.error()).context("初始化报警 SQLite 表结构失败"));
  auto probe = db.prepare_cached(kHasScreenColumnSql);
  if (!probe) return std::unexpected(std::move(probe.error()));
  auto found = probe->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return {};
  if (auto added = db.execute_batch(kAddScreenColumnSql); !added)
    return std::unexpected(std::move(added.error()).context("报警库补 device_screen_id 列失败"));
  return {};
}

namespace {

// Takes the open attempt as a Result so that file and in-memory databases share the same setup.
// `message` is added only when opening itself failed; setup errors keep their own text.
Result<sql::Connection> finish_open(Result<sql::Connection> opened, std::string message) {
  if (!opened) return std::unexpected(std::move(opened.error()).context(std::move(message)));
  // Set before the schema work, so that this too waits for a lock held by another connection
  // instead of failing at once.
  if (auto set = opened->busy_timeout(kBusyTimeoutMs); !set)
    return std::unexpected(std::move(set.error()));
  if (auto init = init_schema(*opened); !init) return std::unexpected(std::move(init.error()));
  return std::move(*opened);
}

}  // namespace

Result<AlarmDb> AlarmDb::open(const fs::path& path) {
  const fs::path folder = path.parent_path();
  // A bare file name such as "alarms.db" has an empty parent path, and there is no folder to
  // create. A folder that already exists is not an error.
  if (!folder.empty()) {
    // The error_code overload reports a filesystem failure through `ec` instead of throwing, so it
    // can be returned like the other errors.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      return std::unexpected(Error(ec.message()).context(
          fmt::format("创建报警库目录失败：{}", folder.string())));
    }
  }
  auto db = finish_open(sql::Connection::open(path, kOpenFlags),
                        fmt::format("打开报警数据库失败：{}", path.string()));
  if (!db) return std::unexpected(std::move(db.error()));
  return AlarmDb(std::move(*db));
}

// The database is private to this connection and vanishes when it closes, so its contents last
// only as long as the AlarmDb holding it.
Result<AlarmDb> AlarmDb::open_in_memory() {
  auto db = finish_open(sql::Connection::open(":memory:", kOpenFlags), "打开内存报警数据库失败");
  if (!db) return std::unexpected(std::move(db.error()));
  return AlarmDb(std::move(*db));
}

// All or nothing: one unreadable row fails the whole load and drops the alarms read so far, so the
// caller never takes a partial list for the full set.
Result<std::vector<ActiveAlarm>> AlarmDb::load_active() {
  auto stmt = db_.prepare_cached(kLoadActiveSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<ActiveAlarm> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto alarm = active_from_row(*stmt);
    if (!alarm) return std::unexpected(std::move(alarm.error()));
    out.push_back(std::move(*alarm));
  }
}

Result<std::vector<AlarmShelve>> AlarmDb::load_shelves() {
  auto stmt = db_.prepare_cached(kLoadShelvesSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<AlarmShelve> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    AlarmShelve s;
    RowReader r(*stmt);
    r.text(s.rule_id);
    r.text(s.rule_name);
    r.text(s.shelved_by);
    r.text(s.reason);
    r.text(s.shelved_at);
    r.text(s.expires_at);
    r.integer(s.expires_at_ms);
    if (r.error) return std::unexpected(std::move(*r.error));
    out.push_back(std::move(s));
  }
}

Result<std::uint64_t> AlarmDb::count_history() {
  auto stmt = db_.prepare_cached(kCountHistorySql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::uint64_t{0};
  auto n = stmt->read_i64(0);
  if (!n) return std::unexpected(std::move(n.error()));
  // The signed count is clamped at 0 before the cast, since a negative number would turn into a
  // huge unsigned one.
  return *n < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*n);
}

Status AlarmDb::upsert_active(const ActiveAlarm& a) {
  // Every active alarm is written again each pass: one text for them all.
  thread_local std::string snapshot;
  snapshot_to_json(a.snapshot, snapshot);
  // Arguments bind by position to ?1 to ?24 in the order of the INSERT list, which starts with
  // rule_id and then id. device_screen_id comes last.
  auto done = db_.execute(kUpsertActiveSql, a.rule_id, a.id, a.rule_name, a.tag, a.device_unit_id,
                          a.device_name, a.group, word_of(a.severity), word_of(a.condition),
                          a.message, a.trigger_value, a.current_value, a.limit_value, a.unit,
                          a.triggered_at, a.triggered_at_ms, a.acknowledged, a.ack_by, a.ack_at,
                          a.ack_note, snapshot, a.notify_due, a.notified_at, a.device_screen_id);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Deletes the active row and inserts the history row as one step, so the alarm is never in both
// tables or in neither. The delete goes by rule and the insert by alarm id; a rule with no active
// row is no error, and the history row is still written.
Status AlarmDb::move_to_history(const AlarmHistoryRecord& h, std::int64_t recovered_at_ms) {
  // A savepoint can nest inside a transaction that is already open, where a second BEGIN would
  // fail. Returning before release() undoes the delete as well, so a rejected insert leaves the
  // alarm active. Inside an outer transaction, release() does not yet commit: the move becomes
  // durable with the outer commit.
  auto tx = sql::Savepoint::begin(db_);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto gone = db_.execute(kDeleteActiveSql, h.rule_id); !gone)
    return std::unexpected(std::move(gone.error()));
  const std::string snapshot = snapshot_to_json(h.snapshot);
  auto put = db_.execute(kInsertHistorySql, h.id, h.rule_id, h.rule_name, h.tag, h.device_name,
                         h.group, word_of(h.severity), word_of(h.condition), h.message,
                         h.trigger_value, h.recover_value, h.limit_value, h.unit, h.triggered_at,
                         h.recovered_at, recovered_at_ms, h.duration_sec, h.duration_min,
                         h.duration_hour, h.recover_reason, h.acknowledged, h.ack_by, h.ack_at,
                         h.ack_note, snapshot);
  if (!put) return std::unexpected(std::move(put.error()));
  return tx->release();
}

Result<std::vector<AlarmHistoryRecord>> AlarmDb::query_history_range(
    std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms, std::int64_t limit,
    std::int64_t offset) {
  auto stmt = db_.prepare_cached(kQueryHistorySql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // An empty optional is bound as NULL, which is what switches off that side of the time filter.
  if (auto bound = stmt->bind_all(start_ms, end_ms, limit, offset); !bound)
    return std::unexpected(std::move(bound.error()));
  std::vector<AlarmHistoryRecord> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto record = history_from_row(*stmt);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
}

Result<bool> AlarmDb::history_has_id(std::string_view id) {
  auto stmt = db_.prepare_cached(kHistoryHasIdSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, id); !bound) return std::unexpected(std::move(bound.error()));
  // Whether a row came back is the whole answer, so step()'s result is returned directly and no
  // column is read.
  return stmt->step();
}

// Reports only success or failure; the number that execute() yields, which prune_history passes
// on, is dropped here.
Status AlarmDb::upsert_shelf(const AlarmShelve& s) {
  auto done = db_.execute(kUpsertShelfSql, s.rule_id, s.rule_name, s.shelved_by, s.reason,
                          s.shelved_at, s.expires_at, s.expires_at_ms);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The status does not say whether a row was removed, so a caller that needs to know must check for
// the shelf itself.
Status AlarmDb::delete_shelf(std::string_view rule_id) {
  auto done = db_.execute(kDeleteShelfSql, rule_id);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<std::int64_t> AlarmDb::prune_history(std::int64_t cutoff_ms) {
  return db_.execute(kPruneHistorySql, cutoff_ms);
}

}  // namespace quarn_alarm::store
