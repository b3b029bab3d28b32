/*
 * Loads, edits and saves two JSON files in a data directory: the receive settings with their event
 * log, and the push targets. An edit runs as load, change, save under the process-wide
 * push-settings mutex, either through a RecordFile given to edit_record_file or, for the log,
 * through write_with. Refusals that come too soon after a write stay in an in-memory map keyed by
 * directory. Loading merges them into the settings, and a successful save empties them. Where both
 * locks are needed, the push-settings lock is taken first and the map's lock second.
 */
#include "server/push/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/fs/write_file_atomic.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/path_text.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "server/logging/init.hpp"
#include "server/os/read_file.hpp"
#include "core/fs/unreadable_copy.hpp"
#include "server/logging/warn_sink.hpp"

namespace halvane::push {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
using quarn_core::text::path_text;

namespace {

constexpr mode_t kOwnerOnly = 0600;

// Bytes that are not valid UTF-8 give the same nullopt as a file that cannot be read, so a caller
// cannot tell the two apart.
std::optional<std::string> file_text(const fs::path& file) {
  auto bytes = os::read_file(file);
  if (!bytes || !quarn_core::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

template <class Record>
std::optional<Record> decode_file(const fs::path& file) {
  const auto text = file_text(file);
  if (!text) return std::nullopt;
  auto decoded = quarn_core::record::from_text<Record>(*text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// A file is kept aside only when there are bytes that do not decode; a
// missing file has nothing to lose.
template <class Record>
quarn_core::Status keep_if_undecodable(const fs::path& file, const quarn_core::Clock& clock) {
  // Reads the raw bytes again instead of calling decode_file, whose nullopt would not tell a
  // missing file from a damaged one.
  const auto bytes = os::read_file(file);
  if (!bytes) return {};
  if (quarn_core::text::is_valid_utf8(*bytes) && quarn_core::record::from_text<Record>(*bytes))
    return {};
  // An error here ends the save before the replace, so undecodable content is not overwritten
  // until its copy exists.
  auto copy = quarn_core::fs::keep_unreadable_copy(file, clock, kLogTarget, logging::warn_sink());
  if (!copy) return std::unexpected(std::move(copy.error()));
  return {};
}

// The check for an undecodable file must come before the write, which replaces that file. Both
// steps sit in one lambda so that an error from either gets the same context with the path.
template <class Record>
quarn_core::Status save_file(const fs::path& file, const Record& record,
                             const PushEffects& effects) {
  std::string body = quarn_core::record::to_pretty(record);
  body.push_back('\n');
  auto written = [&]() -> quarn_core::Status {
    if (auto kept = keep_if_undecodable<Record>(file, *effects.clock); !kept) return kept;
    const auto& sync = effects.sync != nullptr ? *effects.sync : quarn_core::fs::system_sync_calls();
    // Forced: a replaced file does not keep wider bits, and the temporary
    // file has none before its first byte.
    auto w = quarn_core::fs::write_file_atomic(file, body, true,
                                               quarn_core::fs::ForcedMode{kOwnerOnly}, sync);
    if (!w) return std::unexpected(w.error().error());
    return {};
  }();
  if (!written)
    return std::unexpected(
        std::move(written.error()).context(fmt::format("写入 {} 失败", path_text(file))));
  return {};
}

// Peer text may hold arbitrary bytes, and file_text rejects a whole file over one invalid
// sequence. Strings are therefore made valid UTF-8 before they are stored; otherwise one bad byte
// would make the next load fall back to defaults.
std::string clean_text(std::string_view s) { return quarn_core::text::to_utf8_lossy(s); }

// The receive log's refusals not yet in the file, per data directory. Changed
// under the push-settings lock; its own lock lets loads outside that lock
// read it. A leaf: nothing else is locked while it is held.
struct WaitingLog {
  std::vector<ReceiveEvent> events;  // newest first, at most kMaxReceiveEvents
  // Monotonic time of the last successful save by this process. While it is empty no refusal
  // waits, so the first one after a start is written at once.
  std::optional<std::chrono::steady_clock::time_point> last_write;
  // True from the moment a caller of claim_receive_log_flush gets a delay until the next flush or
  // successful save, so that only one caller schedules the write.
  bool flush_claimed = false;
};

// Entries appear on a refusal or a successful save. Readers use find instead of operator[], so
// that asking about a directory does not add it.
struct WaitingLogs {
  std::mutex lock;
  std::map<std::string, WaitingLog, std::less<>> by_dir;
};

WaitingLogs& waiting_logs() {
  static WaitingLogs w;
  return w;
}

// The key is worked out from the text alone: "a/./b" and "a/b" share one log, but the file system
// is not asked, so a symbolic link and its target have separate ones.
std::string log_key(const fs::path& data_dir) { return data_dir.lexically_normal().string(); }

// Returns a copy, so the caller can go on working with the events after the map's lock is
// released.
std::vector<ReceiveEvent> waiting_events(const fs::path& data_dir) {
  WaitingLogs& w = waiting_logs();
  const std::lock_guard lock(w.lock);
  const auto found = w.by_dir.find(log_key(data_dir));
  if (found == w.by_dir.end()) return {};
  return found->second.events;
}

// Clearing is right only because the saved settings already hold these events from their load. The
// push-settings lock must be held from that load to here, or a refusal added in between would be
// dropped unwritten. Resetting the claim lets the next refusal that waits be claimed afresh.
void note_written(const fs::path& data_dir, const PushEffects& effects) {
  WaitingLogs& w = waiting_logs();
  const std::lock_guard lock(w.lock);
  WaitingLog& log = w.by_dir[log_key(data_dir)];
  log.events.clear();
  log.last_write = effects.clock->monotonic();
  log.flush_claimed = false;
}

// Keeps the list newest first: the insert goes to the front, and the resize then cuts the oldest
// from the back.
void put_first(std::vector<ReceiveEvent>& events, ReceiveEvent event) {
  events.insert(events.begin(), std::move(event));
  if (events.size() > kMaxReceiveEvents) events.resize(kMaxReceiveEvents);
}

void log_attempt(std::string_view ip, std::string_view from, std::string_view action, bool ok,
                 std::string_view detail) {
  // Absent parts become empty strings together with their brackets or colon, so the line shows no
  // empty punctuation.
  const std::string sender = from.empty() ? std::string() : fmt::format("（{}）", from);
  const std::string tail = detail.empty() ? std::string() : fmt::format("：{}", detail);
  const std::string line = fmt::format("下发接收：{}，对方 {}{}，{}{}", action, ip, sender,
                                       ok ? "成功" : "失败", tail);
  if (ok) {
    // The finished line is passed as an argument, not as the format, because braces in a peer's
    // text would otherwise be read as format fields.
    logging::logger(kLogTarget).info("{}", line);
  } else {
    logging::logger(kLogTarget).warn("{}", line);
  }
}

// Text is cleaned before it is cut, so the cut works on valid UTF-8. The address and the action
// are cleaned but not shortened.
ReceiveEvent event_of(std::string_view ip, std::string_view from, std::string_view action, bool ok,
                      std::string_view detail, const PushEffects& effects) {
  return ReceiveEvent{
      .at = now_text(*effects.clock),
      .ip = clean_text(ip),
      .from = std::string(quarn_core::text::cut_chars(clean_text(from), kEventFromChars)),
      .action = clean_text(action),
      .ok = ok,
      .detail = std::string(quarn_core::text::cut_chars(clean_text(detail), kEventDetailChars)),
  };
}

// Under the push-settings lock.
void write_with(const fs::path& data_dir, std::optional<ReceiveEvent> event,
                const PushEffects& effects) {
  // The load brings the waiting refusals along, so the new event goes in front of them. Without an
  // event this just writes out what waits. If the save fails, note_written is not reached and the
  // refusals stay in memory.
  ReceiveSettings settings = load_receive_settings(data_dir);
  if (event) put_first(settings.events, std::move(*event));
  (void)save_receive_settings(data_dir, settings, effects);
}

}  // namespace

fs::path receive_settings_path(const fs::path& data_dir) { return data_dir / kReceiveFileName; }
fs::path targets_path(const fs::path& data_dir) { return data_dir / kTargetsFileName; }

std::mutex& push_settings_lock() {
  static std::mutex lock;
  return lock;
}

ReceiveSettings load_receive_settings(const fs::path& data_dir) {
  ReceiveSettings settings =
      decode_file<ReceiveSettings>(receive_settings_path(data_dir)).value_or(ReceiveSettings{});
  // Example: with r3, r2 waiting and f1 in the file, the reverse loop puts r2 and then r3 in
  // front, giving r3, r2, f1. Once the limit is reached, the oldest entries from the file fall
  // off.
  std::vector<ReceiveEvent> waiting = waiting_events(data_dir);
  // Oldest first, so the newest ends in front.
  for (auto it = waiting.rbegin(); it != waiting.rend(); ++it)
    put_first(settings.events, std::move(*it));
  return settings;
}

std::vector<Target> load_targets(const fs::path& data_dir) {
  auto file = decode_file<TargetsFile>(targets_path(data_dir));
  if (!file) return {};
  return std::move(file->targets);
}

quarn_core::Status save_receive_settings(const fs::path& data_dir, const ReceiveSettings& settings,
                                         const PushEffects& effects) {
  auto saved = save_file(receive_settings_path(data_dir), settings, effects);
  // Only a successful save clears the waiting refusals and restarts the interval. After a failure
  // both stay as they were, and a later write can try again.
  if (saved) note_written(data_dir, effects);
  return saved;
}

quarn_core::Status save_targets(const fs::path& data_dir, const std::vector<Target>& targets,
                                const PushEffects& effects) {
  const TargetsFile file{.targets = targets};
  return save_file(targets_path(data_dir), file, effects);
}

// Everything else is dropped, hyphens, spaces and non-ASCII bytes included, so the grouped form
// turns back into the plain one: "abcd-EFGH 2" gives "ABCDEFGH2". The explicit ranges keep the
// result independent of the locale.
std::string normalize_receive_key(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

// The last group may be shorter: "ABCDEFGHJ" gives "ABCD-EFGH-J", and 16 symbols give 19
// characters. Empty text stays empty.
std::string format_receive_key(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (i > 0) out.push_back('-');
    out.append(text.substr(i, 4));
  }
  return out;
}

quarn_core::Result<std::string> generate_receive_key(const os::RandomBytes& random) {
  auto bytes = new_nonce(random);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The lengths must agree because each nonce byte yields one symbol. With 32 symbols, each is
  // reached by exactly 8 of the 256 byte values, so none is favoured; an alphabet whose size does
  // not divide 256 would skew the choice. Example: byte 200 gives 200 % 32 = 8, the symbol J.
  static_assert(std::tuple_size_v<Nonce> == kKeyLength && kKeyAlphabet.size() == 32);
  std::string key;
  for (const unsigned char b : *bytes) key.push_back(kKeyAlphabet[b % 32]);
  return key;
}

namespace {

// push-receive.json as one edit sees it, under the push-settings lock.
quarn_core::fs::RecordFile<ReceiveSettings> receive_file(const fs::path& data_dir,
                                                         const PushEffects& effects) {
  // The callbacks capture copies, so they do not depend on the arguments of this call. They must
  // not take the push-settings lock themselves: it covers the whole edit and is not recursive.
  return {.path = receive_settings_path(data_dir),
          .load = [data_dir] { return load_receive_settings(data_dir); },
          .save = [data_dir, effects](const ReceiveSettings& settings) {
            return save_receive_settings(data_dir, settings, effects);
          },
          .lock = &push_settings_lock()};
}

// A new pass phrase in `settings`, dated now; the random source's error.
quarn_core::Status new_key(ReceiveSettings& settings, const PushEffects& effects) {
  // The random source is asked before any field changes, so on an error the settings keep their
  // old pass phrase and date.
  auto key = generate_receive_key(effects.random);
  if (!key) return std::unexpected(std::move(key.error()));
  settings.key = std::move(*key);
  settings.key_created_at = now_text(*effects.clock);
  return {};
}

}  // namespace

quarn_core::Result<ReceiveSettings> set_receive_enabled(const fs::path& data_dir, bool on,
                                                        const PushEffects& effects) {
  namespace cfs = quarn_core::fs;
  auto saved = cfs::edit_record_file(
      receive_file(data_dir, effects),
      [&](ReceiveSettings& settings) -> quarn_core::Result<cfs::Edit> {
        settings.enabled = on;
        // Switching off leaves the pass phrase alone, so switching on again reuses it. The length
        // is checked after normalising: "abcd-efgh-jkmn-pqrs" counts as 16 and is kept, while one
        // symbol fewer leads to a new pass phrase.
        if (on && normalize_receive_key(settings.key).size() != kKeyLength) {
          if (auto made = new_key(settings, effects); !made)
            return std::unexpected(std::move(made.error()));
        }
        return cfs::Edit::write;
      });
  if (saved) logging::logger(kLogTarget).info("接收下发已{}", on ? "打开" : "关闭");
  return saved;
}

quarn_core::Result<ReceiveSettings> rotate_receive_key(const fs::path& data_dir,
                                                       const PushEffects& effects) {
  namespace cfs = quarn_core::fs;
  auto saved = cfs::edit_record_file(
      receive_file(data_dir, effects),
      [&](ReceiveSettings& settings) -> quarn_core::Result<cfs::Edit> {
        // Replaces the pass phrase even when the stored one is usable, unlike set_receive_enabled.
        if (auto made = new_key(settings, effects); !made)
          return std::unexpected(std::move(made.error()));
        return cfs::Edit::write;
      });
  if (saved) logging::logger(kLogTarget).info("接收口令已更换");
  return saved;
}

void record_receive_event(const fs::path& data_dir, std::string_view ip, std::string_view from,
                          std::string_view action, bool ok, std::string_view detail,
                          const PushEffects& effects) {
  // The log line and the event are made before the lock is taken, so the event carries the time of
  // the attempt and not of the end of a wait. The write ignores the refusal interval and takes
  // waiting refusals with it.
  log_attempt(ip, from, action, ok, detail);
  ReceiveEvent event = event_of(ip, from, action, ok, detail, effects);
  const std::lock_guard guard(push_settings_lock());
  write_with(data_dir, std::move(event), effects);
}

void record_receive_refusal(const fs::path& data_dir, std::string_view ip, std::string_view action,
                            std::string_view detail, const PushEffects& effects) {
  log_attempt(ip, "", action, false, detail);
  ReceiveEvent event = event_of(ip, "", action, false, detail, effects);
  const std::lock_guard guard(push_settings_lock());
  {
    // This scope must end before write_with, because loading and note_written lock the same
    // non-recursive mutex again and would deadlock.
    WaitingLogs& w = waiting_logs();
    const std::lock_guard lock(w.lock);
    WaitingLog& log = w.by_dir[log_key(data_dir)];
    const auto now = effects.clock->monotonic();
    // Example: after a save at 5.0 s, a refusal at 5.4 s waits and one at 6.0 s is written. A
    // clock reading before the last write also leads to a write; without that test the negative
    // difference would count as recent.
    if (log.last_write && now >= *log.last_write && now - *log.last_write < kRefusalWriteInterval) {
      // Nothing here starts a timer: the event stays in memory until a later save or flush.
      put_first(log.events, std::move(event));
      return;
    }
  }
  write_with(data_dir, std::move(event), effects);
}

std::optional<std::chrono::milliseconds> claim_receive_log_flush(const fs::path& data_dir,
                                                                 const PushEffects& effects) {
  WaitingLogs& w = waiting_logs();
  const std::lock_guard lock(w.lock);
  const auto found = w.by_dir.find(log_key(data_dir));
  if (found == w.by_dir.end()) return std::nullopt;
  WaitingLog& log = found->second;
  if (log.events.empty() || log.flush_claimed) return std::nullopt;
  // Set before the delay is worked out and under the same lock, so two callers at once cannot both
  // get an answer.
  log.flush_claimed = true;
  const auto now = effects.clock->monotonic();
  if (!log.last_write || now < *log.last_write) return std::chrono::milliseconds(0);
  // Example: 400.3 ms after the last write, 599.7 ms remain and are rounded up to 600, so the
  // caller does not wake before the interval is over. When it has already passed, the negative
  // rest becomes zero.
  const auto due = *log.last_write + kRefusalWriteInterval - now;
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(due));
}

void flush_receive_log(const fs::path& data_dir, const PushEffects& effects) {
  const std::lock_guard guard(push_settings_lock());
  {
    WaitingLogs& w = waiting_logs();
    const std::lock_guard lock(w.lock);
    const auto found = w.by_dir.find(log_key(data_dir));
    if (found == w.by_dir.end()) return;
    // Released before the write, so that refusals left waiting by a failed save can be claimed
    // again.
    found->second.flush_claimed = false;
    if (found->second.events.empty()) return;
  }
  write_with(data_dir, std::nullopt, effects);
}

void flush_receive_logs() {
  // The names are collected first because flush_receive_log takes the push-settings lock and then
  // the map's lock. Calling it inside the loop would lock the map twice and reverse the lock
  // order.
  std::vector<std::string> dirs;
  {
    WaitingLogs& w = waiting_logs();
    const std::lock_guard lock(w.lock);
    for (const auto& [dir, log] : w.by_dir)
      if (!log.events.empty()) dirs.push_back(dir);
  }
  for (const std::string& dir : dirs) flush_receive_log(dir);
}

quarn_core::fs::RecordFile<std::vector<Target>> targets_file(const fs::path& data_dir,
                                                             const PushEffects& effects) {
  return {.path = targets_path(data_dir),
          .load = [data_dir] { return load_targets(data_dir); },
          .save = [data_dir, effects](const std::vector<Target>& targets) {
            return save_targets(data_dir, targets, effects);
          },
          .lock = &push_settings_lock()};
}

void record_target_result(const fs::path& data_dir, std::string_view id, std::string_view action,
                          bool ok, std::string_view detail, const PushEffects& effects) {
  namespace cfs = quarn_core::fs;
  (void)cfs::edit_record_file(
      targets_file(data_dir, effects),
      [&](std::vector<Target>& targets) -> quarn_core::Result<cfs::Edit> {
        const auto found = std::find_if(targets.begin(), targets.end(),
                                        [&](const Target& t) { return t.id == id; });
        if (found == targets.end()) return cfs::Edit::keep;
        // The detail is cleaned but, unlike in the receive log, not shortened.
        found->last = json::Object{{"action", json::Value(clean_text(action))},
                                   {"at", json::Value(now_text(*effects.clock))},
                                   {"detail", json::Value(clean_text(detail))},
                                   {"ok", json::Value(ok)}};
        return cfs::Edit::write;
      });
}

namespace {

// The host and port of a stored "scheme://host:port".
std::pair<std::string_view, std::string_view> host_and_port(std::string_view url) {
  const auto sep = url.find("://");
  const std::string_view rest = sep == std::string_view::npos ? std::string_view() : url.substr(sep + 3);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

// Also true for empty text, as std::all_of is on an empty range.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<Target> find_target(const fs::path& data_dir, std::string_view query) {
  const std::string_view q = quarn_core::text::trim(query);
  std::vector<Target> targets = load_targets(data_dir);
  // Rounds go from exact to loose, and the first hit ends the search. Id and name rank equally
  // here, so list order decides between a match by one and a match by the other.
  for (const Target& t : targets)
    if (t.id == q || quarn_core::text::ascii_iequals(t.name, q)) return t;
  if (const auto url = normalize_peer_url(q)) {
    for (const Target& t : targets)
      if (t.url == *url) return t;
  }
  const bool digits = all_digits(q);
  const Target* only = nullptr;
  std::size_t candidates = 0;
  // Example: with hosts "pc-7" and "pc-17", the query "7" fits both and finds nothing, while "-7"
  // fits only the first. An empty query fits every host, so this round then picks a target only
  // when a single one is stored.
  for (const Target& t : targets) {
    const auto [host, port] = host_and_port(t.url);
    if (host.ends_with(q) || (digits && q == port)) {
      only = &t;
      ++candidates;
    }
  }
  if (candidates == 1) return *only;
  return std::nullopt;
}

json::Value target_view(const Target& target) {
  const std::string key = normalize_receive_key(target.key);
  // The key is normalised first, so hyphens do not count towards the four symbols. The length test
  // is needed because size() - 4 would wrap around for a shorter key and substr would throw.
  const std::string tail = key.size() <= 4 ? key : key.substr(key.size() - 4);
  return json::Object{{"added_at", json::Value(target.added_at)},
                      {"id", json::Value(target.id)},
                      {"key_tail", json::Value(tail)},
                      {"last", target.last ? *target.last : json::Value(nullptr)},
                      {"name", json::Value(target.name)},
                      {"url", json::Value(target.url)}};
}

// Events keep their stored order, newest first. The pass phrase is normalised and then grouped, so
// it looks the same however it was written in the file.
json::Value receive_view(const ReceiveSettings& settings, std::string_view machine) {
  json::Array events;
  events.reserve(settings.events.size());
  for (const ReceiveEvent& e : settings.events) events.push_back(quarn_core::record::to_value(e));
  return json::Object{{"enabled", json::Value(settings.enabled)},
                      {"events", json::Value(std::move(events))},
                      {"key", json::Value(format_receive_key(normalize_receive_key(settings.key)))},
                      {"key_created_at", json::Value(settings.key_created_at)},
                      {"local", json::Value(true)},
                      {"machine", json::Value(machine)}};
}

}  // namespace halvane::push
