// The re-reads of alarms.json, history.json and oee.json: the last good
// content stays in force while a file is broken, a failure is logged when it
// starts or its text changes, and a missing file is seeded.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/app_state.hpp"
#include "server/logging/init.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/config_reloads.hpp"
#include "support/app/make_app_state.hpp"
#include "support/log_capture.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace {

using halvane::runtime::CollectRuntime;
using halvane_test::LogCapture;
using halvane_test::ProjectDir;

// Each test works on its own directory. The log capture is declared after the state, so it starts
// once the state has been built, and the counts cover what the reloads log.
class ConfigReloads : public testing::Test {
 protected:
  CollectRuntime& rt() { return *state_->runtime; }
  std::size_t warnings() const { return log_.messages(spdlog::level::warn).size(); }

  halvane_test::TempDir dir_;
  std::shared_ptr<halvane::AppState> state_ = halvane_test::make_app_state(dir_);
  ProjectDir project_{dir_.data_dir()};
  LogCapture log_{halvane::logging::logger("halvane::runtime")};
};

// The rule ids a reload returned; "none" for none.
std::string ids(const std::shared_ptr<const std::vector<quarn_core::alarm::AlarmRule>>& rules) {
  // Null and an empty list stay apart: null means that no good list is in force and gives "none",
  // while an empty list gives an empty string.
  if (!rules) return "none";
  std::string out;
  for (const auto& r : *rules) out += (out.empty() ? "" : ",") + r.id;
  return out;
}

TEST_F(ConfigReloads, AlarmRulesKeepTheLastGoodListAndWarnOncePerFailureText) {
  // The two helpers return the write instead of doing it, because the files have to change step by
  // step while the sequence runs. The id is captured by value, as the call that made the closure
  // is over by then.
  const auto good = [&](std::string id) {
    return [this, id] { project_.alarms({halvane_test::rule_on(id, "T1")}); };
  };
  const auto broken = [&](std::string text) {
    return [this, text] { project_.raw("project/alarms.json", text); };
  };
  // One edit of the file, followed by a number of reloads that are expected to return the same
  // thing each time.
  struct Step {
    std::function<void()> write;  // null: the file stays as it is
    int times;
    std::string returned;
    std::size_t warnings;  // so far
    bool failing;          // an error text is kept
  };
  struct Sequence {
    const char* what;
    std::vector<Step> steps;
  };
  // A warning is due when the error text differs from the one kept. "{" read 100 times warns once,
  // and "[1," after it warns again because its text is different. In the third sequence the good
  // read in between clears the kept error, so the same "{" warns a second time. With no good read
  // before it, a broken file returns "none".
  const std::vector<Sequence> sequences = {
      {"the same broken file on 100 reloads",
       {{good("r1"), 1, "r1", 0, false}, {broken("{"), 100, "r1", 1, true}}},
      {"an edit that changes the error text",
       {{good("r1"), 1, "r1", 0, false},
        {broken("{"), 2, "r1", 1, true},
        {broken("[1,"), 1, "r1", 2, true},
        {nullptr, 1, "r1", 2, true}}},
      {"good, failing, good, failing",
       {{good("r1"), 1, "r1", 0, false},
        {broken("{"), 1, "r1", 1, true},
        {good("r2"), 1, "r2", 1, false},
        {broken("{"), 1, "r2", 2, true}}},
      {"broken from the start",
       {{broken("{"), 3, "none", 1, true}, {good("r3"), 1, "r3", 1, false}}},
  };
  for (const Sequence& seq : sequences) {
    SCOPED_TRACE(seq.what);
    // Each sequence has its own capture and its own state, so the warnings count from zero and no
    // last good list is carried over. The directory is shared, which does no harm because the
    // first step of each sequence writes the file.
    LogCapture log(halvane::logging::logger("halvane::runtime"));
    auto fresh = halvane_test::make_app_state(dir_);
    CollectRuntime& runtime = *fresh->runtime;
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = seq.steps[i];
      if (step.write) step.write();
      // The value is checked on each repeat and the warnings once after them, so the count covers
      // the whole run of reloads.
      for (int n = 0; n < step.times; ++n)
        EXPECT_EQ(ids(halvane::runtime::reload_alarm_rules(runtime)), step.returned);
      EXPECT_EQ(log.messages(spdlog::level::warn).size(), step.warnings);
      EXPECT_EQ(runtime.alarm_rules.error.lock()->has_value(), step.failing);
    }
  }
}

