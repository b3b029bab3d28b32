/*
 * Keeps at most one active alarm per rule in memory, keyed by rule id, and mirrors it in SQLite.
 * Both evaluate forms build a Pass for evaluate_pass, which puts one transaction around
 * evaluate_writes: expired shelves go first, then alarms of unlisted rules, then each rule in
 * turn, then the prune. A raising rule waits in `pending_since_` until its delay is over, becomes
 * an entry of `active_`, and leaves through recover, which moves it to the history. Memory changes
 * before the commit, so rewrite_lost_pass stores the state again when the transaction is lost.
 */
#include "alarm/engine/stored_alarm_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "core/rounding.hpp"
#include "core/saturating.hpp"
#include "core/text/white_space.hpp"

namespace quarn_alarm::engine {

using quarn_core::ErrorKind;
using quarn_core::Result;
using quarn_core::Status;
using quarn_core::alarm::AlarmRule;
using quarn_core::saturating_sub;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using quarn_core::tag_table::TagDef;

namespace {

constexpr std::int64_t kPruneEveryMs = 3'600'000;
constexpr std::int64_t kHistoryKeepMs = 15'552'000'000;  // 180 days
constexpr double kEqualTolerance = 1e-9;
// Smaller differences of value or limit do not count as a change worth a write.
constexpr double kChangeTolerance = 1e-12;
constexpr std::int64_t kMinuteMs = 60'000;

// A failed write of an operator's request, with the database's text, under
// the kind the request is answered by: an acknowledgement that did not stick
// finds no active alarm, a shelf that did not stick is refused.
quarn_core::Error answered_as(ErrorKind kind, const quarn_core::Error& cause) {
  return quarn_core::Error(kind, cause.message());
}

// Shared by every engine of the process, so ids stay distinct across them.
std::atomic<std::uint64_t> alarm_id_seq{1};

// A boolean as 1 or 0, a finite number as it is; nothing for the rest.
std::optional<double> numeric_sample(const LiveValue* sample) {
  // A sample of any quality but good counts as no reading, even if it carries a value.
  if (!sample || sample->quality != PointQuality::good || !sample->value) return std::nullopt;
  if (const bool* b = sample->value->if_bool()) return *b ? 1.0 : 0.0;
  if (const double* d = sample->value->if_number(); d && std::isfinite(*d)) return *d;
  return std::nullopt;
}

// NaN fails the comparison too and becomes 0.
double effective_deadband(double deadband) { return deadband > 0.0 ? deadband : 0.0; }

// The deadband separates this from raises: with a high limit of 80 and a deadband of 1.2 an alarm
// starts above 80 and ends at 78.8 or below. In between, an active alarm stays and a new one does
// not start. The two equality conditions ignore the deadband and are exact opposites of their
// raises cases.
bool recovers(const AlarmRule& rule, double v) {
  const double thr = rule.threshold;
  const double db = effective_deadband(rule.deadband);
  switch (rule.condition) {
    case AlarmCondition::high: return v <= thr - db;
    case AlarmCondition::low: return v >= thr + db;
    case AlarmCondition::equal: return std::abs(v - thr) >= kEqualTolerance;
    case AlarmCondition::not_equal: return std::abs(v - thr) < kEqualTolerance;
  }
  return false;
}

bool raises(const AlarmRule& rule, double v) {
  const double thr = rule.threshold;
  switch (rule.condition) {
    case AlarmCondition::high: return v > thr;
    case AlarmCondition::low: return v < thr;
    case AlarmCondition::equal: return std::abs(v - thr) < kEqualTolerance;
    case AlarmCondition::not_equal: return std::abs(v - thr) >= kEqualTolerance;
  }
  return false;
}

std::int64_t minutes_ms(std::uint32_t minutes) {
  return quarn_core::saturating_mul(std::int64_t{minutes}, kMinuteMs);
}

constexpr std::string_view kDefaultOperator = "值班员";

std::string operator_or_default(std::string_view operator_name) {
  const std::string_view name = quarn_core::text::trim(operator_name);
  return std::string(name.empty() ? kDefaultOperator : name);
}

// Changes memory only; the callers write the row afterwards.
void mark_acknowledged(ActiveAlarm& a, const std::string& by, const std::string& at,
                       const std::string& note) {
  a.acknowledged = true;
  a.ack_by = by;
  a.ack_at = at;
  a.ack_note = note;
}

// What an active alarm shows of its rule, refreshed whenever the rule is seen.
void take_rule_fields(ActiveAlarm& a, const AlarmRule& rule) {
  // The unit is not set here: it comes from the tag table, and evaluate_rule sets it itself.
  a.rule_name = rule.name;
  a.tag = rule.tag;
  a.device_screen_id = rule.device_screen_id;
  a.device_unit_id = rule.device_unit_id;
  a.device_name = rule.device_name;
  a.group = rule.group;
  a.severity = rule.severity;
  a.condition = rule.condition;
  a.limit_value = rule.threshold;
}

}  // namespace

// Whole numbers lose their decimals and the rest keep up to three: 80.0 gives "80", 78.8 goes from
// "78.800" to "78.8", and 0.0001 goes from "0.000" to "0". An infinity or NaN fails the first test
// and has no point to trim behind, so its text stays as formatted.
std::string format_value(double x) {
  const double r = std::round(x);
  if (std::abs(x - r) < kEqualTolerance) return fmt::format("{}", quarn_core::saturating_i64(r));
  std::string text = fmt::format("{:.3f}", x);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

AlarmDurations alarm_durations(std::int64_t triggered_at_ms, std::int64_t now_ms) {
  AlarmDurations d;
  // A clock set back gives 0, not a negative duration. Minutes and hours derive from the whole
  // seconds: 90,500 ms is 90 s, 1.5 min and 0.025 h.
  d.sec = std::max<std::int64_t>(saturating_sub(now_ms, triggered_at_ms), 0) / 1000;
  d.min = quarn_core::round_places(static_cast<double>(d.sec) / 60.0, 2);
  d.hour = quarn_core::round_places(static_cast<double>(d.sec) / 3600.0, 3);
  return d;
}

// What one pass reads, and the first error it met. The values are read by
// number: from the pass's cells, or, in a pass by name, from the records of
// the map that `named` points to.
struct StoredAlarmEngine::Pass {
  const BoundRules& rules;
  quarn_core::tag_table::LiveCells cells;
  std::span<const LiveValue* const> named;
  bool by_name = false;
  const DeviceStatuses& device_statuses;
  std::int64_t now_ms = 0;
  std::string time_text;
  std::optional<quarn_core::Error> first_error;

  // Later errors are dropped, and the pass carries on with the remaining rules after a failure.
  void keep(quarn_core::Error e) {
    if (!first_error) first_error = std::move(e);
  }
  // Null stands for both a name without a number and a cell without a value, so callers need a
  // single check.
  [[nodiscard]] const LiveValue* sample(const BoundTag& tag) const {
    if (!tag.cell) return nullptr;
    if (by_name) return named[*tag.cell];
    const auto& cell = cells[*tag.cell];
    return cell ? &*cell : nullptr;
  }
};

Result<std::unique_ptr<StoredAlarmEngine>> StoredAlarmEngine::create(store::AlarmDb db,
                                                                     const quarn_core::Clock& clock) {
  std::unique_ptr<StoredAlarmEngine> e(new StoredAlarmEngine(std::move(db), clock));
  auto active = e->db_.load_active();
  if (!active) return std::unexpected(std::move(active.error()));
  for (auto& a : *active) {
    // Copied before the move, which takes the alarm's own `rule_id` with it. Should two rows name
    // one rule, the later one wins.
    std::string key = a.rule_id;
    e->active_.insert_or_assign(std::move(key), std::move(a));
  }
  auto shelves = e->db_.load_shelves();
  if (!shelves) return std::unexpected(std::move(shelves.error()));
  for (auto& s : *shelves) {
    std::string key = s.rule_id;
    e->shelves_.insert_or_assign(std::move(key), std::move(s));
  }
  // A failed count does not stop the engine from opening; the total then starts at 0.
  e->history_total_ = e->db_.count_history().value_or(0);
  e->id_salt_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(clock.now_ns()));
  return e;
}

std::vector<ActiveAlarm> StoredAlarmEngine::active_alarms() const {
  std::vector<ActiveAlarm> out;
  active_alarms(out);
  return out;
}

void StoredAlarmEngine::active_alarms(std::vector<ActiveAlarm>& out) const {
  // Ordered as pointers, then copied by assignment over what `out` holds.
  std::vector<const ActiveAlarm*> order;
  order.reserve(active_.size());
  for (const auto& [id, a] : active_) order.push_back(&a);
  // Higher severity rank first, and within a rank the latest trigger first. Alarms equal in both
  // keep the map's order.
  std::stable_sort(order.begin(), order.end(), [](const ActiveAlarm* a, const ActiveAlarm* b) {
    const int ra = quarn_core::alarm::rank(a->severity);
    const int rb = quarn_core::alarm::rank(b->severity);
    if (ra != rb) return ra > rb;
    return a->triggered_at_ms > b->triggered_at_ms;
  });
  // Only the surplus is cut, so the remaining elements can reuse their string buffers in the
  // assignments below.
  if (out.size() > order.size()) out.resize(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i < out.size())
      out[i] = *order[i];
    else
      out.push_back(*order[i]);
  }
}

