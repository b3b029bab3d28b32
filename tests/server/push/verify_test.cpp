/*
 * Checks how signed push requests are accepted or refused, and what each outcome leaves behind in
 * the failure count, the receive log and the nonce store. The fixture supplies a temporary data
 * directory, a clock moved by hand and the effects handed to the push code. A test edits a
 * SignedRequest, headers_of turns it into headers, and verify passes them on. Verification state
 * belongs to the data directory, so requests sent to one directory affect each other through
 * nonces, counts and locks. Later tests call the head and body stages separately and run
 * verifications in parallel.
 */
#include "server/push/verify.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hash/sha256.hpp"
#include "server/logging/init.hpp"
#include "server/peer/ip_address.hpp"
#include "server/peer/peer.hpp"
#include "server/push/settings.hpp"
#include "server/push/signing.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace push = halvane::push;
using push::RefusalReason;

// Sixteen characters without dashes; one character less is treated as receiving being off, see
// ReceivingOffIsNeitherCountedNorLogged.
constexpr std::string_view kVerifyKey = "B4NW8TCF2GHZ6YEA";
constexpr std::string_view kHello = "/api/push/in/hello";

// A signed request as a sender makes it; a case changes what it sends.
struct SignedRequest {
  std::string method = "GET";
  std::string target = std::string(kHello);  // what is signed
  std::string sent_target;                    // what arrives; empty: the same
  std::optional<std::string> ts;              // empty: the receiver's wall time now
  // The default is a fixed value, so a second accepted request in the same directory needs another
  // nonce or it is refused as a replay.
  std::optional<std::string> nonce = "00112233445566778899aabbccddeeff";
  std::optional<std::string> sig;  // empty: the right one
  // The sender's pass phrase. Changing it leaves the receiver's file alone, which is how the tests
  // produce a wrong signature.
  std::string key = std::string(kVerifyKey);
  std::string body;
  std::optional<std::string> peer = "10.0.0.9";
  // Separate flags, because an empty ts or sig already means "use the right value"; an empty nonce
  // or peer simply drops its header.
  bool send_ts = true, send_sig = true;
};

// ASSERT_TRUE returns from this helper only, so after a failed save the calling test is marked as
// failed but runs on.
void write_receive_file(const fs::path& dir, bool enabled, std::string_view key,
                        const push::PushEffects& effects = {}) {
  push::ReceiveSettings s;
  s.enabled = enabled;
  s.key = key;
  ASSERT_TRUE(push::save_receive_settings(dir, s, effects));
}

class PushVerify : public ::testing::Test {
 public:
  PushVerify() {
    // Must come before fresh_state, which already saves through effects. The pointer refers to a
    // member of the same fixture, so it lives as long as effects does.
    effects.clock = &clock;
    fresh_state();
  }
  // A new data directory has a verification state of its own.
  void fresh_state() {
    // Destroys the old directory before the new one is made; a plain assignment would do it in the
    // opposite order.
    tmp.reset();
    tmp = std::make_unique<halvane_test::TempDir>();
    write_receive_file(dir(), true, kVerifyKey, effects);
  }
  [[nodiscard]] fs::path dir() const { return tmp->data_dir(); }
  // Whole seconds, with the milliseconds cut off: 1767225600999 ms becomes "1767225600".
  [[nodiscard]] std::string now_ts() const { return std::to_string(clock.now_ms() / 1000); }

  halvane::http::HeaderMap headers_of(const SignedRequest& r) const {
    // Taken once, so that the header and the signed text carry the same stamp.
    const std::string ts = r.ts.value_or(now_ts());
    halvane::http::HeaderMap h;
    if (r.peer) h.add(halvane::peer::kPeerIpHeader, *r.peer);
    if (r.send_ts) h.add(push::kTimestampHeader, ts);
    if (r.nonce) h.add(push::kNonceHeader, *r.nonce);
    // Signs r.target, not sent_target, and the body held in r, so a case can deliver something
    // other than what was signed. A missing nonce is signed as an empty string.
    if (r.send_sig)
      h.add(push::kSignatureHeader,
            r.sig.value_or(push::sign_request(r.key, r.method, r.target, ts, r.nonce.value_or(""),
                                              r.body)));
    return h;
  }

  // Const although a call changes counts, nonces and the log: that state is kept by the push code
  // for the data directory, not in the fixture.
  push::Checked<void> verify(const SignedRequest& r) const { return verify_in(dir(), r); }
  push::Checked<void> verify_in(const fs::path& data_dir, const SignedRequest& r) const {
    return push::verify_incoming(data_dir, headers_of(r),
                                 r.sent_target.empty() ? r.target : r.sent_target, r.method, r.body,
                                 "试连", effects);
  }

