// The bind candidates over a real tag table and a fake gateway on loopback,
// and the sync of a screen's missing tags into tags.json.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/app_state.hpp"
#include "server/plans/bind_candidates.hpp"
#include "server/changes/screen_tag_sync.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/project_files.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::plans::BindCandidate;
using halvane_test::FakeUltoGateway;
using halvane_test::ScriptedReply;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::TagDef;

// Starts from the shared tag_named and overwrites the fields a candidate shows. The fixed group
// "表组" is the third value in the expected table rows, and the default type is why rows that name
// no type expect "float".
TagDef tag_of(std::string name, std::string desc, std::string unit,
              DataType type = DataType::float_) {
  TagDef t = halvane_test::tag_named(std::move(name));
  t.desc = std::move(desc);
  t.unit = std::move(unit);
  t.group = "表组";
  t.data_type = type;
  return t;
}

// Online, offering TT-101 and XX-1.
void serve_two_points(FakeUltoGateway& gw) {
  // The heartbeat decides whether the gateway counts as online. A 503 on this same path makes a
  // later test fall back to the table alone.
  gw.set_default("/v1/ulto/base/heartbeat", ScriptedReply::json(R"({"time":"t"})"));
  gw.set_default("/v1/ulto/base/info", ScriptedReply::json("{}"));
  // The points clash deliberately: TT-101 is also put into the tag table by one test, and XX-1
  // appears twice with different descriptions. The device's pName becomes the candidate's group.
  // The units ℃ and kPa are sent, yet the expected gateway candidates carry an empty unit.
  gw.set_default(
      "/v1/ulto/base/config/read",
      ScriptedReply::json(R"({"device_params":[{"pName":"PLC","variables":[)"
                          R"({"vName":"TT-101","vDesc":"网关温度","unit":"℃","vDataType":"int"},)"
                          R"({"vName":"XX-1","vDesc":"网关点","unit":"kPa","vDataType":"bool"},)"
                          R"({"vName":"XX-1","vDesc":"重复"}]}]})"));
  // An empty object here means the gateway's candidates come from device_params alone.
  gw.set_default("/v1/ulto/base/innervariable/config/read", ScriptedReply::json("{}"));
}

// Members are built in declaration order, and both project_ and state_ take dir_, so dir_ has to
// stay first. It is also destroyed last, after the things that use its folder.
class Candidates : public ::testing::Test {
 protected:
  // Runs the awaitable to its end, so a test compares a plain vector. An empty optional leaves the
  // address to the configuration.
  std::vector<BindCandidate> candidates(std::optional<std::string> url, bool include_ulto) {
    return halvane_test::run_awaitable(
        halvane::plans::bind_candidates(*state_, std::move(url), include_ulto));
  }
  // Changes the configuration of the running state, which is the fallback when a call passes no
  // address or a blank one.
  void configure_address(std::string address) {
    state_->runtime->config.write()->ulto_url = std::move(address);
  }

  halvane_test::TempDir dir_;
  halvane_test::ProjectDir project_{dir_.data_dir()};
  std::shared_ptr<halvane::AppState> state_ = halvane_test::make_app_state(dir_);
  FakeUltoGateway gw_;
};

TEST_F(Candidates, TableOnlyInByteOrder) {
  // The tags go in as a, B, so the expected order has to come from sorting. By bytes 'B' (0x42)
  // precedes 'a' (0x61), where an order that ignored case would put a first.
  project_.tags({tag_of("a", "小写", "", DataType::bool_), tag_of("B", "大写", "kW")});
  const std::vector<BindCandidate> want = {
      {"B", "大写", "表组", "kW", "float", "tag_table"},
      {"a", "小写", "表组", "", "bool", "tag_table"},
  };
  EXPECT_EQ(candidates(std::nullopt, false), want);
  // Without the gateway asked for, its address does not matter.
  serve_two_points(gw_);
  configure_address(gw_.base_url());
  EXPECT_EQ(candidates(gw_.base_url(), false), want);
  // The gateway was up and its address was both given and configured, so a count of zero shows
  // that include_ulto alone held the call back.
  EXPECT_EQ(gw_.request_count(), 0u);
}