std::vector<AlarmShelve> StoredAlarmEngine::active_shelves(std::int64_t now_ms) const {
  std::vector<AlarmShelve> out;
  // An expired shelf stays in `shelves_` until the next pass, so it is filtered here. One expiring
  // exactly at `now_ms` is over, as in evaluate_writes.
  for (const auto& [id, s] : shelves_)
    if (s.expires_at_ms > now_ms) out.push_back(s);
  std::stable_sort(out.begin(), out.end(), [](const AlarmShelve& a, const AlarmShelve& b) {
    return a.expires_at_ms < b.expires_at_ms;
  });
  return out;
}

Result<std::vector<AlarmHistoryRecord>> StoredAlarmEngine::query_history_range(
    std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms, std::int64_t limit,
    std::int64_t offset) {
  return db_.query_history_range(start_ms, end_ms, limit, offset);
}

// Having no active alarm is a success, so callers need not check first. The database moves the
// alarm before memory changes: on failure the alarm stays active, and a later pass that still
// finds a reason to end it tries again.
Status StoredAlarmEngine::recover(std::string_view rule_id, std::optional<double> recover_value,
                                  std::string_view reason, std::string_view recovered_at,
                                  std::int64_t now_ms) {
  auto it = active_.find(rule_id);
  if (it == active_.end()) return {};
  const ActiveAlarm& a = it->second;
  AlarmHistoryRecord h;
  h.id = a.id;
  h.rule_id = a.rule_id;
  h.rule_name = a.rule_name;
  h.tag = a.tag;
  h.device_name = a.device_name;
  h.group = a.group;
  h.severity = a.severity;
  h.condition = a.condition;
  h.message = a.message;
  h.trigger_value = a.trigger_value;
  h.recover_value = recover_value;
  h.limit_value = a.limit_value;
  h.unit = a.unit;
  h.triggered_at = a.triggered_at;
  h.recovered_at = recovered_at;
  const AlarmDurations d = alarm_durations(a.triggered_at_ms, now_ms);
  h.duration_sec = d.sec;
  h.duration_min = d.min;
  h.duration_hour = d.hour;
  h.recover_reason = reason;
  h.acknowledged = a.acknowledged;
  h.ack_by = a.ack_by;
  h.ack_at = a.ack_at;
  h.ack_note = a.ack_note;
  h.snapshot = a.snapshot;
  if (auto moved = db_.move_to_history(h, now_ms); !moved) return moved;
  // Forgotten with the alarm, so the rule's next alarm does not inherit its reminder cooldown.
  if (auto n = last_notified_.find(rule_id); n != last_notified_.end()) last_notified_.erase(n);
  active_.erase(it);
  if (history_total_ != UINT64_MAX) ++history_total_;
  // Set only while evaluate_writes runs. A recovery from shelve_rule happens outside a pass and is
  // not recorded. `h` may be moved from because nothing reads it afterwards.
  if (moves_ != nullptr) moves_->emplace_back(std::move(h), now_ms);
  return {};
}