  // Gives 0 both for a missing record and for a count of zero; a test that has to tell them apart
  // asks failure_record itself.
  [[nodiscard]] std::uint32_t counted(std::string_view peer = "10.0.0.9") const {
    const auto rec = push::failure_record(dir(), peer);
    return rec ? rec->count : 0;
  }
  // Newest first, and including events that have not been written to the file yet.
  [[nodiscard]] std::vector<push::ReceiveEvent> receive_log() const {
    return push::load_receive_settings(dir()).events;
  }

  // Held by pointer so that fresh_state can replace the directory within one test.
  std::unique_ptr<halvane_test::TempDir> tmp;
  halvane_test::ManualClock clock;
  push::PushEffects effects;
};

struct VerifyCase {
  std::string name;
  // Gets the fixture as well, so that stamps and signatures can be made from its clock at the
  // moment the case runs.
  std::function<void(SignedRequest&, const PushVerify&)> change;
  std::optional<RefusalReason> refused;  // none: passes
  std::string message;                   // when refused and not empty
};

// Built by a fixture so that cases can read its clock.
class PushVerifyTable : public PushVerify {
 public:
  // Sends one request and checks the answer together with its traces. The expected count of 1 and
  // log size of 1 are exact, so the data directory must be fresh.
  void run(const VerifyCase& c) {
    SignedRequest r;
    c.change(r, *this);
    const auto got = verify(r);
    if (!c.refused) {
      EXPECT_TRUE(got) << got.error().message;
      EXPECT_EQ(counted(), 0U);
      EXPECT_TRUE(receive_log().empty());
      return;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().reason, *c.refused);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message);
    }
    // Refusals fall into three groups here: receiving_off leaves no trace, unsigned_request is
    // logged but not counted, the others are both logged and counted. nonce_unsaved fits none of
    // these and has a test of its own.
    const bool logged = *c.refused != RefusalReason::receiving_off;
    const bool counts = logged && *c.refused != RefusalReason::unsigned_request;
    const bool known = r.peer && halvane::peer::IpAddress::parse(*r.peer);
    EXPECT_EQ(counted(known ? *r.peer : "0.0.0.0"), counts ? 1U : 0U);
    const auto log = receive_log();
    if (!logged) {
      EXPECT_TRUE(log.empty());
      return;
    }
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].ip, known ? *r.peer : "未知");
    EXPECT_EQ(log[0].action, "试连");
    EXPECT_FALSE(log[0].ok);
    EXPECT_EQ(log[0].detail, got.error().message);
  }
};

// A stamp the given number of seconds away from the fixture's clock. That clock stands still
// between signing and verifying, which is what makes the edge between 300 and 301 seconds
// testable.
std::string shifted(const PushVerify& f, std::int64_t sec) {
  return std::to_string(f.clock.now_ms() / 1000 + sec);
}

