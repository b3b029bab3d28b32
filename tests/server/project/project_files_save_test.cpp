// Saving tags.json, alarms.json, history.json and oee.json.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/support/logging_support.hpp"
#include "server/support/project_fixture.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/project_files.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::project::ProjectFileCache;
using halvane_test::equipment_of;
using halvane_test::group_named;
using halvane_test::names_in;
using halvane_test::ProjectFixture;
using halvane_test::rule_on;
using halvane_test::tag_named;
using quarn_core::Status;
using quarn_core::oee::OeeProjectConfig;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One saver with a sample in an order the file does not keep, the text the
// sample must give, and a sample the writer refuses.
struct Saver {
  const char* file;
  // folder and save are only the start of a message: the tests append the project folder or the
  // file path. encode is a whole message, and refused_cause is the single cause expected beneath
  // it.
  std::string folder, save, encode, refused_cause;
  // Takes the data folder, cache and clock as arguments, so one row can run against a fresh
  // fixture in each test.
  std::function<Status(const fs::path&, ProjectFileCache&, const quarn_core::Clock&)> save_sample;
  std::string expected_text;
  std::function<Status(const fs::path&, ProjectFileCache&, const quarn_core::Clock&)> save_refused;
};

std::vector<Saver> savers() {
  OeeProjectConfig oee;
  oee.equipments = {equipment_of("s2", "u1"), equipment_of("s1", "u1")};
  OeeProjectConfig bad_oee = oee;
  // Negative infinity here and NaN in the other three refused samples, so the refusal is checked
  // for both kinds of non-finite value.
  bad_oee.equipments[0].ideal_cycle_sec = -std::numeric_limits<double>::infinity();
  auto bad_tag = tag_named("T1");
  bad_tag.scale = kNaN;
  auto bad_rule = rule_on("r1", "T1");
  bad_rule.deadband = kNaN;
  auto bad_group = group_named("g1");
  bad_group.deadband = kNaN;
  using namespace halvane::project;
  // The lambdas capture their samples by value because they run in the tests, after this
  // function's locals are gone.
  return {
      {"tags.json", "创建点表目录失败：", "保存点表失败：", "序列化点表失败",
       "[0].scale is not a finite number",
       [](const fs::path& d, ProjectFileCache& c, const quarn_core::Clock& clock) {
         // Saved as b, B, a and expected as B, a, b: names sort by byte value, where 'B' (0x42)
         // comes before 'a' (0x61). A case-blind sort would put a first and fail.
         return save_tags(d, {tag_named("b"), tag_named("B"), tag_named("a")}, c, clock);
       },
       *quarn_core::tag_table::tags_document({tag_named("B"), tag_named("a"), tag_named("b")}) +
           "\n",
       [bad_tag](const fs::path& d, ProjectFileCache& c, const quarn_core::Clock& clock) {
         return save_tags(d, {bad_tag}, c, clock);
       }},
      {"alarms.json", "创建报警规则目录失败：", "保存报警规则失败：", "序列化报警规则失败",
       "[0].deadband is not a finite number",
       [](const fs::path& d, ProjectFileCache& c, const quarn_core::Clock& clock) {
         // The ids and the second arguments sort in opposite ways: r2 goes with A, r1 with B.
         // Expecting r1 first therefore pins the order to the id.
         return save_alarm_rules(d, {rule_on("r2", "A"), rule_on("r1", "B")}, c, clock);
       },
       *quarn_core::alarm::alarm_rules_document({rule_on("r1", "B"), rule_on("r2", "A")}) + "\n",
       [bad_rule](const fs::path& d, ProjectFileCache& c, const quarn_core::Clock& clock) {
         return save_alarm_rules(d, {bad_rule}, c, clock);
       }},
      {"history.json", "创建历史归档配置目录失败：", "保存历史归档配置失败：",
       "序列化历史归档配置失败", "[0].deadband is not a finite number",
       [](const fs::path& d, ProjectFileCache& c, const quarn_core::Clock& clock) {
         return save_history_config(d, {group_named("g2"), group_named("g1")}, c, clock);
       },
       *quarn_core::history::history_groups_document({group_named("g1"), group_named("g2")}) + "\n",
       [bad_group](const fs::path& d, ProjectFileCache& c, const quarn_core::Clock& clock) {
         return save_history_config(d, {bad_group}, c, clock);
       }},
      {"oee.json", "创建设备统计配置目录失败：", "保存设备统计配置失败：", "序列化设备统计配置失败",
       "equipments[0].ideal_cycle_sec is not a finite number",
       [oee](const fs::path& d, ProjectFileCache& c, const quarn_core::Clock& clock) {
         // The expected text below encodes this same config, in the same s2, s1 order, so a
         // reordering done by the save but not by the encoder would show up as a difference.
         return save_oee_config(d, oee, c, clock);
       },
       *quarn_core::oee::oee_document(oee) + "\n",
       [bad_oee](const fs::path& d, ProjectFileCache& c, const quarn_core::Clock& clock) {
         return save_oee_config(d, bad_oee, c, clock);
       }},
  };
}