Result<ActiveAlarm> StoredAlarmEngine::acknowledge(std::string_view id,
                                                   std::string_view operator_name,
                                                   std::string_view note, std::int64_t now_ms) {
  // `id` may be a rule id, the map's key, or an alarm id, which needs the scan. The rule id is
  // tried first.
  auto it = active_.find(id);
  if (it == active_.end()) {
    it = std::find_if(active_.begin(), active_.end(),
                      [&](const auto& entry) { return entry.second.id == id; });
  }
  if (it == active_.end()) return std::unexpected(no_active_alarm(id));
  ActiveAlarm& a = it->second;
  // A repeated acknowledgement writes nothing and keeps the first operator, time and note.
  if (a.acknowledged) return a;
  mark_acknowledged(a, operator_or_default(operator_name),
                    quarn_core::format_local_ms(now_ms, *clock_),
                    std::string(quarn_core::text::trim(note)));
  // On failure the row catches up at the alarm's next write. The caller is
  // told, as for a missing alarm, that none is active to acknowledge.
  if (auto written = db_.upsert_active(a); !written)
    return std::unexpected(answered_as(ErrorKind::not_found, written.error()));
  return a;
}

Result<std::size_t> StoredAlarmEngine::acknowledge_all(std::string_view operator_name,
                                                       std::string_view note,
                                                       std::int64_t now_ms) {
  // Taken once, so all alarms of the call carry the same name, time and note.
  const std::string by = operator_or_default(operator_name);
  const std::string at = quarn_core::format_local_ms(now_ms, *clock_);
  const std::string trimmed_note(quarn_core::text::trim(note));
  std::size_t count = 0;
  for (auto& [rule_id, a] : active_) {
    if (a.acknowledged) continue;
    mark_acknowledged(a, by, at, trimmed_note);
    // The first failed write ends the loop and replaces the count; alarms marked so far stay
    // marked in memory.
    if (auto written = db_.upsert_active(a); !written)
      return std::unexpected(std::move(written.error()));
    ++count;
  }
  return count;
}