TEST_F(PushVerifyTable, OneRequest) {
  using R = SignedRequest;
  using F = const PushVerify&;
  // Mostly pairs on either side of a limit: a skew of 300 passes and 301 does not; a nonce has 16
  // to 64 hex digits in either case. The lowest 64-bit stamp parses and is refused as skew, though
  // its distance from any clock after 1970 does not fit in 64 signed bits; 9223372036854775808 is
  // one too large to parse and is malformed.
  const std::vector<VerifyCase> cases = {
      {"as sent", [](R&, F) {}, std::nullopt, ""},
      {"skew 300 behind", [](R& r, F f) { r.ts = shifted(f, -300); }, std::nullopt, ""},
      {"skew 300 ahead", [](R& r, F f) { r.ts = shifted(f, 300); }, std::nullopt, ""},
      {"skew 301", [](R& r, F f) { r.ts = shifted(f, -301); }, RefusalReason::clock_skew,
       "两台机器的时钟差了 301 秒（超过 300 秒），请先校准时间"},
      {"skew of the whole range", [](R& r, F) { r.ts = "-9223372036854775808"; },
       RefusalReason::clock_skew, ""},
      {"signature in upper case",
       [](R& r, F f) {
         std::string s = push::sign_request(kVerifyKey, "GET", kHello, f.now_ts(), *r.nonce, "");
         // The cast is needed because std::toupper is undefined for negative values other than
         // EOF, and plain char may be signed.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r.sig = s;
       },
       std::nullopt, ""},
      {"signature of 63",
       [](R& r, F f) { r.sig = push::sign_request(kVerifyKey, "GET", kHello, f.now_ts(), *r.nonce, "").substr(1); },
       RefusalReason::bad_signature, "口令不对（或请求被改过）"},
      {"nonce of 15", [](R& r, F) { r.nonce = std::string(15, 'a'); }, RefusalReason::malformed,
       "签名格式不对"},
      {"nonce of 16", [](R& r, F) { r.nonce = std::string(16, 'a'); }, std::nullopt, ""},
      {"nonce of 64", [](R& r, F) { r.nonce = std::string(64, '9'); }, std::nullopt, ""},
      {"nonce of 65", [](R& r, F) { r.nonce = std::string(65, 'a'); }, RefusalReason::malformed, ""},
      {"nonce in upper case", [](R& r, F) { r.nonce = "00112233445566778899AABBCCDDEEFF"; },
       std::nullopt, ""},
      {"nonce with g", [](R& r, F) { r.nonce = "0011223344556677g899aabbccddeeff"; },
       RefusalReason::malformed, ""},
      {"ts with plus", [](R& r, F f) { r.ts = "+" + f.now_ts(); }, std::nullopt, ""},
      {"ts sign alone", [](R& r, F) { r.ts = "-"; }, RefusalReason::malformed, "签名格式不对"},
      {"ts blank", [](R& r, F) { r.ts = " "; }, RefusalReason::malformed, ""},
      {"ts fraction", [](R& r, F) { r.ts = "1767225600.5"; }, RefusalReason::malformed, ""},
      {"ts two signs", [](R& r, F) { r.ts = "+-1767225600"; }, RefusalReason::malformed, ""},
      {"ts overflow", [](R& r, F) { r.ts = "9223372036854775808"; }, RefusalReason::malformed, ""},
      {"no ts", [](R& r, F) { r.send_ts = false; }, RefusalReason::unsigned_request,
       "缺少下发签名（要从另一台 QUARN 的「下发到其他机器」发起）"},
      {"no nonce", [](R& r, F) { r.nonce.reset(); }, RefusalReason::unsigned_request, ""},
      {"no signature", [](R& r, F) { r.send_sig = false; }, RefusalReason::unsigned_request, ""},
      // A value with a byte outside visible ASCII counts as absent.
      {"nonce not text", [](R& r, F) { r.nonce = "00112233445566778899aabbccddee\x01"; },
       RefusalReason::unsigned_request, ""},
      {"query changed", [](R& r, F) {
         r.method = "POST";
         r.target = "/api/push/in/precheck?from=a";
         // The signature covers from=a while from=b arrives, so the receiver computes a different
         // one.
         r.sent_target = "/api/push/in/precheck?from=b";
       },
       RefusalReason::bad_signature, ""},
      {"body changed", [](R& r, F f) { r.sig = push::sign_request(kVerifyKey, "GET", kHello, f.now_ts(), *r.nonce, "x"); },
       RefusalReason::bad_signature, ""},
      {"method in lower case signs the same", [](R& r, F) { r.method = "get"; }, std::nullopt, ""},
      {"other pass phrase", [](R& r, F) { r.key = "B4NW8TCF2GHZ6YEB"; }, RefusalReason::bad_signature, ""},
      {"hand-written pass phrase form", [](R& r, F) { r.key = "b4nw-8tcf-2ghz-6yea"; }, std::nullopt, ""},
      {"no peer header counts under 0.0.0.0", [](R& r, F) {
         r.peer.reset();
         // One digit is below the minimum of 16, which gives a counted refusal whose record can
         // then be looked up under 0.0.0.0.
         r.nonce = "0";
       },
       RefusalReason::malformed, ""},
      {"peer header not an address counts under 0.0.0.0", [](R& r, F) {
         r.peer = "somewhere";
         r.nonce = "0";
       },
       RefusalReason::malformed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the default nonce would be a replay from the second passing case on, and counts
    // would add up until the address is locked.
    fresh_state();
    run(c);
  }
}

TEST_F(PushVerify, ReceivingOffIsNeitherCountedNorLogged) {
  halvane_test::LogCapture log(halvane::logging::logger(push::kLogTarget));
  struct Case {
    bool enabled;
    std::string key;
  };
  // Three ways of being off: the switch itself, a pass phrase of 15 characters and an empty one.
  for (const Case& c : std::vector<Case>{{false, std::string(kVerifyKey)}, {true, "B4NW8TCF2GHZ6YE"}, {true, ""}}) {
    SCOPED_TRACE(c.key);
    write_receive_file(dir(), c.enabled, c.key);
    // Even an unsigned request: the switch is tested before the headers.
    for (int i = 0; i < 6; ++i) {
      // Six tries for each setting, one more than the five counted failures that lock an address.
      SignedRequest r;
      r.send_sig = false;
      const auto got = verify(r);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), (push::Refusal{RefusalReason::receiving_off,
                                            "这台机器没有打开「接收下发」，请到它本机的设置页打开"}));
    }
  }
  EXPECT_EQ(counted(), 0U);
  EXPECT_TRUE(receive_log().empty());
  EXPECT_TRUE(log.lines().empty());
  // Nothing was locked meanwhile.
  write_receive_file(dir(), true, kVerifyKey);
  // The default nonce passes although 18 refused requests have already carried it, so a refusal
  // for receiving_off does not use a nonce up.
  EXPECT_TRUE(verify(SignedRequest{}));
}

