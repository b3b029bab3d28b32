// The receiving side's answers to requests signed by hand: what each step
// logs, what it decodes, and the refusals that leave the project, the table
// of prechecked packages and the log as they were (but for one refusal line).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "server/backup/pack_project.hpp"
#include "server/backup/pending_imports.hpp"
#include "server/backup_api/backup_api_fixture.hpp"
#include "server/push/settings.hpp"
#include "server/push/signing.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace {

using halvane_test::Headers;
using halvane_test::HttpReply;
using nlohmann::json;

// A server in this process with receiving switched on, plus the means to sign requests by hand.
// Key, clock, nonce, target and body are separate inputs, so a test can spoil exactly one of them
// and leave the rest valid.
struct Receiver : halvane_test::BackupApi {
  std::string key;
  // Raised for every set of headers, so no two share a nonce; only a test that sends the same
  // headers twice makes a replay.
  int nonce_seq = 0;

  // Switching receiving on is what returns the key. Without one in the reply `key` stays empty,
  // and the signed requests that follow would be refused.
  Receiver() {
    auto on = send("PUT", "/api/push/receive", halvane_test::kJson, R"({"enabled":true})");
    key = json::parse(on.body).value("key", "");
  }

  // Headers signed with `with_key` (B's own by default) over `signed_body`.
  Headers signed_headers(std::string_view method, std::string_view target,
                         std::string_view signed_body, std::string content_type = "application/zip",
                         long skew_sec = 0, std::string with_key = {}) {
    // A skew of 310 stamps the request 310 s ahead of the clock; a negative one would put it in
    // the past.
    const std::string ts = std::to_string(std::time(nullptr) + skew_sec);
    // Padded to 32 hex digits: the first nonce is thirty-one zeros and a 1, the tenth ends in "a".
    const std::string nonce = fmt::format("{:032x}", ++nonce_seq);
    const std::string k = with_key.empty() ? key : with_key;
    // The signature takes in method, target with its query, stamp, nonce and body. The content
    // type is not part of it.
    return {{"Content-Type", std::move(content_type)},
            {std::string(halvane::push::kTimestampHeader), ts},
            {std::string(halvane::push::kNonceHeader), nonce},
            {std::string(halvane::push::kSignatureHeader),
             halvane::push::sign_request(k, method, target, ts, nonce, signed_body)}};
  }
  // Uses a new connection each time, because the server may close one after a refusal and the next
  // request must not depend on that.
  HttpReply signed_post(std::string_view target, std::string_view body,
                        std::string content_type = "application/json") {
    halvane_test::TestClient fresh(server.port());
    return fresh.request("POST", target, signed_headers("POST", target, body, std::move(content_type)),
                         body);
  }
  [[nodiscard]] std::vector<halvane::push::ReceiveEvent> events() const {
    return halvane::push::load_receive_settings(data_dir()).events;  // newest first
  }
};

// A package of a small project of its own.
std::string package_of_tags(const std::vector<std::string>& names) {
  // The project exists only until this function returns; the package outlives it as bytes in a
  // string. Its interval of 700 is there to differ from a receiver's 1500.
  halvane_test::TempDir tmp;
  halvane_test::ProjectDir project{tmp.data_dir()};
  std::vector<quarn_core::tag_table::TagDef> tags;
  for (const auto& n : names) tags.push_back(halvane_test::tag_named(n));
  project.tags(tags);
  project.raw("project/collect.json", R"({"mode":"sim","poll_interval_ms":700})");
  auto packed = halvane::backup::pack_project(tmp.data_dir());
  EXPECT_TRUE(packed) << packed.error().joined();
  // A function that returns a value cannot use ASSERT, so a failed packing is recorded above and
  // an empty package is returned.
  return packed ? *packed : std::string();
}