Result<AlarmShelve> StoredAlarmEngine::shelve_rule(const AlarmRule& rule, std::uint32_t minutes,
                                                   std::string_view operator_name,
                                                   std::string_view reason, std::int64_t now_ms) {
  // Both bounds are themselves allowed.
  if (minutes < kMinShelveMinutes || minutes > kMaxShelveMinutes)
    return std::unexpected(bad_shelve_duration());
  AlarmShelve shelf;
  shelf.rule_id = rule.id;
  shelf.rule_name = rule.name;
  shelf.shelved_by = operator_or_default(operator_name);
  shelf.reason = quarn_core::text::trim(reason);
  shelf.shelved_at = quarn_core::format_local_ms(now_ms, *clock_);
  // Shelving for 30 minutes adds 1,800,000 ms; a sum past the range stays at the largest value.
  shelf.expires_at_ms = quarn_core::saturating_add(now_ms, minutes_ms(minutes));
  shelf.expires_at = quarn_core::format_local_ms(shelf.expires_at_ms, *clock_);
  // A shelf the database does not keep refuses the shelve as asked.
  if (auto written = db_.upsert_shelf(shelf); !written)
    return std::unexpected(answered_as(ErrorKind::invalid_input, written.error()));

  // Memory takes the shelf only after the database has it. The pending start is dropped so that
  // the trigger delay counts from zero once the shelf ends.
  shelves_.insert_or_assign(rule.id, shelf);
  if (auto p = pending_since_.find(rule.id); p != pending_since_.end()) pending_since_.erase(p);
  // On failure the shelf stays and the next pass recovers the alarm as shelved.
  if (auto done = recover(rule.id, std::nullopt, "shelved", shelf.shelved_at, now_ms); !done)
    return std::unexpected(answered_as(ErrorKind::invalid_input, done.error()));
  return shelf;
}