TEST_F(PushVerify, ReplayWithinTheRetention) {
  SignedRequest r;
  ASSERT_TRUE(verify(r));
  const auto again = verify(r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (push::Refusal{RefusalReason::replay, "这个请求已经用过（重放），拒绝"}));
  EXPECT_EQ(counted(), 1U);

  // Stamped 300 s ahead, the request is still fresh 600 s after it was
  // accepted: its nonce must still be known then.
  SignedRequest ahead;
  ahead.nonce = std::string(32, 'c');
  // With T as the time of acceptance the stamp is T+300. At T+600 the skew is again exactly 300,
  // so only the remembered nonce can stop the request.
  ahead.ts = shifted(*this, 300);
  ASSERT_TRUE(verify(ahead));
  clock.advance(std::chrono::seconds(600));
  const auto late = verify(ahead);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().reason, RefusalReason::replay);

  // Past the retention the nonce is forgotten (a fresh stamp, the same nonce).
  clock.advance(std::chrono::seconds(61));
  // Now 661 s after acceptance. Together with the refusal at 600 s this brackets how long a
  // running process remembers a nonce.
  SignedRequest reused;
  reused.nonce = ahead.nonce;
  EXPECT_TRUE(verify(reused));
}

// A browser can be made to send requests without the push headers from the
// sender's own address (an image on any page): they are refused and logged,
// but never lock the sender out.
TEST_F(PushVerify, RequestsWithoutASignatureNeverLockOut) {
  SignedRequest unsigned_request;
  unsigned_request.send_sig = false;
  unsigned_request.send_ts = false;
  unsigned_request.nonce.reset();
  // Four times the number of failures that would lock the address if these requests were counted.
  for (int i = 0; i < 20; ++i) {
    const auto got = verify(unsigned_request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().reason, RefusalReason::unsigned_request);
  }
  EXPECT_EQ(counted(), 0U);
  EXPECT_EQ(receive_log().size(), 20U);
  EXPECT_TRUE(verify(SignedRequest{})) << "the real sender still gets through";

  // A request that carries the headers but not the right signature counts.
  SignedRequest bad;
  bad.key = "B4NW8TCF2GHZ6YEB";
  for (int i = 0; i < 5; ++i) {
    // Pads the number to 32 hex digits, a valid nonce, and differs in each round so that no try
    // can be taken for a replay of another.
    bad.nonce = fmt::format("{:032x}", i + 1);
    ASSERT_FALSE(verify(bad));
  }
  SignedRequest good;
  good.nonce = std::string(32, 'e');
  EXPECT_EQ(verify(good).error().reason, RefusalReason::locked_out);
}

