// The batch rename plan: new names, their checks in order, reference counts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record/record.hpp"
#include "core/tag_table/batch_rename.hpp"
#include "core/tag_table/tag_def.hpp"
#include "support/project_dir.hpp"
#include "tags/batch/rename_plan.hpp"

namespace {

namespace record = quarn_core::record;
using halvane_test::rule_on;
using halvane_test::ScreenBuilder;
using halvane_test::tag_named;
using quarn_core::tag_table::BatchRenameRequest;
using quarn_core::tag_table::TagDef;
using quarn_tags::batch::BatchRenamePreview;

std::vector<TagDef> tags_named(const std::vector<std::string>& names) {
  std::vector<TagDef> out;
  for (const auto& n : names) out.push_back(tag_named(n));
  return out;
}

// A1 is used twice on a screen, A2 once by a rule, "A" once by a point.
BatchRenamePreview plan(const std::vector<std::string>& tags, BatchRenameRequest request) {
  // The padded " A1" is there to show that references are counted by trimmed name: A1 gets 2.
  // Names used nowhere in this view, such as B or T, get 0.
  const quarn_core::project::ProjectView view{
      .tags = tags_named(tags),
      .screens = {ScreenBuilder("s1").unit("u1", "泵", {"A1", " A1", "A"}).build()},
      .rules = {rule_on("r1", "A2")}};
  return quarn_tags::batch::preview_batch_rename_all(request, view);
}

// "old>new refs error" per item, then "ok" or "fail" and the total.
std::string summary(const BatchRenamePreview& p) {
  // Each item ends with "; ", also the last, so an empty request leaves just "ok 0".
  std::string out;
  for (const auto& item : p.items) {
    out += item.old_name + ">" + item.new_name + " " + std::to_string(item.ref_count);
    if (item.error) out += " " + *item.error;
    out += "; ";
  }
  return out + (p.ok ? "ok " : "fail ") + std::to_string(p.total_refs_affected);
}

BatchRenameRequest req(std::vector<std::string> names, std::string prefix, std::string suffix,
                       std::string find, std::string replace) {
  // Filled by position, so the table rows read as names, prefix, suffix, find, replace.
  return {std::move(names), std::move(prefix), std::move(suffix), std::move(find),
          std::move(replace)};
}

// Each row compares the whole summary, which pins the order of the items, the choice of error and
// the totals at once. A failing item still adds its references to the total: listing A1 twice
// gives 2 + 2 = 4, although the second item is refused.
TEST(BatchRenamePlan, Table) {
  struct Row {
    const char* what;
    std::vector<std::string> tags;
    BatchRenameRequest request;
    std::string summary;
  };
  const std::vector<std::string> a12 = {"A1", "A2"};
  // Where several checks could fail, the expected text shows which one wins: 9A1 already exists,
  // yet its format is reported. In a collision inside the request the later item carries the
  // error, so A>B passes and B>B fails. Replacement runs from left to right, turning "aaa" into
  // "b" plus the remaining "a". Source names are matched untrimmed, unlike references: " A2" is
  // unknown, keeps its name without the prefix, and counts 0.
  const Row rows[] = {
      {"find and replace", a12, req({"A1", "A2"}, "", "", "A", "B"), "A1>B1 2; A2>B2 1; ok 3"},
      {"with a trimmed prefix", a12, req({"A1", "A2"}, " X_ ", "", "A", "B"),
       "A1>X_B1 2; A2>X_B2 1; ok 3"},
      {"find and replace are not trimmed", {"A 1"}, req({"A 1"}, "", "", " ", ""),
       "A 1>A1 0; ok 0"},
      {"occurrences do not overlap", {"aaa"}, req({"aaa"}, "", "", "aa", "b"), "aaa>ba 0; ok 0"},
      {"two names onto one", {"A", "B"}, req({"A", "B"}, "", "", "A", "B"),
       "A>B 1; B>B 0 批量改名后出现重名冲突; fail 1"},
      {"a suffix onto an unselected tag", {"A", "A_1"}, req({"A"}, "", "_1", "", ""),
       "A>A_1 1 目标变量名「A_1」已存在; fail 1"},
      // Names may move onto other selected tags' names (the apply swaps them).
      {"onto a selected tag is allowed", {"A", "A_1"}, req({"A", "A_1"}, "", "_1", "", ""),
       "A>A_1 1; A_1>A_1_1 0; ok 1"},
      {"no change keeps the own name", a12, req({"A1", "A2"}, "", "", "", ""),
       "A1>A1 2; A2>A2 1; ok 3"},
      {"a name listed twice", a12, req({"A1", "A1"}, "", "", "A", "B"),
       "A1>B1 2; A1>B1 2 批量改名后出现重名冲突; fail 4"},
      {"an unknown name among valid ones", a12, req({"A1", " A2", "A2"}, "X", "", "", ""),
       "A1>XA1 2;  A2> A2 0 源变量不存在; A2>XA2 1; fail 3"},
      {"the name rule comes first", {"A1", "9A1"}, req({"A1"}, "9", "", "", ""),
       "A1>9A1 2 新变量名「9A1」格式无效; fail 2"},
      {"a reserved word", {"mix"}, req({"mix"}, "", "", "i", "a"),
       "mix>max 0 新变量名「max」格式无效; fail 0"},
      {"onto the reserved prefix", {"Flow"}, req({"Flow"}, "System_", "", "", ""),
       "Flow>System_Flow 0 系统内置变量（System_*）为只读运行态变量，不允许修改; fail 0"},
      {"from the reserved prefix", {"System_X"}, req({"System_X"}, "", "", "System_", ""),
       "System_X>X 0 系统内置变量（System_*）为只读运行态变量，不允许修改; fail 0"},
      {"an empty list", a12, req({}, "X", "", "", ""), "ok 0"},
  };
  // The row's label is printed on a mismatch, and EXPECT lets the remaining rows run.
  for (const Row& row : rows) EXPECT_EQ(summary(plan(row.tags, row.request)), row.summary) << row.what;
}

// A shift of three names, each onto the next one's current name.
TEST(BatchRenamePlan, ShiftOntoSelectedNames) {
  // TTT is not selected, so it keeps its name and blocks TT. T may still take TT, because TT is in
  // the request, even though that item itself failed.
  const auto shift = plan({"T", "TT", "TTT"}, req({"TT", "T"}, "T", "", "", ""));
  EXPECT_EQ(summary(shift), "TT>TTT 0 目标变量名「TTT」已存在; T>TT 0; fail 0");
  // With TTT selected as well, its name counts as given up, and the one name new to the table,
  // TTTT, is free.
  const auto all = plan({"T", "TT", "TTT"}, req({"TTT", "TT", "T"}, "T", "", "", ""));
  EXPECT_EQ(summary(all), "TTT>TTTT 0; TT>TTT 0; T>TT 0; ok 0");
}

TEST(BatchRenamePlan, JsonForm) {
  // Z is not in the table, so the plan mixes a valid item with a failed one and shows both forms
  // of "error": null and a text.
  const auto p = plan({"A1"}, req({"A1", "Z"}, "", "", "A", "B"));
  // Compared as exact text, so the order of the members and the absence of spaces are part of the
  // expectation. The total of 2 comes from A1 alone.
  EXPECT_EQ(record::to_compact(p),
            R"({"ok":false,"items":[)"
            R"({"old_name":"A1","new_name":"B1","ref_count":2,"error":null},)"
            R"({"old_name":"Z","new_name":"Z","ref_count":0,"error":"源变量不存在"}],)"
            R"("total_refs_affected":2})");
}

}  // namespace
