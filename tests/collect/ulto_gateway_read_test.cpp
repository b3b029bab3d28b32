/*
 * Runs tag reads through an UltoDriver against a scripted gateway and checks the samples returned,
 * the requests sent, the warnings logged and the countdown left behind. A read normally starts on
 * the first path, and names that come back with neither a value nor a bad quality go on to the
 * second path. When that happens to all the names sent, a countdown is set, and while it is above
 * zero reads go straight to the second path. A driver shares this counter with its copies, so the
 * tests set it by hand or take a new driver to control which path is used.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async/async.hpp"
#include "collect/ulto/driver.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "sample_text.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace json = quarn_core::json;
using collect_test::outcome;
using halvane_test::FakeUltoGateway;
using halvane_test::RecordedRequest;
using halvane_test::ScriptedReply;
using quarn_collect::ulto::UltoDriver;
using namespace std::chrono_literals;

constexpr const char* kRead = "/v1/cms/io/read";
constexpr const char* kExt2 = "/v1/cms/io/readext2";

// Keeps the names in the order sent, duplicates included, so that a trail shows exactly what the
// driver asked for. A body that does not parse marks the test as failed and yields no names; a
// parsed one must be an object with a tagNames array of strings.
std::vector<std::string> names_of(const RecordedRequest& req) {
  std::vector<std::string> out;
  auto body = json::parse(req.body);
  EXPECT_TRUE(body.has_value()) << req.body;
  if (!body) return out;
  for (const auto& n : body->as_object().find("tagNames")->as_array()) out.push_back(n.as_string());
  return out;
}

// "read A,B; ext2 B": the path and the names of every request, in order.
std::string request_trail(const FakeUltoGateway& gw) {
  std::string out;
  for (const auto& req : gw.requests()) {
    if (!out.empty()) out += "; ";
    // A target other than the two known paths is printed as it stands, so a stray request breaks
    // the comparison.
    out += req.target == kRead ? "read " : req.target == kExt2 ? "ext2 " : req.target + " ";
    out += fmt::format("{}", fmt::join(names_of(req), ","));
  }
  return out;
}

// A handler answering every requested name with `entry`.
FakeUltoGateway::Handler each_name(json::Value entry) {
  // The entry is captured by value because the gateway calls the handler after each_name has
  // returned.
  return [entry](const RecordedRequest& req) {
    json::Object table;
    for (const auto& name : names_of(req)) table[name] = entry;
    return ScriptedReply::json(json::to_compact(json::Object{{"tagDatas", std::move(table)}}));
  };
}

// Drivers are given a pointer to the clock and a callback that writes to the warnings, so they
// must not outlive the fixture. Locals of a test body meet this.
class GatewayRead : public testing::Test {
 protected:
  UltoDriver make_driver() {
    auto made = UltoDriver::create(
        gw.base_url(), 2s,
        {.clock = &clock, .warn = [this](std::string_view target, std::string_view m) {
           const std::lock_guard lock(mutex);
           warnings.push_back(fmt::format("{} {}", target, m));
         }});
    EXPECT_TRUE(made.has_value()) << made.error();
    return std::move(*made);
  }

  std::string read(const UltoDriver& driver, std::vector<std::string> names) {
    return outcome(halvane_test::run_awaitable(driver.read(names)));
  }

  FakeUltoGateway gw;
  // No test here advances the clock, which is why all expected texts can carry the same time.
  halvane_test::ManualClock clock{1'600'000'000'000};  // 20:26:40 at +08:00
  // Guards the warnings in the callback of make_driver, since reads may run on several threads at
  // once.
  std::mutex mutex;
  std::vector<std::string> warnings;
};

// One read on a fresh driver: the first path's and the second path's replies
// as scripted, and what the read returned, sent and logged.
TEST_F(GatewayRead, OnePass) {
  const std::string warn = "quarn_collect::ulto ULTO 单点直读失败：";
  // The countdown is the value left after the read, and the warning is everything logged during
  // it, joined by line breaks.
  struct Row {
    const char* what;
    std::vector<std::string> names;
    ScriptedReply first;
    ScriptedReply second;
    std::string expected;
    std::string trail;
    std::uint32_t countdown;
    std::string warning;
  };
  const auto ok = [](const char* table) {
    return ScriptedReply::json(fmt::format(R"({{"tagDatas":{}}})", table));
  };
  // The countdown ends at 60 just in the rows where all the names sent are fetched again. With A
  // empty and B left out, one of two goes on and it stays 0; with "A" sent twice and empty, two of
  // two go on and it becomes 60, even though the result holds a single A. A failing second path
  // does not undo the 60.
  const Row rows[] = {
      {"only the empty one is fetched again",
       {"A", "B"},
       ok(R"({"A":{"data":1},"B":{"quality":0}})"),
       ok(R"({"B":{"data":"2"}})"),
       "A good 1 20:26:40; B good 2 20:26:40",
       "read A,B; ext2 B",
       0,
       ""},
      {"a left-out name is neither fetched again nor counted",
       {"A", "B"},
       ok(R"({"A":{"quality":0}})"),
       ok(R"({"A":5})"),
       "A good 5 20:26:40; B not_exist - 20:26:40",
       "read A,B; ext2 A",
       0,
       ""},
      {"nothing delivered: all fetched again, countdown set",
       {"A", "B"},
       ok(R"({"A":{"quality":0},"B":{}})"),
       ok(R"({"A":1,"B":{"data":true}})"),
       "A good 1 20:26:40; B good true 20:26:40",
       "read A,B; ext2 A,B",
       60,
       ""},
      {"names trimmed, blanks dropped, duplicates kept and counted",
       {" A ", "", "A"},
       ok(R"({"A":{"quality":"ok"}})"),
       ok(R"({"A":3})"),
       "A good 3 20:26:40",
       "read A,A; ext2 A,A",
       60,
       ""},
      {"second path replaces, adds unasked names, may stay empty",
       {"A", "B", "C"},
       ok(R"({"A":{"quality":0},"B":{"quality":0},"C":1,"X":7})"),
       ok(R"({"A":{"quality":3,"data":4},"B":{},"Y":8})"),
       "A device_disconnect - 20:26:40; B not_inited - 20:26:40; C good 1 20:26:40; "
       "X good 7 20:26:40; Y good 8 20:26:40",
       "read A,B,C; ext2 A,B",
       0,
       ""},
      {"bad qualities are not fetched again",
       {"A", "B"},
       ok(R"({"A":{"quality":3,"data":1},"B":{"quality":"uncertain"}})"),
       ok("{}"),
       "A device_disconnect - 20:26:40; B uncertain - 20:26:40",
       "read A,B",
       0,
       ""},
      {"second path fails: the read stands",
       {"A", "B"},
       ok(R"({"A":{"data":1},"B":{"quality":0}})"),
       ScriptedReply::json("{}", 500),
       "A good 1 20:26:40; B not_inited - 20:26:40",
       "read A,B; ext2 B",
       0,
       warn + "通讯断开或超时：ULTO 返回 HTTP 500（/v1/cms/io/readext2）"},
      {"second path without a table",
       {"A"},
       ok(R"({"A":{}})"),
       ScriptedReply::json("{}"),
       "A not_inited - 20:26:40",
       "read A; ext2 A",
       60,
       warn + "协议解析失败：ULTO 读值返回缺少 tagDatas 对象"},
      {"first path fails: no second path",
       {"A"},
       ScriptedReply::json("{}", 404),
       ok("{}"),
       "通讯断开或超时：ULTO 返回 HTTP 404（/v1/cms/io/read）",
       "read A",
       0,
       ""},
      {"first path without a table fails",
       {"A"},
       ScriptedReply::json(R"({"A":1})"),
       ok("{}"),
       "协议解析失败：ULTO 读值返回缺少 tagDatas 对象",
       "read A",
       0,
       ""},
  };
  // Each row needs its own gateway and driver: a countdown of 60 left by one row would send the
  // next straight to the second path, and the trail would mix their requests.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    FakeUltoGateway fresh;
    fresh.set_default(kRead, r.first);
    fresh.set_default(kExt2, r.second);
    auto made = UltoDriver::create(
        fresh.base_url(), 2s,
        {.clock = &clock, .warn = [this](std::string_view target, std::string_view m) {
           warnings.push_back(fmt::format("{} {}", target, m));
         }});
    ASSERT_TRUE(made.has_value());
    // Drops what earlier rows logged, so that the comparison below sees this read's warnings
    // alone.
    warnings.clear();
    EXPECT_EQ(read(*made, r.names), r.expected);
    EXPECT_EQ(request_trail(fresh), r.trail);
    EXPECT_EQ(made->readext2_countdown().load(), r.countdown);
    EXPECT_EQ(fmt::format("{}", fmt::join(warnings, "\n")), r.warning);
  }
}

TEST_F(GatewayRead, BlankNamesSendNothingAndKeepTheCountdown) {
  const UltoDriver driver = make_driver();
  driver.readext2_countdown() = 3;
  EXPECT_EQ(read(driver, {}), "");
  EXPECT_EQ(read(driver, {" ", "", "\t\u3000"}), "");
  EXPECT_EQ(gw.request_count(), 0u);
  EXPECT_EQ(driver.readext2_countdown().load(), 3u);
}

// Once the first path delivers nothing, the next 60 reads of the driver and
// its copies go to the second path only; the 61st tries the first path again.
TEST_F(GatewayRead, CountdownSkipsTheFirstPathSixtyTimes) {
  // The first path answers without data for whatever is asked, so each read that tries it fetches
  // all names again and sets the countdown anew.
  gw.set_handler(kRead, each_name(json::Object{{"quality", 0}}));
  gw.set_handler(kExt2, each_name(json::Object{{"data", 1.5}}));
  const UltoDriver driver = make_driver();
  const UltoDriver copy = driver;
  const std::vector<std::string> names{"A", "B"};

  EXPECT_EQ(read(driver, names), "A good 1.5 20:26:40; B good 1.5 20:26:40");
  EXPECT_EQ(request_trail(gw), "read A,B; ext2 A,B");
  EXPECT_EQ(driver.readext2_countdown().load(), 60u);

  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(read(i % 2 == 0 ? copy : driver, names), "A good 1.5 20:26:40; B good 1.5 20:26:40");
  }
  // The opening read made two requests and the 60 that followed made one each, hence 62, with the
  // second path alone from index 2 on.
  const auto after = gw.requests();
  ASSERT_EQ(after.size(), 62u);
  for (std::size_t i = 2; i < after.size(); ++i) EXPECT_EQ(after[i].target, kExt2) << i;
  EXPECT_EQ(driver.readext2_countdown().load(), 0u);

  // With the countdown at 0 this read makes two requests: index 62 on the first path and index 63
  // on the second. Finding nothing on the first path, it sets 60 again, and the driver sees that
  // although its copy did the read.
  read(copy, names);
  const auto last = gw.requests();
  ASSERT_EQ(last.size(), 64u);
  EXPECT_EQ(last[62].target, kRead);
  EXPECT_EQ(driver.readext2_countdown().load(), 60u);

  // A new driver for the same gateway starts over.
  const UltoDriver fresh = make_driver();
  EXPECT_EQ(fresh.readext2_countdown().load(), 0u);
}

// A direct second-path read is completed like any other and never falls back
// to the first path, not even when it fails.
TEST_F(GatewayRead, DirectSecondPath) {
  // Queued replies are served in order: the first read gets the failure, the second the table.
  gw.enqueue(kExt2, ScriptedReply::json("{}", 502));
  gw.enqueue(kExt2, ScriptedReply::json(R"({"tagDatas":{"A":{"quality":0},"Z":"on"}})"));
  const UltoDriver driver = make_driver();
  driver.readext2_countdown() = 2;

  // A failed direct read still uses up its turn, 2 to 1, and its error is the result of the read.
  // On a second fetch the same failure would merely be logged, so no warning is expected at the
  // end.
  EXPECT_EQ(read(driver, {"A", "B"}), "通讯断开或超时：ULTO 返回 HTTP 502（/v1/cms/io/readext2）");
  EXPECT_EQ(driver.readext2_countdown().load(), 1u);
  EXPECT_EQ(read(driver, {"A", "B"}),
            "A not_inited - 20:26:40; B not_exist - 20:26:40; Z good 'on' 20:26:40");
  EXPECT_EQ(driver.readext2_countdown().load(), 0u);
  EXPECT_EQ(request_trail(gw), "ext2 A,B; ext2 A,B");
  EXPECT_TRUE(warnings.empty());
}

// Reads from several threads at once share the turns: each is taken once.
TEST_F(GatewayRead, ConcurrentReadsTakeEachTurnOnce) {
  // The two paths answer with different values, so the text of a result tells which path served
  // it. As the first path always delivers a value, no read needs a second fetch or sets the
  // countdown again.
  gw.set_handler(kRead, each_name(json::Value(1)));
  gw.set_handler(kExt2, each_name(json::Value(2)));
  const UltoDriver driver = make_driver();
  // Fewer turns than the 40 reads, so both paths get used: 25 reads on the second and 15 on the
  // first.
  constexpr std::uint32_t kTurns = 25;
  driver.readext2_countdown() = kTurns;

  constexpr int kThreads = 4;
  constexpr int kReadsEach = 10;
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each thread appends to its own slot without a lock;
  // the slots are read after the joins.
  std::vector<std::vector<std::string>> seen(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<quarn_core::Async<
          quarn_collect::driver::DriverResult<quarn_collect::ulto::UltoSamples>>>
          reads;
      const std::vector<std::string> names{"A"};
      for (int i = 0; i < kReadsEach; ++i) reads.push_back(driver.read(names));
      for (const auto& r : halvane_test::run_awaitables(std::move(reads))) {
        seen[t].push_back(outcome(r));
      }
    });
  }
  for (auto& t : threads) t.join();

  std::size_t via_ext2 = 0;
  for (const auto& outs : seen) {
    for (const auto& o : outs) {
      if (o == "A good 2 20:26:40")
        ++via_ext2;
      else
        EXPECT_EQ(o, "A good 1 20:26:40");
    }
  }
  // A turn taken twice would push this above 25. The request count of 40 also shows that no read
  // used both paths.
  EXPECT_EQ(via_ext2, kTurns);
  EXPECT_EQ(gw.request_count(), std::size_t{kThreads * kReadsEach});
  EXPECT_EQ(driver.readext2_countdown().load(), 0u);
}

}  // namespace