// Refusals cost at most one write of push-receive.json a second; the ones in
// between wait in memory, where every load sees them.
TEST_F(PushVerify, RefusalsAreWrittenAtMostOnceASecond) {
  std::atomic<int> writes{0};
  // Stands in for the file and directory syncs: each file sync counts as one write, and 0 reports
  // success.
  const quarn_core::fs::SyncCalls counting{[&](int) {
                                             ++writes;
                                             return 0;
                                           },
                                           [](const fs::path&) {}};
  // Set only now, so the save made by the fixture's constructor is not counted.
  effects.sync = &counting;
  clock.advance(std::chrono::seconds(1));  // past the fixture's own write
  SignedRequest unsigned_request;
  unsigned_request.send_sig = false;
  // The clock does not move during the loop, so all refusals fall within one second. Unsigned
  // requests are used because they never lock, which would change the reason halfway.
  for (int i = 0; i < 3000; ++i) ASSERT_FALSE(verify(unsigned_request));
  EXPECT_EQ(writes, 1) << "the first one, the file being older than a second";
  const auto seen = receive_log();
  // The list is capped: of the 3000 refusals only this many are kept.
  EXPECT_EQ(seen.size(), push::kMaxReceiveEvents);
  // Counts the events in the file alone. Loading dir() would add those waiting in memory, so the
  // file is copied to another directory, which has no such state.
  const auto on_disk = [&] {
    halvane_test::TempDir other;
    fs::copy_file(push::receive_settings_path(dir()), push::receive_settings_path(other.data_dir()));
    return push::load_receive_settings(other.data_dir()).events.size();
  };
  EXPECT_EQ(on_disk(), 1U);

  // The write that is due goes out once, to whoever asks first.
  const auto due = push::claim_receive_log_flush(dir(), effects);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, std::chrono::milliseconds(1000));
  EXPECT_FALSE(push::claim_receive_log_flush(dir(), effects));
  clock.advance(*due);
  push::flush_receive_log(dir(), effects);
  // One write for all the waiting events, not one for each.
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(on_disk(), push::kMaxReceiveEvents);
  EXPECT_EQ(receive_log(), seen);
  EXPECT_FALSE(push::claim_receive_log_flush(dir(), effects)) << "nothing waits";

  // A second later a refusal is written at once again; a passing request's
  // own step is always written at once, with whatever waits.
  clock.advance(std::chrono::seconds(1));
  ASSERT_FALSE(verify(unsigned_request));
  EXPECT_EQ(writes, 3);
  // Same second as the refusal before it, so this one waits in memory and the number of writes
  // stays at 3.
  ASSERT_FALSE(verify(unsigned_request));
  EXPECT_EQ(writes, 3);
  push::record_receive_event(dir(), "10.0.0.9", "", "试连", true, "", effects);
  EXPECT_EQ(writes, 4);
  // The event that passed comes first, followed by the refusal that had been waiting; the same
  // write stored both.
  const auto events = receive_log();
  EXPECT_TRUE(events[0].ok);
  EXPECT_FALSE(events[1].ok);
  EXPECT_EQ(on_disk(), push::kMaxReceiveEvents);
  EXPECT_FALSE(push::claim_receive_log_flush(dir(), effects));
}

// What the next process over this data directory starts from: the push
// files as they are, with a verification state of its own.
void copy_push_files(const fs::path& from, const fs::path& to) {
  for (const std::string_view name : {push::kReceiveFileName, push::kNonceFileName}) {
    std::error_code ec;
    // The error_code overload does not throw, so a file that was never created is simply left out
    // of the copy.
    fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing, ec);
  }
}

TEST_F(PushVerify, AReplayAfterARestartIsRefused) {
  SignedRequest r;
  // With T as the current time the stamp is T+200, so the request stays within the allowed skew
  // until T+500.
  r.ts = shifted(*this, 200);  // a sender's clock ahead
  ASSERT_TRUE(verify(r));
  halvane_test::TempDir restarted;
  copy_push_files(dir(), restarted.data_dir());
  // The new directory has nothing in memory, so the replay can only be recognised from the copied
  // nonce file.
  const auto again = verify_in(restarted.data_dir(), r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().reason, RefusalReason::replay);

  // Once its stamp is past the allowed skew the request cannot pass anyway,
  // and a later process forgets its nonce.
  clock.advance(std::chrono::seconds(500));
  // At T+500 the skew is exactly 300, still allowed, so the nonce is what refuses the request.
  EXPECT_EQ(verify_in(restarted.data_dir(), r).error().reason, RefusalReason::replay)
      << "still the same process";
  clock.advance(std::chrono::seconds(1));
  // At T+501 the skew is 301. The answer changes from replay to clock_skew because the stamp is
  // tested before the nonce. It is the third failure in this directory, below the five that lock.
  EXPECT_EQ(verify_in(restarted.data_dir(), r).error().reason, RefusalReason::clock_skew);
  halvane_test::TempDir later;
  copy_push_files(restarted.data_dir(), later.data_dir());
  // Carries a current stamp with the old nonce, so it passes only if loading the file dropped the
  // entry stamped T+200.
  SignedRequest reused;
  reused.nonce = r.nonce;
  EXPECT_TRUE(verify_in(later.data_dir(), reused));
}