// The result tells whether a shelf was held in memory, not whether a row was deleted.
Result<bool> StoredAlarmEngine::unshelve_rule(std::string_view rule_id) {
  bool had = false;
  if (auto it = shelves_.find(rule_id); it != shelves_.end()) {
    shelves_.erase(it);
    had = true;
  }
  // Deleted even without a shelf in memory, so no stored row outlives the lift.
  if (auto deleted = db_.delete_shelf(rule_id); !deleted)
    return std::unexpected(std::move(deleted.error()));
  return had;
}

Result<std::string> StoredAlarmEngine::next_alarm_id(std::int64_t now_ms) {
  // Sequences restart with each process and the salt may repeat, so an id
  // the history already holds is skipped: a taken id could never recover.
  for (;;) {
    const std::uint64_t seq = alarm_id_seq.fetch_add(1);
    // Time 1000, salt 255 and sequence 7 give "alm-1000-ff-7"; the salt is written in hexadecimal.
    std::string id = fmt::format("alm-{}-{:x}-{}", now_ms, id_salt_, seq);
    auto taken = db_.history_has_id(id);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return id;
  }
}

Status StoredAlarmEngine::evaluate(std::span<const AlarmRule> rules, const LiveValues& latest,
                                   std::span<const TagDef> tags,
                                   const DeviceStatuses& device_statuses, std::int64_t now_ms) {
  // Each name the rules read numbered in turn, as the record the map holds.
  std::vector<const LiveValue*> named;
  // bind_rules asks once per distinct name, so a name's number is its position in `named`. A name
  // the map lacks still gets a number, with a null record. `named` has stopped growing when the
  // Pass takes a span of it, and both it and `bound` must live until the pass ends.
  const BoundRules bound =
      bind_rules(rules, tags, [&](std::string_view name) -> std::optional<std::uint32_t> {
        const auto it = latest.find(name);
        named.push_back(it == latest.end() ? nullptr : &it->second);
        return static_cast<std::uint32_t>(named.size() - 1);
      });
  Pass pass{.rules = bound,
            .cells = {},
            .named = named,
            .by_name = true,
            .device_statuses = device_statuses,
            .now_ms = now_ms,
            .time_text = quarn_core::format_local_ms(now_ms, *clock_),
            .first_error = {}};
  return evaluate_pass(pass);
}

Status StoredAlarmEngine::evaluate_bound(const BoundRules& rules,
                                         quarn_core::tag_table::LiveCells cells,
                                         const DeviceStatuses& device_statuses,
                                         std::int64_t now_ms) {
  Pass pass{.rules = rules,
            .cells = cells,
            .named = {},
            .by_name = false,
            .device_statuses = device_statuses,
            .now_ms = now_ms,
            .time_text = quarn_core::format_local_ms(now_ms, *clock_),
            .first_error = {}};
  return evaluate_pass(pass);
}