TEST(PushReceiveTable, PrecheckQueryDecidesKeepCommAndTheSourceLabel) {
  Receiver b;
  halvane_test::ProjectDir project{b.data_dir()};
  project.raw("project/collect.json", R"({"mode":"sim","poll_interval_ms":1500})");
  const std::string package = package_of_tags({"P1"});
  // Ten characters over the 60 that are kept of a sender's name.
  const std::string seventy(70, 'n');
  struct Row {
    std::string query;
    bool collect_changed;  // true: the package's settings are used
    std::string source;
    std::string from;
  };
  // Only keep_comm=1 keeps the receiver's settings; 0, 2 and a missing value all take the
  // package's 700 over the local 1500 and so report a change. In `from`, the percent bytes are
  // UTF-8 and "+" is a space, giving "车 A". Without a name the label is the bare address.
  const std::vector<Row> rows = {
      {"?keep_comm=1&from=A", false, "A（127.0.0.1）下发", "A"},
      {"?keep_comm=2&from=A", true, "A（127.0.0.1）下发", "A"},
      {"?from=%E8%BD%A6+A", true, "车 A（127.0.0.1）下发", "车 A"},
      {"?keep_comm=0&from=" + seventy, true, std::string(60, 'n') + "（127.0.0.1）下发",
       std::string(60, 'n')},
      {"?keep_comm=0", true, "127.0.0.1 下发", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    // The query belongs to the signed target, so changing it on the way would break the signature.
    auto r = b.signed_post("/api/push/in/precheck" + row.query, package, "application/zip");
    ASSERT_EQ(r.status, 200u) << r.body;
    const json meta = json::parse(r.body);
    EXPECT_EQ(meta["collect_changed"], row.collect_changed);
    EXPECT_EQ(meta["source"], row.source);
    EXPECT_TRUE(r.header(halvane::push::kReplySignatureHeader).has_value());
    // The newest entry is the precheck just sent. It has to be a copy, because events() returns a
    // temporary vector and a reference into it would dangle.
    const auto logged = b.events().front();
    EXPECT_EQ(logged.action, "预检");
    EXPECT_TRUE(logged.ok);
    EXPECT_EQ(logged.from, row.from);
  }
}

TEST(PushReceiveTable, HelloApplyAndUndoAnswersAndTheirLogLines) {
  Receiver b;
  halvane_test::ProjectDir project{b.data_dir()};
  // Tags that do not parse must not make hello fail: it still answers 200, with a null summary.
  project.raw("project/tags.json", "[{broken");
  auto hello = b.send("GET", "/api/push/in/hello", b.signed_headers("GET", "/api/push/in/hello", ""));
  ASSERT_EQ(hello.status, 200u) << hello.body;
  EXPECT_TRUE(json::parse(hello.body)["summary"].is_null());

  struct Row {
    const char* name;
    std::string target;
    std::string body;
    unsigned status;
    std::string error_start;  // empty: a plain-text body refusal
    std::optional<std::string> logged;  // the failed entry's detail start, none: no entry
  };
  const std::string too_big(halvane::http::kDefaultBodyLimit + 1, 'x');
  // The first five rows are bodies the route cannot decode, and they leave no log entry. The last
  // three are well formed and refused by the step itself, which logs a failure. An empty `logged`
  // string, as for the unknown token, asks for an entry but accepts any detail, since every text
  // starts with the empty one.
  const std::vector<Row> rows = {
      {"a token of the wrong type", "/api/push/in/apply", R"({"token":5})", 400,
       "请求体要 {\"token\": …}", std::nullopt},
      {"an apply body that is not JSON", "/api/push/in/apply", "token=x", 400,
       "请求体要 {\"token\": …}", std::nullopt},
      {"an apply body without a token", "/api/push/in/apply", R"({"snapshot":"x"})", 400,
       "请求体要 {\"token\": …}", std::nullopt},
      {"an undo body without a snapshot", "/api/push/in/undo", R"({"token":"x"})", 400,
       "请求体要 {\"snapshot\": …}", std::nullopt},
      {"an undo body that is not JSON", "/api/push/in/undo", "[", 400,
       "请求体要 {\"snapshot\": …}", std::nullopt},
      {"an unknown token", "/api/push/in/apply", R"({"token":"nope"})", 400, "", std::string()},
      {"an automatic backup", "/api/push/in/undo",
       R"({"snapshot":"project-20260305-090203-auto.quarn.zip"})", 400,
       "只能用下发前的自动备份撤销", std::string("备份名不对")},
      {"a pre-push backup that is not there", "/api/push/in/undo",
       R"({"snapshot":"project-20260305-090203-preimport.quarn.zip"})", 400, "找不到备份",
       std::string("找不到备份 project-20260305-090203-preimport.quarn.zip")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Counted again for each row, because the rows that are logged make the log longer.
    const std::size_t before = b.events().size();
    auto r = b.signed_post(row.target, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (!row.error_start.empty()) {
      EXPECT_TRUE(json::parse(r.body)["error"].get<std::string>().starts_with(row.error_start))
          << r.body;
    }
    // No value means the log must not have grown, which is different from an empty string.
    if (!row.logged) {
      EXPECT_EQ(b.events().size(), before);
      continue;
    }
    // Fatal on a mismatch, so that the lines below do not judge an entry left by an earlier row.
    ASSERT_EQ(b.events().size(), before + 1);
    const auto entry = b.events().front();
    EXPECT_FALSE(entry.ok);
    EXPECT_TRUE(entry.detail.starts_with(*row.logged)) << entry.detail;
  }
  halvane_test::TestClient fresh(b.server.port());
  // Correctly signed over the full body, so the 413 can only come from its length, one byte over
  // the default limit.
  auto big = fresh.request("POST", "/api/push/in/apply",
                           b.signed_headers("POST", "/api/push/in/apply", too_big, "application/json"),
                           too_big);
  EXPECT_EQ(big.status, 413u);
}

// What a refused request must leave alone on the receiver.
struct Untouched {
  // Records the state when it is constructed, so create it right before the request under test and
  // call check() after it. Whatever happened earlier, accepted pushes included, belongs to the
  // baseline.
  explicit Untouched(const Receiver& r)
      : receiver(r),
        tags(halvane_test::file_text(r.data_dir() / "project" / "tags.json")),
        pending(r.state->pending_imports->size()),
        events(r.events().size()) {}
  // `refusal_lines` is how many failed entries the requests since construction must have added.
  // With 1, the log is one longer and its newest entry is a failure; with 0 it is unchanged.
  void check(std::size_t refusal_lines) const {
    EXPECT_EQ(halvane_test::file_text(receiver.data_dir() / "project" / "tags.json"), tags);
    EXPECT_EQ(receiver.state->pending_imports->size(), pending);
    const auto now = receiver.events();
    // Stops here on a wrong count, since the loop below indexes the first `refusal_lines` entries.
    ASSERT_EQ(now.size(), events + refusal_lines);
    for (std::size_t i = 0; i < refusal_lines; ++i) EXPECT_FALSE(now[i].ok) << now[i].detail;
  }
  // A reference and not a copy: check() reads the live receiver, which must outlive this object.
  const Receiver& receiver;
  // Has no value when the receiver has no tags file; then the file must still be absent at the
  // check.
  std::optional<std::string> tags;
  std::size_t pending;
  std::size_t events;
};

TEST(PushReceiveTable, RefusedPushesWriteNothing) {
  Receiver b;
  const std::string package = package_of_tags({"P1"});
  const std::string target = "/api/push/in/precheck?keep_comm=1";

  // A replay of an accepted request.
  const Headers once = b.signed_headers("POST", target, package);
  {
    halvane_test::TestClient c(b.server.port());
    ASSERT_EQ(c.request("POST", target, once, package).status, 200u);
  }
  {
    // Taken after the accepted request, so what that one stored and logged is not held against the
    // replay.
    const Untouched before(b);
    halvane_test::TestClient c(b.server.port());
    auto replayed = c.request("POST", target, once, package);
    EXPECT_EQ(replayed.status, 401u) << replayed.body;
    before.check(1);
  }
  struct Row {
    const char* name;
    Headers headers;
    std::string body;
    unsigned status;
  };
  // The headers are signed while the table is built, each with its own nonce, so neither row can
  // be refused as a replay. With the replay above they make three refusals, below the five wrong
  // signatures that lock an address out; more such rows here could turn a 401 into a 429.
  const std::vector<Row> rows = {
      // Clear of the 300 s allowed, so a second lost to load before the check
      // cannot bring the stamp back inside it.
      {"a clock 310 s off", b.signed_headers("POST", target, package, "application/zip", 310),
       package, 401},
      {"a body changed after signing", b.signed_headers("POST", target, package), package + "x",
       401},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Untouched before(b);
    halvane_test::TestClient c(b.server.port());
    EXPECT_EQ(c.request("POST", target, row.headers, row.body).status, row.status);
    before.check(1);
  }
}

// Another pass phrase: the fifth failure locks the address out, so even a good
// signature is refused afterwards. Failures count per data directory, so this
// receiver starts with none.
TEST(PushReceiveTable, AWrongPassPhraseLocksTheAddressOutAtTheFifthFailure) {
  Receiver b;
  const std::string package = package_of_tags({"P1"});
  const std::string target = "/api/push/in/precheck?keep_comm=1";
  // The fifth failure itself is still answered with 401; the lock shows only from the sixth
  // request on.
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    const Untouched before(b);
    halvane_test::TestClient c(b.server.port());
    // Stamp, nonce and body are good and fresh in each round, so the key is the only thing wrong.
    auto r = c.request("POST", target,
                       b.signed_headers("POST", target, package, "application/zip", 0, "ZZZZZZZZZZZZZZZZ"),
                       package);
    EXPECT_EQ(r.status, 401u) << r.body;
    before.check(1);
  }
  {
    const Untouched before(b);
    halvane_test::TestClient c(b.server.port());
    // Signed with the receiver's own key, so only the lock can refuse it. The 429 is logged as a
    // failure like the others.
    auto locked = c.request("POST", target, b.signed_headers("POST", target, package), package);
    EXPECT_EQ(locked.status, 429u) << locked.body;
    before.check(1);
  }
}

// Requests any web page can make a browser send (no push headers) from the
// sender's own address: each is refused and logged, none locks the sender
// out, and those within a second of a write reach the file together soon
// after.
TEST(PushReceiveTable, UnsignedRequestsNeitherLockOutNorWriteOneByOne) {
  Receiver b;
  // Parses the settings file itself, while events() goes through load_receive_settings. The
  // difference matters below: events() must show the refusals at once, the file only after a
  // while. A missing file counts as no events.
  const auto on_disk = [&] {
    const auto text = halvane_test::file_text(halvane::push::receive_settings_path(b.data_dir()));
    return text ? json::parse(*text)["events"].size() : 0;
  };
  const std::size_t before = b.events().size();
  // Six is one more than the number of wrong signatures that lock an address out.
  for (int i = 0; i < 6; ++i) {
    halvane_test::TestClient c(b.server.port());
    const auto r = c.request("GET", "/api/push/in/hello");
    EXPECT_EQ(r.status, 401u) << r.body;
  }
  EXPECT_EQ(b.events().size(), before + 6);
  // Polls every 20 ms and stops as soon as the entries are there; the 10 s are only an upper bound
  // for a loaded machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (on_disk() != before + 6 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(on_disk(), before + 6) << "the waiting refusals were written";

  // From the same address as the six refusals: a 200 and not a 429 shows that requests without
  // push headers did not count towards the lock.
  auto hello = b.send("GET", "/api/push/in/hello", b.signed_headers("GET", "/api/push/in/hello", ""));
  EXPECT_EQ(hello.status, 200u) << hello.body;
}

TEST(PushReceiveTable, LargeBodiesAreRefusedBeforeTheyAreRead) {
  Receiver b;
  const Untouched before(b);
  struct Row {
    const char* name;
    std::uint64_t length;
    bool signed_head;
    unsigned status;
  };
  // The declared lengths are 536870913 bytes, one over 512 MiB, and 104857600 bytes, which is
  // within the limit. The second can therefore only be refused for its missing signature.
  const Row rows[] = {
      {"one byte over the route's limit", (std::uint64_t{512} << 20) + 1, true, 413},
      {"100 MiB without a signature", std::uint64_t{100} << 20, false, 401},
  };
  std::size_t refusals = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string target = "/api/push/in/precheck";
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/zip\r\n";
    // Signed over a text that is not the body sent. The answer is 413 all the same, because the
    // declared length settles it before any body could be compared. Content-Type is skipped since
    // the head already has it.
    if (row.signed_head)
      for (const auto& [n, v] : b.signed_headers("POST", target, "whatever"))
        if (n != "Content-Type") head += n + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(row.length) + "\r\n\r\n";
    halvane_test::TestClient c(b.server.port());
    // Only the head and a first kilobyte: the answer comes while the rest is unsent.
    c.write(head + std::string(1024, 'P'));
    auto r = c.read_reply();
    EXPECT_EQ(r.status, row.status) << r.body;
    // The connection must close: on an open one the unsent rest of the body would be read as the
    // next request.
    EXPECT_TRUE(r.closes());
    // Only the 401 is logged; a body refused for its length leaves no entry. The final count is
    // therefore 1.
    refusals += row.status == 401 ? 1 : 0;
  }
  before.check(refusals);
}

TEST(PushReceiveTable, ReceivingOffRefusesWithoutALogLine) {
  Receiver b;
  ASSERT_EQ(b.send("PUT", "/api/push/receive", halvane_test::kJson, R"({"enabled":false})").status,
            200u);
  // Taken after the switch, so the check covers only the two requests below.
  const Untouched before(b);
  const std::string package = package_of_tags({"P1"});
  // Signed with the key issued while receiving was on, so the 403 comes from the switch and not
  // from the signature.
  auto r = b.signed_post("/api/push/in/precheck?keep_comm=1", package, "application/zip");
  EXPECT_EQ(r.status, 403u) << r.body;
  auto hello = b.send("GET", "/api/push/in/hello", b.signed_headers("GET", "/api/push/in/hello", ""));
  EXPECT_EQ(hello.status, 403u);
  before.check(0);
}

}  // namespace