TEST_F(PushVerify, ANonceThatCannotBeStoredRefusesTheRequest) {
  // A directory under the file's name makes saving the nonces fail. Letting the request pass
  // anyway would leave nothing to recognise its replay by after a restart.
  fs::create_directory(dir() / push::kNonceFileName);
  const auto got = verify(SignedRequest{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().reason, RefusalReason::nonce_unsaved);
  EXPECT_EQ(got.error().error().kind(), quarn_core::ErrorKind::internal);
  // Only the start is compared, because the text in the brackets depends on the failure.
  EXPECT_TRUE(got.error().message.starts_with("记不下这次请求的编号（")) << got.error().message;
  EXPECT_EQ(counted(), 0U) << "the sender did nothing wrong";
  EXPECT_TRUE(receive_log().empty());
}

TEST_F(PushVerify, PassClearsTheCount) {
  SignedRequest bad;
  bad.key = "B4NW8TCF2GHZ6YEB";
  // Four failures are one short of the lock, so the correct request that follows can still pass.
  for (int i = 0; i < 4; ++i) {
    bad.nonce = fmt::format("{:032x}", i + 1);
    ASSERT_FALSE(verify(bad));
  }
  EXPECT_EQ(counted(), 4U);
  ASSERT_TRUE(verify(SignedRequest{}));
  // The record is removed, not set to zero, which counted could not show.
  EXPECT_FALSE(push::failure_record(dir(), "10.0.0.9"));
  bad.nonce = std::string(32, 'e');
  ASSERT_FALSE(verify(bad));
  EXPECT_EQ(counted(), 1U);
}

TEST_F(PushVerify, FifthFailureLocksForTenMinutes) {
  halvane_test::LogCapture log(halvane::logging::logger(push::kLogTarget));
  SignedRequest bad;
  bad.key = "B4NW8TCF2GHZ6YEB";
  // The fifth failure sets the lock but is still answered with its own reason; locked_out starts
  // with the request after it.
  for (int i = 0; i < 5; ++i) {
    bad.nonce = fmt::format("{:032x}", i + 1);
    const auto got = verify(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().reason, RefusalReason::bad_signature);  // the fifth too
  }
  // Counts the warnings about the lock, to show that requests refused during it do not announce it
  // again.
  const auto locked_lines = [&] {
    int n = 0;
    for (const auto& m : log.messages(spdlog::level::warn))
      n += m == "下发接收：10.0.0.9 连续 5 次核验失败，锁定 10 分钟" ? 1 : 0;
    return n;
  };
  EXPECT_EQ(locked_lines(), 1);

  // Correctly signed, yet refused while the lock runs; not counted further.
  struct Step {
    std::chrono::seconds later;
    std::string minutes;
  };
  // The waits add up to 0, 539, 590 and 599 s, leaving 600, 61, 10 and 1 s of the lock. Minutes
  // are rounded up, so 61 s reads "2" and 1 s still reads "1", never "0".
  for (const Step& s : {Step{std::chrono::seconds(0), "10"}, Step{std::chrono::seconds(539), "2"},
                        Step{std::chrono::seconds(51), "1"}, Step{std::chrono::seconds(9), "1"}}) {
    clock.advance(s.later);
    SignedRequest good;
    // Built from the wait: 100, 639, 151 and 109 differ from each other and from the numbers 1 to
    // 5 used above.
    good.nonce = fmt::format("{:032x}", 100 + s.later.count());
    const auto got = verify(good);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (push::Refusal{RefusalReason::locked_out,
                                          "口令错太多次，已锁定，" + s.minutes + " 分钟后再试"}));
  }
  // Still five: had the refusals during the lock been counted, this would be nine.
  EXPECT_EQ(counted(), 5U);
  EXPECT_EQ(locked_lines(), 1);
  EXPECT_EQ(receive_log().size(), 9U);  // five failures and four lock-out refusals

  // 600 s after the fifth failure the lock is over.
  clock.advance(std::chrono::seconds(1));
  SignedRequest after;
  after.nonce = std::string(32, 'f');
  EXPECT_TRUE(verify(after));
}

TEST_F(PushVerify, EndedLockAndSpentWindowsStartAgain) {
  SignedRequest bad;
  bad.key = "B4NW8TCF2GHZ6YEB";
  int n = 0;
  // One counted failure with a nonce not used before; n runs on through the whole test.
  const auto fail_once = [&] {
    bad.nonce = fmt::format("{:032x}", ++n);
    ASSERT_FALSE(verify(bad));
  };
  // Failures 700 s apart never lock.
  for (int i = 0; i < 7; ++i) {
    fail_once();
    EXPECT_EQ(counted(), 1U);
    // 700 s is past the 600 s window, so the next failure starts a new count instead of adding to
    // the old one.
    clock.advance(std::chrono::seconds(700));
  }
  // 600 s exactly still counts within the window; the fifth then locks.
  fail_once();
  clock.advance(std::chrono::seconds(600));
  fail_once();
  EXPECT_EQ(counted(), 2U);
  // Failures three to five follow at once, within the window that the failure 600 s earlier
  // opened.
  for (int i = 0; i < 3; ++i) fail_once();
  EXPECT_EQ(counted(), 5U);
  ASSERT_TRUE(push::failure_record(dir(), "10.0.0.9")->locked_until);

  // After the lock has ended, the next failure counts 1.
  clock.advance(std::chrono::seconds(600));
  fail_once();
  EXPECT_EQ(counted(), 1U);
  // The new record must not inherit the old lock, or one failure would shut the sender out again.
  EXPECT_FALSE(push::failure_record(dir(), "10.0.0.9")->locked_until);
}