Status StoredAlarmEngine::evaluate_pass(Pass& pass) {
  Moves moved;
  // Points at a local, so it is reset before this function returns; the moves repeated by
  // rewrite_lost_pass are not recorded again.
  moves_ = &moved;
  // Without a transaction (it failed to begin) every write stands alone.
  auto tx = quarn_core::sqlite::Transaction::begin(db_.connection());
  evaluate_writes(pass);
  moves_ = nullptr;
  if (tx) {
    // SQLite can roll a transaction back by itself after some errors, such as a full disk. Writes
    // made before that are gone although memory already reflects them.
    bool lost = !db_.connection().in_transaction();
    if (!lost) {
      // A failed commit can leave the transaction open, so it is rolled back first; the rewrites
      // then stand one by one.
      if (auto committed = tx->commit(); !committed) {
        pass.keep(std::move(committed.error()));
        (void)tx->rollback();
        lost = true;
      }
    }
    if (lost) rewrite_lost_pass(pass, moved);
  }
  if (pass.first_error) return std::unexpected(std::move(*pass.first_error));
  return {};
}

// Brings the database back in line with memory. Moves to the history are repeated from the list,
// and the row of each active alarm is written, changed or not, since which rows were lost is not
// tracked. Deleted rows of expired shelves may return; active_shelves skips them, and after a
// restart the first pass drops them again.
void StoredAlarmEngine::rewrite_lost_pass(Pass& pass, const Moves& moved) {
  // Moves made after the loss stand already; their history rows say so.
  for (const auto& [h, recovered_at_ms] : moved) {
    auto stands = db_.history_has_id(h.id);
    if (!stands) {
      pass.keep(std::move(stands.error()));
      continue;
    }
    if (*stands) continue;
    if (auto done = db_.move_to_history(h, recovered_at_ms); !done)
      pass.keep(std::move(done.error()));
  }
  for (const auto& [rule_id, a] : active_)
    if (auto done = db_.upsert_active(a); !done) pass.keep(std::move(done.error()));
}

void StoredAlarmEngine::evaluate_writes(Pass& pass) {
  const std::int64_t now_ms = pass.now_ms;
  // Runs before the rules, so a rule whose shelf has just ended is evaluated in this same pass.
  for (auto it = shelves_.begin(); it != shelves_.end();) {
    if (it->second.expires_at_ms <= now_ms) {
      (void)db_.delete_shelf(it->first);
      it = shelves_.erase(it);
    } else {
      ++it;
    }
  }

  // Collected first because recover erases from `active_`, which would invalidate the running
  // iterator. The ids are copies, as the map's key goes with the entry.
  std::vector<std::string> removed;
  for (const auto& [rule_id, a] : active_)
    if (!pass.rules.lists(rule_id)) removed.push_back(rule_id);
  for (const std::string& rule_id : removed) {
    if (auto done = recover(rule_id, std::nullopt, "disabled", pass.time_text, now_ms); !done)
      pass.keep(std::move(done.error()));
  }

  // `bound` is parallel to `rules`, so one index serves both.
  for (std::size_t i = 0; i < pass.rules.rules.size(); ++i)
    evaluate_rule(pass, pass.rules.rules[i], pass.rules.bound[i]);

  if (saturating_sub(now_ms, last_prune_ms_) >= kPruneEveryMs) {
    if (auto pruned = db_.prune_history(saturating_sub(now_ms, kHistoryKeepMs))) {
      const auto gone = static_cast<std::uint64_t>(std::max<std::int64_t>(*pruned, 0));
      // Kept from wrapping below 0, since the total can be lower than the real row count when
      // counting failed at opening.
      history_total_ = gone >= history_total_ ? 0 : history_total_ - gone;
    }
    // Set after a failed prune too, so the next try also waits the full interval.
    last_prune_ms_ = now_ms;
  }
}