TEST_F(Candidates, TheTableWinsOverTheGatewayAndTheFirstPointOverLaterOnes) {
  serve_two_points(gw_);
  project_.tags({tag_of("TT-101", "表温度", "MPa")});
  // TT-101 exists on both sides, and the table's description, MPa and float must win over the
  // gateway's 网关温度 and int. XX-1 keeps the description of its first point, not 重复.
  const std::vector<BindCandidate> want = {
      {"TT-101", "表温度", "表组", "MPa", "float", "tag_table"},
      {"XX-1", "网关点", "PLC", "", "bool", "ulto"},
  };
  struct Row {
    const char* what;
    std::optional<std::string> url;
    std::string configured;
  };
  // The first row leaves the configured address empty, so its requests can succeed only through
  // the given one, and only once the surrounding spaces are trimmed. The other two rows must fall
  // back to the configuration.
  const Row rows[] = {
      {"given address", " " + gw_.base_url() + " ", ""},
      {"no address given: the configured one", std::nullopt, gw_.base_url()},
      {"blank address given: the configured one", "  ", gw_.base_url()},
  };
  for (const Row& row : rows) {
    // Set again for each row, so that an address left by the previous row cannot make this one
    // pass.
    configure_address(row.configured);
    EXPECT_EQ(candidates(row.url, true), want) << row.what;
  }
}

TEST_F(Candidates, NoAddressOrNoGatewayGivesTheTableAlone) {
  project_.tags({tag_of("T1", "温度", "℃")});
  const std::vector<BindCandidate> table = {{"T1", "温度", "表组", "℃", "float", "tag_table"}};
  // The gateway is ready to answer, so the zero count below means it was not contacted, rather
  // than contacted in vain.
  serve_two_points(gw_);
  configure_address("");
  EXPECT_EQ(candidates("   ", true), table);
  EXPECT_EQ(candidates(std::nullopt, true), table);
  // A configured address of nothing but whitespace counts as no address, just like an empty one.
  configure_address(" \t ");
  EXPECT_EQ(candidates(std::nullopt, true), table);
  EXPECT_EQ(gw_.request_count(), 0u);

  // Refused connections and an error reply: offline, nothing reported.
  const std::string closed = fmt::format("http://127.0.0.1:{}", halvane_test::closed_local_port());
  EXPECT_EQ(candidates(closed, true), table);
  // A separate gateway keeps this count apart from gw_ and its working script.
  FakeUltoGateway failing;
  failing.set_default("/v1/ulto/base/heartbeat", ScriptedReply::json("{}", 503));
  EXPECT_EQ(candidates(failing.base_url(), true), table);
  // One request is the heartbeat itself. After it fails, the info and point lists are not asked
  // for.
  EXPECT_EQ(failing.request_count(), 1u);
}

TEST_F(Candidates, AnUnreadableTableCountsAsEmpty) {
  // A lone brace is JSON cut short, so loading the table fails. The candidates treat that as an
  // empty table, whereas the tag sync below reports it as an error.
  project_.raw("project/tags.json", "{");
  EXPECT_TRUE(candidates(std::nullopt, false).empty());
  serve_two_points(gw_);
  // With no table row to win, TT-101 now shows the gateway's own description, group and type.
  const std::vector<BindCandidate> gateway = {
      {"TT-101", "网关温度", "PLC", "", "int", "ulto"},
      {"XX-1", "网关点", "PLC", "", "bool", "ulto"},
  };
  EXPECT_EQ(candidates(gw_.base_url(), true), gateway);
}

// ---------------------------------------------------------------- tag sync