TEST_F(PushVerify, RotatedPassPhraseFailsTheOldSignature) {
  ASSERT_TRUE(verify(SignedRequest{}));
  const auto rotated = push::rotate_receive_key(dir(), effects);
  ASSERT_TRUE(rotated);
  SignedRequest old;
  // The default nonce was used up by the first request, so a new one is needed for the signature
  // to be the reason of the refusal.
  old.nonce = std::string(32, 'b');
  const auto got = verify(old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().reason, RefusalReason::bad_signature);
  old.key = rotated->key;
  // Same nonce as in the refused try: a request that fails on its signature does not use its nonce
  // up.
  EXPECT_TRUE(verify(old));
}

TEST_F(PushVerify, SpentRecordsGoOnlyPastTheBound) {
  const quarn_core::fs::SyncCalls no_sync{[](int) { return 0; }, [](const fs::path&) {}};
  effects.sync = &no_sync;  // a thousand receive-log saves
  // Sends n failures from one address. The nonce "0" is too short, so they count as malformed and
  // the same one can be repeated.
  const auto fail_from = [&](const std::string& peer, int n) {
    SignedRequest bad;
    bad.peer = peer;
    bad.nonce = "0";
    for (int i = 0; i < n; ++i) ASSERT_FALSE(verify(bad));
  };
  for (int i = 0; i < 1100; ++i) fail_from(fmt::format("10.1.{}.{}", i / 250, i % 250), 1);
  clock.advance(std::chrono::seconds(300));
  fail_from("10.9.9.9", 5);  // locked until 900 s
  // At 601 s the first 1100 records are just past their 600 s window, while the lock set at 300 s
  // still has 299 s to run.
  clock.advance(std::chrono::seconds(301));
  // Below the bound nothing is dropped: the spent records are all still there.
  EXPECT_TRUE(push::failure_record(dir(), "10.1.0.0"));
  fail_from("10.7.7.7", 1);
  EXPECT_FALSE(push::failure_record(dir(), "10.1.0.0"));
  EXPECT_FALSE(push::failure_record(dir(), "10.1.4.99"));
  EXPECT_EQ(counted("10.7.7.7"), 1U);
  // The running lock stays.
  SignedRequest good;
  // Correctly signed, so only the kept lock can refuse it. Dropping records by age must leave out
  // those whose lock has not ended.
  good.peer = "10.9.9.9";
  const auto got = verify(good);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().reason, RefusalReason::locked_out);
}

TEST_F(PushVerify, HeadStageNeedsNoBody) {
  // A locked peer, receiving off and a malformed header are refused by the
  // head stage alone, before any body byte could be read.
  SignedRequest bad;
  bad.nonce = "x";
  // The head stage counts failures itself, so five malformed heads lock the address without the
  // body stage ever running.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(push::verify_head(dir(), headers_of(bad), kHello, "GET", "试连", effects));
  const auto locked = push::verify_head(dir(), headers_of(SignedRequest{}), kHello, "GET", "试连", effects);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().reason, RefusalReason::locked_out);

  SignedRequest other;
  other.peer = "10.0.0.10";
  const auto malformed = [&] {
    SignedRequest r = other;
    r.ts = "soon";
    return push::verify_head(dir(), headers_of(r), kHello, "GET", "试连", effects);
  }();
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().reason, RefusalReason::malformed);

  write_receive_file(dir(), false, kVerifyKey);
  const auto off = push::verify_head(dir(), headers_of(other), kHello, "GET", "试连", effects);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().reason, RefusalReason::receiving_off);

  // A head that passes leaves the signature to the body stage.
  write_receive_file(dir(), true, kVerifyKey);
  SignedRequest post;
  post.peer = "10.0.0.10";
  post.method = "POST";
  post.body = "{\"n\":1}";
  const auto head = push::verify_head(dir(), headers_of(post), kHello, "POST", "试连", effects);
  ASSERT_TRUE(head);
  // The signature was made over {"n":1}, so another body must fail here even though the head has
  // passed.
  EXPECT_EQ(halvane_test::run_awaitable(push::verify_body(*head, "{\"n\":2}")).error().reason,
            RefusalReason::bad_signature);
  // Same headers and nonce as before, and the head passes again: neither the head stage nor the
  // failed body has used the nonce up.
  const auto again = push::verify_head(dir(), headers_of(post), kHello, "POST", "试连", effects);
  ASSERT_TRUE(again);
  const std::string body = post.body;
  EXPECT_TRUE(halvane_test::run_awaitable(push::verify_body(*again, body)));
}