// The order of the checks decides the outcome: disabled, shelved, device offline, device status
// suppressed, no usable value, and only then the limits. Each early exit drops the pending start,
// so the trigger delay has to run without interruption.
void StoredAlarmEngine::evaluate_rule(Pass& pass, const AlarmRule& rule, const BoundRule& bound) {
  const std::int64_t now_ms = pass.now_ms;
  auto clear_pending = [&] {
    if (auto p = pending_since_.find(rule.id); p != pending_since_.end()) pending_since_.erase(p);
  };
  auto recover_as = [&](std::optional<double> value, std::string_view reason) {
    if (auto done = recover(rule.id, value, reason, pass.time_text, now_ms); !done)
      pass.keep(std::move(done.error()));
  };

  if (!rule.enabled) {
    clear_pending();
    recover_as(std::nullopt, "disabled");
    return;
  }
  if (shelves_.contains(rule.id)) {
    clear_pending();
    recover_as(std::nullopt, "shelved");
    return;
  }
  const LiveValue* sample = pass.sample(bound.tag);
  const std::optional<double> v = numeric_sample(sample);
  if (bound.device_key) {
    if (auto st = pass.device_statuses.find(*bound.device_key); st != pass.device_statuses.end()) {
      // An offline device freezes an active alarm instead of ending it. This is tested before the
      // suppress list, so "offline" in that list has no effect. A device without a status entry is
      // evaluated as usual.
      if (st->second == "offline") {
        clear_pending();
        return;
      }
      if (std::find(rule.suppress_statuses.begin(), rule.suppress_statuses.end(), st->second) !=
          rule.suppress_statuses.end()) {
        clear_pending();
        recover_as(v, "suppressed");
        return;
      }
    }
  }
  // Without a reading an active alarm neither ends nor changes.
  if (!v) {
    clear_pending();
    return;
  }
  const TagDef* tag = bound.tag.def;

  if (auto found = active_.find(rule.id); found != active_.end()) {
    // Judged by the rule as it is now, so an edited limit can end an alarm that the old limit
    // raised.
    if (recovers(rule, *v)) {
      recover_as(*v, "normal");
      return;
    }
    ActiveAlarm& a = found->second;
    // A tag no longer in the table leaves the alarm its last known unit.
    const std::string unit = tag ? tag->unit : a.unit;
    // Must be worked out before the assignments below overwrite the old values. A pass with
    // nothing changed and no reminder due writes no row.
    const bool changed =
        std::abs(a.current_value - *v) > kChangeTolerance || a.rule_name != rule.name ||
        a.tag != rule.tag || a.device_screen_id != rule.device_screen_id ||
        a.device_unit_id != rule.device_unit_id || a.device_name != rule.device_name ||
        a.group != rule.group || a.severity != rule.severity || a.condition != rule.condition ||
        std::abs(a.limit_value - rule.threshold) > kChangeTolerance || a.unit != unit;
    a.current_value = *v;
    take_rule_fields(a, rule);
    a.unit = unit;

    bool due = false;
    if (rule.notify_after_min > 0) {
      const std::int64_t after = minutes_ms(rule.notify_after_min);
      // A cooldown of 0 counts as one minute, or a reminder would be due on each pass. With 30
      // minutes to the first reminder and a cooldown of 10, reminders fall due at 30 minutes, then
      // 40, then 50.
      const std::int64_t cooldown = minutes_ms(std::max<std::uint32_t>(rule.notify_cooldown_min, 1));
      const std::int64_t active_for = saturating_sub(now_ms, a.triggered_at_ms);
      if (active_for >= after) {
        auto last = last_notified_.find(rule.id);
        due = last == last_notified_.end() || last->second == 0 ||
              saturating_sub(now_ms, last->second) >= cooldown;
      }
    }
    if (due) {
      a.notify_due = true;
      a.notified_at = pass.time_text;
      last_notified_.insert_or_assign(rule.id, now_ms);
    }
    if (due || changed) {
      if (auto written = db_.upsert_active(a); !written) pass.keep(std::move(written.error()));
    }
    return;
  }

  // One value back within the limit resets the delay.
  if (!raises(rule, *v)) {
    clear_pending();
    return;
  }
  // Keeps the start that an earlier pass entered.
  auto [pending, inserted] = pending_since_.try_emplace(rule.id, now_ms);
  // After the clock is set back the start would lie in the future and hold the alarm up until the
  // clock caught up, so it moves to now.
  if (pending->second > now_ms) pending->second = now_ms;
  const std::int64_t delay_ms = quarn_core::saturating_mul(std::int64_t{rule.delay_sec}, 1000);
  // With a delay of 3 s and a start at 10,000 ms, the first pass at or after 13,000 ms raises the
  // alarm. A delay of 0 raises it in the pass that first sees the value.
  if (saturating_sub(now_ms, pending->second) < delay_ms) return;

  ActiveAlarm a;
  a.unit = tag ? tag->unit : "";

  for (const BoundTag& captured : pass.rules.captures_of(bound)) {
    AlarmSnapshotEntry e;
    e.tag = captured.name;
    const TagDef* def = captured.def;
    e.label = def ? (def->desc.empty() ? def->name : def->desc) : e.tag;
    e.unit = def ? def->unit : "";
    // Unlike the rule's own value, a captured one is kept whatever its quality, with the quality
    // beside it. Without a sample the entry still appears, with its defaults.
    if (const LiveValue* s = pass.sample(captured)) {
      e.value = s->value;
      e.quality = s->quality;
    }
    a.snapshot.push_back(std::move(e));
  }

  if (!quarn_core::text::trim(rule.message).empty()) {
    a.message = rule.message;
  } else {
    // Device "Pump 1" and rule "Temp high" give "Pump 1 Temp high（触发 81.25°C，限值 80°C）" for 81.25
    // °C against 80. A rule name that already starts with the device name is not prefixed again.
    const bool prefixed = !rule.device_name.empty() && !rule.name.starts_with(rule.device_name);
    a.message = fmt::format("{}{}（触发 {}{}，限值 {}{}）",
                            prefixed ? fmt::format("{} ", rule.device_name) : std::string(),
                            rule.name, format_value(*v), a.unit, format_value(rule.threshold),
                            a.unit);
  }

  auto id = next_alarm_id(now_ms);
  // The pending start is kept, here and after a failed write below, so the next pass that still
  // raises tries again without a new delay.
  if (!id) {
    pass.keep(std::move(id.error()));
    return;
  }
  a.id = std::move(*id);
  a.rule_id = rule.id;
  take_rule_fields(a, rule);
  a.trigger_value = *v;
  a.current_value = *v;
  a.triggered_at = pass.time_text;
  a.triggered_at_ms = now_ms;
  // The row comes before the entry in `active_`, so an alarm whose write was refused is not shown
  // as active.
  if (auto written = db_.upsert_active(a); !written) {
    pass.keep(std::move(written.error()));
    return;
  }
  clear_pending();
  active_.insert_or_assign(rule.id, std::move(a));
}

// An error from opening the database or from loading its rows is handed on unchanged, and no
// engine is returned.
Result<std::unique_ptr<AlarmEngine>> open_stored(const std::filesystem::path& path,
                                                 const quarn_core::Clock& clock) {
  auto db = store::AlarmDb::open(path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto engine = StoredAlarmEngine::create(std::move(*db), clock);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::unique_ptr<AlarmEngine>(std::move(*engine));
}

Result<std::unique_ptr<AlarmEngine>> open_stored_in_memory(const quarn_core::Clock& clock) {
  auto db = store::AlarmDb::open_in_memory();
  if (!db) return std::unexpected(std::move(db.error()));
  auto engine = StoredAlarmEngine::create(std::move(*db), clock);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::unique_ptr<AlarmEngine>(std::move(*engine));
}

}  // namespace quarn_alarm::engine