TEST(SaveProjectFiles, WriteTheSortedTextWithOneLineFeed) {
  for (const auto& s : savers()) {
    SCOPED_TRACE(s.file);
    ProjectFixture f;
    ProjectFileCache cache;
    auto st = s.save_sample(f.data_dir(), cache, f.clock);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful status.
    ASSERT_TRUE(st) << st.error().joined();
    EXPECT_EQ(f.dir.bytes(f.dir.file(s.file)), s.expected_text);
    // Listing the whole folder also shows that no temporary file is left beside the result.
    EXPECT_EQ(names_in(f.dir.project()), std::set<std::string>{s.file});
    // Over a readable file: replaced, no copy kept.
    f.dir.raw(fs::path("project") / s.file, s.file == std::string("oee.json") ? "{}" : "[]");
    // The text being replaced has to decode, or it would be set aside as a .bad- copy. That is why
    // it is an empty object for oee.json and an empty array for the other files.
    ASSERT_TRUE(s.save_sample(f.data_dir(), cache, f.clock));
    // The cache has already been through a save of this very sample, but the file has changed on
    // disk since. A save skipped because the content seemed unchanged would leave the short text
    // in place.
    EXPECT_EQ(f.dir.bytes(f.dir.file(s.file)), s.expected_text);
    EXPECT_EQ(names_in(f.dir.project()), std::set<std::string>{s.file});
    EXPECT_TRUE(f.warnings().empty());
  }
}

TEST(SaveProjectFiles, AFileThatDoesNotDecodeIsKeptFirst) {
  for (const auto& s : savers()) {
    SCOPED_TRACE(s.file);
    ProjectFixture f;
    ProjectFileCache cache;
    const fs::path file = f.dir.raw(fs::path("project") / s.file, "[{\"half");
    auto st = s.save_sample(f.data_dir(), cache, f.clock);
    ASSERT_TRUE(st) << st.error().joined();
    // The suffix is the fixture clock's time to the second, added after the full file name, so
    // tags.json becomes tags.json.bad-20260101-080000.
    const fs::path copy = f.dir.project() / (std::string(s.file) + ".bad-20260101-080000");
    EXPECT_EQ(f.dir.bytes(copy), "[{\"half");
    EXPECT_EQ(f.dir.bytes(file), s.expected_text);
    // Comparing the whole list requires exactly one warning, naming both the original and the
    // copy.
    EXPECT_EQ(f.warnings(), std::vector<std::string>{"无法解析的文件 " + file.string() +
                                                     " 已另存为 " + copy.string()});
  }
}

TEST(SaveProjectFiles, ANonFiniteFloatIsRefusedBeforeAnythingIsWritten) {
  for (const auto& s : savers()) {
    SCOPED_TRACE(s.file);
    ProjectFixture f;
    ProjectFileCache cache;
    // The old file is deliberately undecodable. If the save set it aside before encoding the new
    // content, a .bad- copy would appear even though the save is refused, so encoding has to come
    // first.
    const fs::path file = f.dir.raw(fs::path("project") / s.file, "[{\"half");
    auto st = s.save_refused(f.data_dir(), cache, f.clock);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), s.encode);
    EXPECT_EQ(st.error().causes(), std::vector<std::string>{s.refused_cause});
    EXPECT_EQ(f.dir.bytes(file), "[{\"half");
    EXPECT_EQ(names_in(f.dir.project()), std::set<std::string>{s.file});  // no .bad- copy either
  }
}

TEST(SaveProjectFiles, BlockedPathsFailWithTheirStep) {
  for (const auto& s : savers()) {
    SCOPED_TRACE(s.file);
    {
      ProjectFixture f;
      ProjectFileCache cache;
      // A regular file takes the place of the project folder, so the save stops at creating the
      // folder.
      f.dir.raw("project", "a file");
      auto st = s.save_sample(f.data_dir(), cache, f.clock);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), s.folder + f.dir.project().string());
      EXPECT_EQ(st.error().causes().size(), 1u);
      EXPECT_EQ(f.dir.bytes(f.dir.project()), "a file");
    }
    {
      ProjectFixture f;
      ProjectFileCache cache;
      const fs::path file = f.dir.file(s.file);
      // Writing a file below the target path turns the target itself into a non-empty folder,
      // which a file cannot replace. raw takes paths relative to the data folder, hence
      // fs::relative.
      f.dir.raw(fs::relative(file / "inside", f.data_dir()), "kept");
      auto st = s.save_sample(f.data_dir(), cache, f.clock);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), s.save + file.string());
      // The message names the save and the first cause names the replace step. The second cause is
      // only counted, so its wording is free to vary.
      ASSERT_EQ(st.error().causes().size(), 2u);
      EXPECT_EQ(st.error().causes()[0], "替换文件失败：" + file.string());
      EXPECT_EQ(f.dir.bytes(file / "inside"), "kept");
    }
  }
}

}  // namespace