TEST_F(ConfigReloads, TheWarningCarriesTheWholeErrorChain) {
  project_.raw("project/alarms.json", "{");
  // No good list was read before, so there is nothing to keep in force and the reload returns
  // null.
  EXPECT_FALSE(halvane::runtime::reload_alarm_rules(rt()));
  // Copies the error out; the lock lasts only for this statement, so the reload further down can
  // take it again.
  const auto error = *rt().alarm_rules.error.lock();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("解析报警规则 JSON 失败：")) << *error;
  // Comparing the whole list checks two things at once: there is just one warning, and it ends
  // with the same text as the kept error.
  EXPECT_EQ(log_.messages(spdlog::level::warn),
            std::vector<std::string>{"报警规则文件读取失败，沿用上一次的规则：" + *error});

  project_.alarms({halvane_test::rule_on("r1", "T1")});
  EXPECT_EQ(ids(halvane::runtime::reload_alarm_rules(rt())), "r1");
  EXPECT_FALSE(rt().alarm_rules.error.lock()->has_value()) << "a good read clears the error";
}

TEST_F(ConfigReloads, ADeletedHistoryFileIsSeededSilently) {
  // Two tags, while the group written next names only T1, so that the seeded content can be told
  // apart from the file that is deleted.
  project_.tags({halvane_test::tag_named("T1"), halvane_test::tag_named("T2")});
  project_.history({halvane_test::group_named("g1", {"T1"})});
  const auto first = halvane::runtime::reload_history_config(rt());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);

  std::filesystem::remove(project_.file("history.json"));
  const auto seeded = halvane::runtime::reload_history_config(rt());
  ASSERT_TRUE(seeded);
  // Compares the contents, not the pointers: a reload that went on handing out the old groups
  // would fail here even from a new object.
  EXPECT_NE(*seeded, *first);
  EXPECT_EQ(warnings(), 0u);
  EXPECT_FALSE(rt().history_config.error.lock()->has_value());
  // Compares pointers: the seeded config that was returned is also the one now kept as the last
  // good content.
  EXPECT_EQ(*rt().history_config.value.lock(), seeded);

  project_.raw("project/history.json", "[");
  // The seeded config counts as a good read, so the broken file gives back that very object and
  // not the config from before the deletion.
  EXPECT_EQ(halvane::runtime::reload_history_config(rt()), seeded);
  ASSERT_EQ(log_.messages(spdlog::level::warn).size(), 1u);
  EXPECT_TRUE(log_.messages(spdlog::level::warn)[0].starts_with(
      "历史归档配置读取失败，沿用上一次配置：解析历史归档 JSON 失败："));
}

TEST_F(ConfigReloads, AnOeeFileThatNeverReadGivesNoneAndKeepsItsError) {
  // Cut off after the key, so parsing fails. Since no good file came before it, the reload has
  // nothing to return.
  project_.raw("project/oee.json", "{\"shifts\":");
  EXPECT_FALSE(halvane::runtime::reload_oee_config(rt()));
  const auto error = halvane::runtime::oee_config_error(rt());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("解析设备统计 JSON 失败：")) << *error;
  EXPECT_EQ(log_.messages(spdlog::level::warn),
            std::vector<std::string>{"设备统计配置读取失败，沿用上一次配置：" + *error});

  // A valid file written over the broken one. The value 30 is checked after the reload, to show
  // that the config comes from this file.
  quarn_core::oee::OeeProjectConfig config;
  config.retention_days = 30;
  project_.oee(config);
  const auto read = halvane::runtime::reload_oee_config(rt());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->retention_days, 30u);
  // The good read also clears the kept error, so oee_config_error has nothing more to report.
  EXPECT_FALSE(halvane::runtime::oee_config_error(rt()).has_value());
}

}  // namespace
