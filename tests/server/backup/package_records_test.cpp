/*
 * Checks the rules for what goes into a backup package and how its records read: which paths count
 * as project files, which ids may name a folder, how manifest JSON is read and written, how a list
 * of changes turns into display lines, and how tags are counted against a channel id. Most tests
 * walk a table of inputs and expected results and print the input when a row fails. Two helpers
 * reduce a reader's result to one comparable value for those tables. Nothing here touches the file
 * system, and no test depends on another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/backup/change_lines.hpp"
#include "server/backup/manifest.hpp"
#include "server/backup/package_paths.hpp"
#include "server/changes/bound_tags.hpp"

namespace {

using halvane::backup::Manifest;

// Screen folders are safe ids; only the five files and screens/<id>/screen.json
// are project files, byte for byte.
TEST(PackagePaths, ProjectFilesAndSafeIds) {
  // The refused rows sit close to accepted ones: a dot name or nothing as the id, a missing or an
  // extra folder level, a capital letter in a fixed name, a leading slash. Matching is therefore
  // exact and case-sensitive.
  const struct {
    const char* path;
    bool project_file;
  } paths[] = {
      {"tags.json", true},
      {"alarms.json", true},
      {"history.json", true},
      {"collect.json", true},
      {"oee.json", true},
      {"screens/main/screen.json", true},
      {"screens/Pump_01.a-b/screen.json", true},
      {"screens/../screen.json", false},
      {"screens/./screen.json", false},
      {"screens//screen.json", false},
      {"screens/screen.json", false},
      {"screens/a/b/screen.json", false},
      {"screens/a/Screen.json", false},
      {"Tags.json", false},
      {"symbol-misses.json", false},
      {"/tags.json", false},
      {"", false},
  };
  for (const auto& r : paths)
    EXPECT_EQ(halvane::backup::is_project_file(r.path), r.project_file) << r.path;

  // 128 characters is the longest id accepted; the table adds one more letter to show that 129 is
  // refused. Three dots pass, because just "." and ".." are special as folder names.
  const std::string ok128(128, 'a');
  const struct {
    std::string id;
    bool safe;
  } ids[] = {
      {"main", true}, {"Pump_01.a-b", true}, {ok128, true}, {"...", true},
      {"", false},    {".", false},          {"..", false}, {ok128 + "a", false},
      {"a b", false}, {"é", false},          {"a/b", false}, {"a\\b", false},
  };
  for (const auto& r : ids) EXPECT_EQ(halvane::backup::is_safe_id(r.id), r.safe) << r.id;
}

// Folds both outcomes into one string, so a table row can expect either an error or a manifest. A
// good manifest is written out again in compact form, which makes the defaults filled in by the
// reader visible.
std::string read_outcome(const std::string& text) {
  auto m = quarn_core::record::from_text<Manifest>(text);
  if (!m) return "E: " + m.error().message();
  return "ok " + quarn_core::record::to_compact(*m);
}

// The manifest's key rules: two defaults, no null anywhere, the widths named
// in messages, the kind's two forms and the array form's length texts.
TEST(PackageManifest, ReadRules) {
  // Ends after a comma with the object still open: a row has to add the remaining keys and the
  // closing brace.
  const std::string head =
      R"({"format":"halvane-project","format_version":1,"app_version":"0.2.0","created_at":"t","kind":"auto",)";
  // What an input with neither includes_data nor summary reads as: false and six zero counts. The
  // unset deleted screen leaves no key in the text.
  const std::string defaults =
      R"(ok {"format":"halvane-project","format_version":1,"app_version":"0.2.0","created_at":"t","kind":"auto","includes_data":false,"files":[],"summary":{"screens":0,"tags":0,"alarm_rules":0,"history_groups":0,"equipments":0,"shifts":0}})";
  // Reading stops at the first bad value, so the short rows with format_version 1.0 or -1 report
  // the number and not the keys they lack. 4294967296 is 2^32, one more than a u32 holds. A
  // format_version of 2 reads without error, so a caller can't take a successful read as proof of
  // version 1. In the array form five or six elements both fail at place 6, files, since
  // includes_data at place 5 has a default.
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {head + R"("files":[]})", defaults},
      {head + R"("files":[],"includes_data":null})", "E: invalid type: null, expected a boolean"},
      {head + R"("files":[],"summary":null})",
       "E: invalid type: null, expected struct ProjectSummary"},
      {R"({"format":"x","format_version":1.0})",
       "E: invalid type: floating point `1.0`, expected u32"},
      {R"({"format":"x","format_version":-1})", "E: invalid value: integer `-1`, expected u32"},
      {R"({"format":"x","format_version":4294967296})",
       "E: invalid value: integer `4294967296`, expected u32"},
      {R"({"format":"halvane-project","format_version":2,"app_version":"9","created_at":"t","kind":{"auto":null},"files":[]})",
       R"(ok {"format":"halvane-project","format_version":2,"app_version":"9","created_at":"t","kind":"auto","includes_data":false,"files":[],"summary":{"screens":0,"tags":0,"alarm_rules":0,"history_groups":0,"equipments":0,"shifts":0}})"},
      {R"({"kind":"weekly"})",
       "E: unknown variant `weekly`, expected one of `auto`, `manual`, `preimport`, `preupdate`, `export`"},
      {head + R"("files":[{"path":"tags.json","size":10}]})", "E: missing field `sha256`"},
      {head + R"("files":[{"path":"tags.json","size":-1,"sha256":"x"}]})",
       "E: invalid value: integer `-1`, expected u64"},
      {head + R"("files":{}})", "E: invalid type: map, expected a sequence"},
      {head +
           R"("files":[],"summary":{"screens":-1,"tags":0,"alarm_rules":0,"history_groups":0,"equipments":0,"shifts":0}})",
       "E: invalid value: integer `-1`, expected usize"},
      {head +
           R"("files":[],"summary":{"screens":1.5,"tags":0,"alarm_rules":0,"history_groups":0,"equipments":0,"shifts":0}})",
       "E: invalid type: floating point `1.5`, expected usize"},
      {head + R"("files":[],"summary":{"screens":1}})", "E: missing field `tags`"},
      // The array form: the place of the first missing required value.
      {R"(["halvane-project",1,"0.2.0","t","auto"])",
       "E: invalid length 6, expected struct Manifest with 9 elements"},
      {R"(["halvane-project",1,"0.2.0","t","auto",true])",
       "E: invalid length 6, expected struct Manifest with 9 elements"},
      // The optional deleted screen is last and has no default, so the array
      // form (which no package writes) now ends only with it.
      {R"(["halvane-project",1,"0.2.0","t","auto",true,[]])",
       "E: invalid length 8, expected struct Manifest with 9 elements"},
  };
  for (const auto& r : rows) EXPECT_EQ(read_outcome(r.in), r.out) << r.in;
}

// The entry text: declared key order, two spaces, `files: []`, no line feed
// at the end; it reads back as the same manifest.
TEST(PackageManifest, TextLayoutAndRoundTrip) {
  // The six counts all differ, so two swapped summary fields would show in the text.
  Manifest m{.format = "halvane-project",
             .format_version = 1,
             .app_version = "0.2.0",
             .created_at = "2026-01-05T02:15:07+08:00",
             .kind = quarn_core::backup::BackupKind::preimport,
             .includes_data = false,
             .files = {},
             .summary = {.screens = 1, .tags = 2, .alarm_rules = 3, .history_groups = 4,
                         .equipments = 5, .shifts = 6}};
  EXPECT_EQ(halvane::backup::manifest_text(m), R"({
  "format": "halvane-project",
  "format_version": 1,
  "app_version": "0.2.0",
  "created_at": "2026-01-05T02:15:07+08:00",
  "kind": "preimport",
  "includes_data": false,
  "files": [],
  "summary": {
    "screens": 1,
    "tags": 2,
    "alarm_rules": 3,
    "history_groups": 4,
    "equipments": 5,
    "shifts": 6
  }
})");
  // With one file in the list, the read back also covers the keys of a file entry, which the empty
  // list above can't.
  m.files.push_back({.path = "project/tags.json", .size = 2, .sha256 = "ab"});
  auto back = quarn_core::record::from_text<Manifest>(halvane::backup::manifest_text(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

// Parses the text and hands the value to change_lines. Several rows expect an empty list, which is
// also what a parse failure returns, so the EXPECT is needed to make bad test input fail.
std::vector<std::string> lines_of(const char* text) {
  auto v = quarn_core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? halvane::backup::change_lines(*v) : std::vector<std::string>{};
}

// Equal counts make a line only with a non-empty added or removed list; 2 and
// 2.0 are not equal; the label is read only when a string.
TEST(PackageChangeLines, LinesOfAPeersChangesList) {
  using L = std::vector<std::string>;
  // A missing before or after prints as null, and a string value prints as JSON with its quotes
  // and escapes. Without a string label the line starts with the space that follows the empty
  // label. Items that are not objects give no line, nor does an object in place of the outer list,
  // and a string under "added" doesn't count as a non-empty list.
  const struct {
    const char* changes;
    L lines;
  } rows[] = {
      {R"([{"label":"画面","before":3,"after":3,"added":[],"removed":[]}])", L{}},
      {R"([{"label":"画面","before":3,"after":3,"added":["s9"]}])", L{"画面 3→3"}},
      {R"([{"label":"画面","before":3,"after":3,"removed":["s1"]}])", L{"画面 3→3"}},
      {R"([{"label":"班次","before":2,"after":2.0}])", L{"班次 2→2.0"}},
      {R"([{"label":"x","before":-1,"after":-1}])", L{}},
      {R"([{"before":1,"after":2}])", L{" 1→2"}},
      {R"([{"label":7,"before":1}])", L{" 1→null"}},
      {R"([{"label":"a","after":"z\"q"}])", L{"a null→\"z\\\"q\""}},
      {R"([5,"x",null])", L{}},
      {R"([{"label":"画面","before":3,"after":3,"added":"s1"}])", L{}},
      {R"([{"label":"a","before":1,"after":2},{"label":"b","before":0,"after":0},{"label":"c","before":0,"after":4}])",
       L{"a 1→2", "c 0→4"}},
      {R"({"label":"a","before":1,"after":2})", L{}},
  };
  for (const auto& r : rows) EXPECT_EQ(lines_of(r.changes), r.lines) << r.changes;
}

// A stored channel id is trimmed; the caller's is used as given.
TEST(PackageChangeLines, BoundTagCount) {
  using quarn_core::tag_table::TagDef;
  // Tags 0, 1 and 3 match "ch1", which gives 3: trimming also removes the ideographic space
  // U+3000, while "CH1" differs by case.
  std::vector<TagDef> tags(4);
  tags[0].channel_id = " ch1 ";
  tags[1].channel_id = "ch1";
  tags[2].channel_id = "CH1";
  tags[3].channel_id = "\u3000ch1";
  EXPECT_EQ(halvane::changes::count_matching(tags, "ch1"), 3U);
  // The stored ids are trimmed to "ch1" but the argument keeps its space, so nothing is equal to
  // it.
  EXPECT_EQ(halvane::changes::count_matching(tags, " ch1"), 0U);
  EXPECT_EQ(halvane::changes::count_matching(tags, ""), 0U);
}

}  // namespace
