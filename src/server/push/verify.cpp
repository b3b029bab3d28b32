/*
 * Decides whether a signed push request may pass, in two stages that share one in-memory guard per
 * data directory. The head stage turns the headers into a SignedHead or a Refusal without touching
 * the body; the digest stage recomputes the signature from that SignedHead and the body's SHA-256,
 * tests the nonce and stores it. Both test the peer's lock-out first and count failures under the
 * same lock, while receive-log entries wait until it is released. The digest stage relies on the
 * head stage having run, because it repeats neither the clock test nor the format checks.
 */
#include "server/push/verify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <vector>

#include "core/async/loop_thread.hpp"
#include "core/async/run_blocking.hpp"
#include "core/fs/read_file.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/hash/sha256.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/os/os_error.hpp"
#include "core/text/path_text.hpp"
#include "server/logging/init.hpp"
#include "server/peer/ip_address.hpp"
#include "server/peer/peer.hpp"
#include "server/push/settings.hpp"
#include "server/push/signing.hpp"

namespace halvane::push {

namespace fs = std::filesystem;

namespace {

// Requests without a readable peer address share this key, so they also share one failure count
// and one lock-out.
constexpr std::string_view kUnknownPeerAddress = "0.0.0.0";
constexpr std::size_t kHashChunk = 1 << 20;

// Every guard, by data directory; entries stay for the life of the process.
struct Registry {
  std::mutex lock;  // the verification lock
  // Map nodes do not move, so a guard reference stays valid when another directory is added.
  std::map<std::string, ReceiveGuard, std::less<>> guards;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Paths that name the same folder component by component share one key:
// repeated separators, "." parts and a trailing separator do not count.
std::string guard_key(const fs::path& dir) {
  // "/srv//data/./" splits into "/", "srv", "data", "." and an empty part, which gives
  // "/srv/data". Symlinks and ".." are not resolved, so such spellings get a guard of their own.
  std::string key;
  for (const fs::path& part : dir) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    // The root part already ends in a separator; adding another would turn "/srv" into "//srv".
    if (!key.empty() && key.back() != '/') key.push_back('/');
    key += s;
  }
  return key;
}

fs::path nonce_file(const fs::path& dir) { return dir / kNonceFileName; }

// Whether a request stamped `stamp` could still pass the clock test at
// `wall_sec` or later: its nonce must be kept until then.
bool stamp_may_pass(std::int64_t stamp, std::int64_t wall_sec) {
  // The bound is inclusive like the clock test's: at wall_sec 1000 a stamp of 700 is kept and 699
  // is not. Stamps ahead of the clock are kept, since they become valid or stay valid later.
  return stamp >= wall_sec || wall_sec - stamp <= kAllowedSkewSec;
}

// The nonces the last process accepted, as push-nonces.json keeps them:
// {"nonces":[{"nonce":"…","ts":…},…]}. A missing or unreadable file holds
// none; an entry that does not read is skipped.
void load_nonces(ReceiveGuard& guard, const fs::path& dir, const PushEffects& effects) {
  auto text = quarn_core::fs::read_whole_file(nonce_file(dir));
  if (!text) return;
  auto doc = quarn_core::json::parse(*text);
  if (!doc || !doc->is_object()) return;
  const auto* list = doc->as_object().find("nonces");
  if (list == nullptr || !list->is_array()) return;
  // A steady-clock instant means nothing to another process, so the file holds none. Loaded nonces
  // count as accepted now and are held for the full retention time from here.
  const MonoTime now = effects.clock->monotonic();
  const std::int64_t wall_sec = effects.clock->now_ms() / 1000;
  for (const quarn_core::json::Value& entry : list->as_array()) {
    if (!entry.is_object()) continue;
    const auto* nonce = entry.as_object().find("nonce");
    const auto* ts = entry.as_object().find("ts");
    if (nonce == nullptr || !nonce->is_string() || ts == nullptr) continue;
    std::int64_t stamp = 0;
    // An integer may arrive in either kind. One above INT64_MAX has no signed value, so its entry
    // is skipped, as is a stamp of another kind.
    if (ts->kind() == quarn_core::json::Kind::i64) {
      stamp = ts->as_i64();
    } else if (ts->kind() == quarn_core::json::Kind::u64 &&
               ts->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      stamp = static_cast<std::int64_t>(ts->as_u64());
    } else {
      continue;
    }
    // The clock test already refuses a request with an older stamp, so its nonce need not be
    // remembered.
    if (!stamp_may_pass(stamp, wall_sec)) continue;
    // If the file repeats a nonce, the first entry wins.
    guard.seen_nonces.try_emplace(nonce->as_string(), SeenNonce{.accepted = now, .stamp = stamp});
  }
}

// Under the verification lock; the whole file is replaced.
quarn_core::Status save_nonces(const ReceiveGuard& guard, const fs::path& dir,
                               const PushEffects& effects) {
  const std::int64_t wall_sec = effects.clock->now_ms() / 1000;
  quarn_core::json::Array list;
  for (const auto& [nonce, seen] : guard.seen_nonces) {
    // The file can hold fewer nonces than memory: one stamped at its acceptance leaves the file
    // after 300 s but stays in the map until the 660 s retention is over.
    if (!stamp_may_pass(seen.stamp, wall_sec)) continue;
    list.push_back(quarn_core::json::Object{{"nonce", quarn_core::json::Value(nonce)},
                                            {"ts", quarn_core::json::Value(seen.stamp)}});
  }
  std::string text = quarn_core::json::to_compact(quarn_core::json::Value(
      quarn_core::json::Object{{"nonces", quarn_core::json::Value(std::move(list))}}));
  text.push_back('\n');
  const auto& sync = effects.sync != nullptr ? *effects.sync : quarn_core::fs::system_sync_calls();
  auto written = quarn_core::fs::write_file_atomic(nonce_file(dir), text, true,
                                                   quarn_core::fs::ForcedMode{0600}, sync);
  if (!written) return std::unexpected(written.error().error());
  return {};
}

// The state of `dir`, made from push-nonces.json the first time.
ReceiveGuard& guard_of(Registry& r, const fs::path& dir, const PushEffects& effects) {
  // The caller holds the verification lock, so no other request can see the new guard before its
  // stored nonces are in it.
  auto [it, made] = r.guards.try_emplace(guard_key(dir));
  if (made) load_nonces(it->second, dir, effects);
  return it->second;
}

// A header counts when its first value is visible ASCII (tabs allowed).
std::optional<std::string> push_header(const http::HeaderMap& headers, std::string_view name) {
  const auto v = headers.first(name);
  if (!v) return std::nullopt;
  // An empty value passes the loop and counts as present, so an empty nonce is refused as
  // malformed and counted, not treated as an unsigned request.
  for (const char c : *v) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  return std::string(*v);
}

// The failure key is the parsed address written back as text, not the header's own spelling. A
// missing or unparsable header falls back to the shared key.
std::string peer_address(const http::HeaderMap& headers) {
  if (const auto v = push_header(headers, peer::kPeerIpHeader))
    if (const auto ip = peer::IpAddress::parse(*v)) return ip->to_string();
  return std::string(kUnknownPeerAddress);
}

bool nonce_form(std::string_view nonce) {
  if (nonce.size() < kNonceMinChars || nonce.size() > kNonceMaxChars) return false;
  for (const char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

// Digits after one optional sign, within a signed 64-bit integer.
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checking the digits first also refuses a second sign: "+-5" would otherwise lose its plus and
  // be read as -5.
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a minus but no plus.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  // A value such as 9223372036854775808 sets ec to out of range and is refused rather than
  // clamped.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::uint64_t abs_difference(std::int64_t a, std::int64_t b) {
  // Signed subtraction could overflow for a stamp near INT64_MIN. Unsigned arithmetic wraps to the
  // right distance: for 5 and -3 it gives 8.
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

bool lock_running(const FailureRecord& r, MonoTime now) {
  return r.locked_until && now < *r.locked_until;
}

// Drops records whose window is over and that carry no running lock, all but
// the one of `keep`.
void drop_spent_records(ReceiveGuard& guard, MonoTime now, const std::string& keep) {
  // A lock can outlast its window: a fifth failure at minute nine locks until minute nineteen. The
  // window's age alone is therefore not enough to drop a record.
  std::erase_if(guard.failures, [&](const auto& entry) {
    const auto& [peer, r] = entry;
    return peer != keep && now - r.first_failure > kFailureWindow && !lock_running(r, now);
  });
}

// Under the verification lock.
void count_failure(ReceiveGuard& guard, const std::string& peer, MonoTime now) {
  // A new record starts at zero because the increment below counts this failure too.
  const auto [it, made] =
      guard.failures.try_emplace(peer, FailureRecord{.first_failure = now, .locked_until = {}, .count = 0});
  // The limit starts a sweep rather than capping the map; records with an open window or a running
  // lock stay. The current peer is kept because it is looked up again right after.
  if (made && guard.failures.size() > kMaxFailureRecords) drop_spent_records(guard, now, peer);
  FailureRecord& r = guard.failures.at(peer);
  // A request that passed the head before a lock began neither restarts nor
  // extends that lock.
  if (lock_running(r, now)) return;
  // A lock that has ended still has locked_until set, and that forces a fresh record. Five
  // failures at one instant lock for 600 s, and exactly 600 s later the window test still holds;
  // without the second condition the old count would go on.
  if (now - r.first_failure <= kFailureWindow && !r.locked_until) {
    ++r.count;
    if (r.count >= kLockThreshold) {
      r.locked_until = now + kLockDuration;
      logging::logger(kLogTarget)
          .warn("下发接收：{} 连续 {} 次核验失败，锁定 {} 分钟", peer, kLockThreshold,
                std::chrono::duration_cast<std::chrono::minutes>(kLockDuration).count());
    }
    return;
  }
  // The window or the lock is over, so this failure is the first of a new window.
  r = FailureRecord{.first_failure = now, .locked_until = {}, .count = 1};
}

std::optional<Refusal> lock_out_refusal(const ReceiveGuard& guard, const std::string& peer,
                                        MonoTime now) {
  const auto found = guard.failures.find(peer);
  if (found == guard.failures.end() || !lock_running(found->second, now)) return std::nullopt;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(*found->second.locked_until - now).count();
  // Rounded up so that the text does not promise too short a wait: 600 s gives 10, 61 s gives 2,
  // and less than a second gives 1 through the lower bound.
  const auto minutes = std::max<std::int64_t>(1, (seconds + 59) / 60);
  return Refusal{RefusalReason::locked_out, fmt::format(kLockedOutText, minutes)};
}

}  // namespace

quarn_core::Error Refusal::error() const {
  using quarn_core::ErrorKind;
  switch (reason) {
    case RefusalReason::locked_out: return quarn_core::Error(ErrorKind::rate_limited, message);
    case RefusalReason::receiving_off: return quarn_core::Error(ErrorKind::forbidden, message);
    case RefusalReason::body_unreadable:
    case RefusalReason::nonce_unsaved: return quarn_core::Error(ErrorKind::internal, message);
    // These reasons leave the switch for the shared unauthenticated result below. With no default
    // label, a compiler can warn when a new reason is not handled here.
    case RefusalReason::unsigned_request:
    case RefusalReason::malformed:
    case RefusalReason::clock_skew:
    case RefusalReason::bad_signature:
    case RefusalReason::replay: break;
  }
  return quarn_core::Error(quarn_core::ErrorKind::unauthenticated, message);
}

namespace {

Refusal refusal(RefusalReason reason, std::string_view text) {
  return Refusal{reason, std::string(text)};
}

// After the verification lock is released.
void log_refusal(const fs::path& data_dir, const std::string& peer_label, std::string_view action,
                 const Refusal& r, const PushEffects& effects) {
  // These reasons do not speak about the sender's proof. The two storage failures are written to
  // the process log where they arise.
  if (r.reason == RefusalReason::receiving_off || r.reason == RefusalReason::body_unreadable ||
      r.reason == RefusalReason::nonce_unsaved)
    return;
  record_receive_refusal(data_dir, peer_label, action, r.message, effects);
}

// Equal lengths take the same time whatever the bytes.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // The differences are gathered over the whole text. Stopping at the first one would let the
  // response time show how many leading characters were right.
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Checked<SignedHead> verify_head(const fs::path& data_dir, const http::HeaderMap& headers,
                                std::string_view target, std::string_view method,
                                std::string_view action, const PushEffects& effects) {
  const auto ts = push_header(headers, kTimestampHeader);
  const auto nonce = push_header(headers, kNonceHeader);
  const auto sig = push_header(headers, kSignatureHeader);
  const std::string peer = peer_address(headers);
  // Read before the verification lock is taken: the lock covers memory only.
  const ReceiveSettings settings = load_receive_settings(data_dir);
  std::string key = normalize_receive_key(settings.key);

  // Declared outside the locked block so that the refusal can be logged once the lock is gone.
  std::optional<Refusal> refused;
  {
    const MonoTime now = effects.clock->monotonic();
    Registry& r = registry();
    const std::lock_guard lock(r.lock);
    ReceiveGuard& guard = guard_of(r, data_dir, effects);
    // Tested before everything else, so a locked-out peer gets this answer even for a correct
    // request or while receiving is off.
    refused = lock_out_refusal(guard, peer, now);
    // A pass phrase that does not have the full length after normalising counts as switched off.
    // This exit neither counts a failure nor writes the receive log.
    if (!refused && (!settings.enabled || key.size() != kKeyLength))
      return std::unexpected(refusal(RefusalReason::receiving_off, kReceivingOffText));
    if (!refused) {
      if (!ts || !nonce || !sig) {
        refused = refusal(RefusalReason::unsigned_request, kUnsignedText);
      } else if (!nonce_form(*nonce)) {
        refused = refusal(RefusalReason::malformed, kMalformedText);
      } else if (const auto stamp = parse_timestamp(*ts); !stamp) {
        refused = refusal(RefusalReason::malformed, kMalformedText);
      } else {
        const std::int64_t wall_sec = effects.clock->now_ms() / 1000;
        const std::uint64_t skew = abs_difference(wall_sec, *stamp);
        // The skew counts in both directions and the limit itself passes: 300 s is accepted, 301 s
        // is refused.
        if (skew > static_cast<std::uint64_t>(kAllowedSkewSec))
          refused = Refusal{RefusalReason::clock_skew, fmt::format(kSkewText, skew, kAllowedSkewSec)};
      }
      // Only a request that carries a signature counts: any web page can
      // make a browser send one without, from the sender's own address.
      if (refused && refused->reason != RefusalReason::unsigned_request)
        count_failure(guard, peer, now);
    }
  }
  if (refused) {
    log_refusal(data_dir, peer::peer_ip_label(headers), action, *refused, effects);
    return std::unexpected(std::move(*refused));
  }

  // Cannot be empty here: without a refusal, the header was present and the same text has already
  // been parsed above.
  const std::int64_t stamp = *parse_timestamp(*ts);
  // The signature is later compared byte for byte, so its letter case is folded once here.
  std::string lower_sig = *sig;
  for (char& c : lower_sig)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The timestamp is carried as text because the digest stage signs that text, not its value. The
  // key travels along as well, so a pass phrase changed while the body arrives does not affect
  // this request.
  return SignedHead{
      .data_dir = data_dir,
      .peer = peer,
      .peer_label = peer::peer_ip_label(headers),
      .action = std::string(action),
      .method = std::string(method),
      .target = target.empty() ? std::string("/") : std::string(target),
      .timestamp = *ts,
      .stamp = stamp,
      .nonce = *nonce,
      .signature = std::move(lower_sig),
      .key = std::move(key),
      .effects = effects,
  };
}

Checked<void> verify_digest(const SignedHead& head, std::string_view body_sha256_hex) {
  // Computed before the lock is taken, so other requests do not wait for it.
  const std::string expected = sign_request_digest(head.key, head.method, head.target,
                                                   head.timestamp, head.nonce, body_sha256_hex);
  std::optional<Refusal> refused;
  {
    const MonoTime now = head.effects.clock->monotonic();
    Registry& r = registry();
    const std::lock_guard lock(r.lock);
    ReceiveGuard& guard = guard_of(r, head.data_dir, head.effects);
    // Other requests of this peer may have locked it while the body came in.
    refused = lock_out_refusal(guard, head.peer, now);
    if (!refused) {
      // The signature comes before the replay test, so a request with a wrong one never records
      // its nonce and cannot use up a genuine sender's.
      if (!same_text(head.signature, expected)) {
        refused = refusal(RefusalReason::bad_signature, kBadSignatureText);
      } else {
        // An instant in the future (a clock that went back) is kept.
        std::erase_if(guard.seen_nonces, [&](const auto& e) {
          return now >= e.second.accepted && now - e.second.accepted >= kNonceRetention;
        });
        // The insertion is the replay test: it fails if the nonce is already there, so looking up
        // and recording are one step under the lock.
        if (!guard.seen_nonces.try_emplace(head.nonce, SeenNonce{.accepted = now, .stamp = head.stamp})
                 .second)
          refused = refusal(RefusalReason::replay, kReplayText);
      }
      if (refused) {
        // A replay counts as a failure just like a bad signature.
        count_failure(guard, head.peer, now);
      } else {
        // A success clears the peer's record: after four failures and one accepted request, it
        // again takes five to lock.
        guard.failures.erase(head.peer);
        // Stored before the request passes: one accepted and then killed
        // with the process must still be known to the next one.
        if (auto saved = save_nonces(guard, head.data_dir, head.effects); !saved) {
          const std::string cause = saved.error().joined();
          logging::logger(kLogTarget).warn("保存 {} 失败：{}", kNonceFileName, cause);
          refused = Refusal{RefusalReason::nonce_unsaved, fmt::format(kNonceUnsavedText, cause)};
        }
      }
    }
  }
  if (refused) {
    log_refusal(head.data_dir, head.peer_label, head.action, *refused, head.effects);
    return std::unexpected(std::move(*refused));
  }
  return {};
}

std::optional<FailureRecord> failure_record(const fs::path& data_dir, std::string_view peer) {
  Registry& r = registry();
  const std::lock_guard lock(r.lock);
  // A query may be the first use of a directory; it then loads the stored nonces too, with default
  // effects.
  const ReceiveGuard& guard = guard_of(r, data_dir, PushEffects{});
  const auto found = guard.failures.find(std::string(peer));
  if (found == guard.failures.end()) return std::nullopt;
  // Returned as a copy, usable after the lock is released. The record may be spent, so a caller
  // has to compare its times with the clock.
  return found->second;
}

quarn_core::Result<std::string> sha256_file_hex(const fs::path& path) {
  quarn_core::assert_not_on_loop("hashing");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(quarn_core::os::error(
        fmt::format("读取请求内容失败：{}", quarn_core::text::path_text(path)), errno));
  quarn_core::hash::Sha256 sha;
  std::vector<char> chunk(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // End of file; an empty body still yields a digest, that of no bytes.
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(quarn_core::os::error(
          fmt::format("读取请求内容失败：{}", quarn_core::text::path_text(path)), err));
    }
    sha.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return sha.finish_hex();
}

quarn_core::Async<Checked<void>> verify_body(const SignedHead& head, std::string_view body) {
  // The lambda borrows from the caller and from this frame, which stays suspended until the pool
  // has finished.
  co_return co_await quarn_core::run_blocking(
      [&head, body]() { return verify_digest(head, quarn_core::hash::sha256_hex(body)); });
}

quarn_core::Async<Checked<void>> verify_body(const SignedHead& head, const http::SpooledBody& body) {
  co_return co_await quarn_core::run_blocking([&head, &body]() -> Checked<void> {
    auto digest = sha256_file_hex(body.path());
    // A read failure on this machine says nothing about the sender, so it returns before anything
    // is counted against the peer.
    if (!digest) {
      logging::logger(kLogTarget).warn("{}", digest.error().joined());
      return std::unexpected(Refusal{RefusalReason::body_unreadable, digest.error().joined()});
    }
    return verify_digest(head, *digest);
  });
}

Checked<void> verify_incoming(const fs::path& data_dir, const http::HeaderMap& headers,
                              std::string_view target, std::string_view method,
                              std::string_view body, std::string_view action,
                              const PushEffects& effects) {
  // The body is hashed only after the head has passed, so a refused request costs no hashing.
  auto head = verify_head(data_dir, headers, target, method, action, effects);
  if (!head) return std::unexpected(std::move(head.error()));
  return verify_digest(*head, quarn_core::hash::sha256_hex(body));
}

}  // namespace halvane::push
