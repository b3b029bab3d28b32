#pragma once
// Reading and changing the two push files, the pass-phrase rules and the
// views of targets and of the receive settings. Everything here that reads or
// writes a file, or takes the push-settings lock, blocks: callers on an event
// loop run it through run_blocking.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs/edit_record_file.hpp"
#include "core/json/value.hpp"
#include "server/push/primitives.hpp"
#include "server/push/records.hpp"

namespace halvane::push {

inline constexpr std::string_view kReceiveFileName = "push-receive.json";
inline constexpr std::string_view kTargetsFileName = "push-targets.json";

[[nodiscard]] std::filesystem::path receive_settings_path(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path targets_path(const std::filesystem::path& data_dir);

// One process-wide lock around every load-change-save of the two files. Not
// re-entrant, and never held across a network call or together with the
// verification lock. load_* and save_* take no lock: whoever changes a file
// with them holds this around the whole change.
[[nodiscard]] std::mutex& push_settings_lock();

// push-targets.json as one edit (quarn_core::fs::edit_record_file) sees it:
// load_targets and save_targets under the push-settings lock. Every change
// of the list and of a target's outcome goes through it.
[[nodiscard]] quarn_core::fs::RecordFile<std::vector<Target>> targets_file(
    const std::filesystem::path& data_dir, const PushEffects& effects = {});

// Never fail: a missing, unreadable or undecodable file reads as the
// defaults (receiving off, no pass phrase, no events) or no targets. The
// receive settings include the log's refusals not yet written (below).
[[nodiscard]] ReceiveSettings load_receive_settings(const std::filesystem::path& data_dir);
[[nodiscard]] std::vector<Target> load_targets(const std::filesystem::path& data_dir);

// Pretty JSON and a line feed, replaced atomically, readable by the owner
// only (the file holds pass phrases). A save of the receive settings writes
// whatever refusals were waiting, as the settings were loaded with them. A file there that does not decode is
// first kept as "<name>.bad-<YYYYmmdd-HHMMSS>" (its targets or log would be
// lost otherwise). Errors read "写入 <path> 失败" above their cause.
[[nodiscard]] quarn_core::Status save_receive_settings(const std::filesystem::path& data_dir,
                                                       const ReceiveSettings& settings,
                                                       const PushEffects& effects = {});
[[nodiscard]] quarn_core::Status save_targets(const std::filesystem::path& data_dir,
                                              const std::vector<Target>& targets,
                                              const PushEffects& effects = {});

// Pass phrases: 16 symbols of this alphabet (no 0, 1, I or O to misread).
inline constexpr std::string_view kKeyAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kKeyLength = 16;

// The ASCII letters and digits of `text`, letters upper-cased; the alphabet
// is not checked. A pass phrase is usable when this has 16 characters.
[[nodiscard]] std::string normalize_receive_key(std::string_view text);
// Groups of four bytes joined by "-".
[[nodiscard]] std::string format_receive_key(std::string_view text);
// 16 symbols from 16 random bytes (each byte's low five bits); the random
// source's error when it fails.
[[nodiscard]] quarn_core::Result<std::string> generate_receive_key(
    const os::RandomBytes& random = &os::os_random_bytes);

// Switches receiving on or off and saves; switching on makes a pass phrase
// when the stored one is not usable (a usable one stays as written). Returns
// the settings as saved, or the random source's or the save's error.
[[nodiscard]] quarn_core::Result<ReceiveSettings> set_receive_enabled(
    const std::filesystem::path& data_dir, bool on, const PushEffects& effects = {});
// A new pass phrase, whether receiving is on or off.
[[nodiscard]] quarn_core::Result<ReceiveSettings> rotate_receive_key(
    const std::filesystem::path& data_dir, const PushEffects& effects = {});

inline constexpr std::size_t kEventFromChars = 60;
inline constexpr std::size_t kEventDetailChars = 200;

// Logs the attempt (info on success, warn on failure, texts whole) and puts
// it first in the receive log, `from` and `detail` shortened, the 30 newest
// kept. A failing save is ignored: a full disk never fails a push step.
void record_receive_event(const std::filesystem::path& data_dir, std::string_view ip,
                          std::string_view from, std::string_view action, bool ok,
                          std::string_view detail, const PushEffects& effects = {});

// Refusals reach the receive log without a write of their own when the file
// was written less than this long ago: they wait in memory, where every load
// sees them, and go out with the next write. A flood of refused requests thus
// costs at most one write a second, and the log shows the same 30 newest.
inline constexpr std::chrono::milliseconds kRefusalWriteInterval{1000};

// record_receive_event for a refused request, written at once only when the
// last write is at least kRefusalWriteInterval old.
void record_receive_refusal(const std::filesystem::path& data_dir, std::string_view ip,
                            std::string_view action, std::string_view detail,
                            const PushEffects& effects = {});

// When refusals wait and nobody has yet been told: how long until their
// write is due (zero when it is due now). The caller that gets an answer
// runs flush_receive_log then; later callers get none until that flush.
[[nodiscard]] std::optional<std::chrono::milliseconds> claim_receive_log_flush(
    const std::filesystem::path& data_dir, const PushEffects& effects = {});

// Writes the waiting refusals of `data_dir`, or of every data directory;
// nothing when none wait. A failing save is ignored (they go on waiting).
void flush_receive_log(const std::filesystem::path& data_dir, const PushEffects& effects = {});
void flush_receive_logs();

// Sets `last` of the first target whose id is exactly `id` to
// {action, at, detail, ok}; with no such target nothing is written. A failing
// save is ignored.
void record_target_result(const std::filesystem::path& data_dir, std::string_view id,
                          std::string_view action, bool ok, std::string_view detail,
                          const PushEffects& effects = {});

// The target a user means by `query` (trimmed): its id, or its name without
// ASCII case; else the one whose address equals the query normalised as a
// peer address; else the only one whose host ends with the query or, for a
// query of digits, whose port it is. None when nothing or several match.
[[nodiscard]] std::optional<Target> find_target(const std::filesystem::path& data_dir,
                                                std::string_view query);

// What a target list shows: never the whole pass phrase, only `key_tail`.
[[nodiscard]] quarn_core::json::Value target_view(const Target& target);

// The settings page's view, for requests from this computer only: it shows
// the whole pass phrase.
[[nodiscard]] quarn_core::json::Value receive_view(const ReceiveSettings& settings,
                                                   std::string_view machine = host_name());

}  // namespace halvane::push