class TagSync : public ::testing::Test {
 protected:
  // Seeds A1 and A2 and keeps the path of the written file, whose bytes the tests compare before
  // and after a sync.
  TagSync() { tags_file_ = project_.tags({tag_of("A1", "甲", ""), tag_of("A2", "乙", "")}); }

  halvane_test::TempDir dir_;
  halvane_test::ProjectDir project_{dir_.data_dir()};
  halvane::project::ProjectFileCache files_;
  fs::path tags_file_;
};

TEST_F(TagSync, NothingMissingLeavesTheFileAlone) {
  const std::string before = halvane_test::ProjectDir::bytes(tags_file_);
  // The time is compared as well as the bytes, because rewriting the file with equal content would
  // go unnoticed by a byte comparison.
  const auto mtime = fs::last_write_time(tags_file_);
  // " A2 " matches the table's A2 only when the bound name is trimmed. Untrimmed, it would not be
  // found there.
  const auto added = halvane::changes::sync_screen_tags(
      project_.data_dir(), halvane_test::ScreenBuilder("s1").unit("u1", "泵", {"A1", " A2 "}),
      files_);
  ASSERT_TRUE(added) << added.error().joined();
  EXPECT_EQ(*added, 0u);
  EXPECT_EQ(halvane_test::ProjectDir::bytes(tags_file_), before);
  EXPECT_EQ(fs::last_write_time(tags_file_), mtime);
}

TEST_F(TagSync, MissingTagsAreAddedAfterTheTablesOwn) {
  // B9 is met first; A1 exists; B9 again and an invalid name add nothing.
  const quarn_core::screen::Screen screen = halvane_test::ScreenBuilder("s1", "一号线")
                                                .unit("u1", "泵", {"B9", "A1", "B9", "9bad"})
                                                .unit("u2", "阀", {"B3"});
  const auto added = halvane::changes::sync_screen_tags(project_.data_dir(), screen, files_);
  ASSERT_TRUE(added) << added.error().joined();
  // Five bound names give two new tags, B9 and B3, because the count is of tags added and not of
  // points visited.
  EXPECT_EQ(*added, 2u);
  const auto tags = halvane::project::load_tags(project_.data_dir());
  ASSERT_TRUE(tags);
  std::vector<std::string> names;
  for (const TagDef& t : *tags) names.push_back(t.name);
  // The store keeps tags.json sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"A1", "A2", "B3", "B9"}));
  EXPECT_EQ((*tags)[0].desc, "甲");
  // A new tag is described by its unit's name and its own name. B9 sits at index 3 after the sort,
  // and it belongs to the unit 泵.
  EXPECT_EQ((*tags)[3].desc, "泵 · B9");
}

TEST_F(TagSync, FailuresLeaveTheFileAsItWas) {
  const std::string before = halvane_test::ProjectDir::bytes(tags_file_);
  // A folder where the save's temporary file would go makes the write fail.
  const fs::path blocker =
      tags_file_.parent_path() /
      fmt::format(".tags.json.{}.{}.tmp", ::getpid(), quarn_core::fs::WRITE_COUNTER.load());
  fs::create_directories(blocker);
  const quarn_core::screen::Screen screen =
      halvane_test::ScreenBuilder("s1").unit("u1", "泵", {"N1"});
  auto added = halvane::changes::sync_screen_tags(project_.data_dir(), screen, files_);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().joined().starts_with("保存点表失败")) << added.error().joined();
  EXPECT_EQ(halvane_test::ProjectDir::bytes(tags_file_), before);
  fs::remove_all(blocker);

  // The same cache served the failed sync above, so this call also shows that it notices a file
  // replaced in between.
  project_.raw("project/tags.json", "[{");
  added = halvane::changes::sync_screen_tags(project_.data_dir(), screen, files_);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().joined().starts_with("解析点表 JSON 失败")) << added.error().joined();
  // A table that cannot be parsed is left as found, since writing the new tag over it would lose
  // whatever it still holds.
  EXPECT_EQ(halvane_test::ProjectDir::bytes(tags_file_), "[{");
}

}  // namespace