TEST_F(PushVerify, LargeBodyIsHashedWithoutHoldingTheLock) {
  // 64 chunks of 1 MiB make a body of 64 MiB, far more than a pipe can hold.
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kChunks = 64;
  std::string chunk(kChunk, '\0');
  for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>(i * 31 % 251);
  quarn_core::hash::Sha256 sha;
  for (std::size_t i = 0; i < kChunks; ++i) sha.update(chunk);
  const std::string digest = sha.finish_hex();

  // The body arrives through a pipe, so the hash is known to be under way
  // while half of it is still held back.
  const fs::path fifo = tmp->root() / "spooled-body";
  // Opening a pipe for writing blocks until someone opens it for reading, so the sender thread
  // starts only once verify_body is reading.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const halvane::http::SpooledBody body(fifo, kChunk * kChunks);

  SignedRequest big;
  big.method = "POST";
  big.target = "/api/push/in/precheck";
  halvane::http::HeaderMap h = headers_of(big);
  // headers_of signed the empty r.body; this replaces that signature with one over the digest of
  // the streamed data.
  h.set(push::kSignatureHeader, push::sign_request_digest(kVerifyKey, "POST", big.target, now_ts(),
                                                          *big.nonce, digest));
  const auto head = push::verify_head(dir(), h, big.target, "POST", "预检", effects);
  ASSERT_TRUE(head);

  // half_sent tells the test that hashing is under way; hello_done lets the sender go on with the
  // second half.
  std::promise<void> half_sent, hello_done;
  auto hello_seen = hello_done.get_future();
  std::thread sender([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const auto send = [&](std::size_t chunks) {
      for (std::size_t i = 0; i < chunks; ++i)
        for (std::size_t at = 0; at < chunk.size();) {
          // A write may take fewer bytes than offered, so the loop goes on from where it stopped.
          const ssize_t n = ::write(fd, chunk.data() + at, chunk.size() - at);
          if (n <= 0) return;
          at += static_cast<std::size_t>(n);
        }
    };
    send(kChunks / 2);
    // Reached only after 32 MiB went into the pipe, so the reader must already have taken nearly
    // all of it.
    half_sent.set_value();
    (void)hello_seen.wait_for(std::chrono::minutes(2));
    send(kChunks / 2);
    ::close(fd);
  });
  auto verified = std::async(std::launch::async, [&] {
    return halvane_test::run_awaitable(push::verify_body(*head, body));
  });

  half_sent.get_future().wait();
  SignedRequest hello;
  // Another address and another nonce, so that only a lock held during hashing could delay this
  // request.
  hello.peer = "10.0.0.20";
  hello.nonce = std::string(32, 'd');
  auto hello_result = std::async(std::launch::async, [&] { return verify(hello); });
  const bool answered =
      hello_result.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  // Has to come before the results are collected: until it is set the sender holds back the second
  // half, for up to two minutes. The hello gets only one minute, so a blocked one is noticed while
  // the hash is still waiting.
  hello_done.set_value();
  // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
  // ends the program.
  EXPECT_TRUE(answered) << "the hello waited for the hash";
  EXPECT_TRUE(hello_result.get());
  const auto result = verified.get();
  sender.join();
  EXPECT_TRUE(result) << result.error().message;
}

TEST_F(PushVerify, OneNonceAtOnceLetsExactlyOneThrough) {
  const SignedRequest r;
  const auto h = headers_of(r);
  for (int round = 0; round < 20; ++round) {
    const std::string nonce = fmt::format("{:032x}", 1000 + round);
    halvane::http::HeaderMap mine = h;
    mine.set(push::kNonceHeader, nonce);
    // The signature covers the nonce, so it has to be made again for each round.
    mine.set(push::kSignatureHeader, push::sign_request(kVerifyKey, "GET", kHello, now_ts(), nonce, ""));
    // Holds both threads until the second one arrives, so that their calls overlap as closely as
    // possible.
    std::barrier start(2);
    // Sized before the threads start: each writes only its own element, and the vector never moves
    // while they run.
    std::vector<push::Checked<void>> got(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = push::verify_incoming(dir(), mine, kHello, "GET", "", "试连", effects);
      });
    for (auto& t : threads) t.join();
    // True only if one passed and the other did not; two passes or two refusals both fail.
    ASSERT_NE(got[0].has_value(), got[1].has_value()) << round;
    const auto& refused = got[0] ? got[1] : got[0];
    EXPECT_EQ(refused.error().reason, RefusalReason::replay);
    ASSERT_TRUE(verify([&] {
      SignedRequest clear;  // a pass clears the replay's count before the next round
      // Starts at 5000 while the raced nonces run from 1000 to 1019, so the two series never meet.
      clear.nonce = fmt::format("{:032x}", 5000 + round);
      return clear;
    }()));
  }
}

}  // namespace
