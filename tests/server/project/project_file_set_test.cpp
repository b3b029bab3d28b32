/*
 * Checks the way from a project folder to a backup summary: the files are listed, read into a map
 * from relative key to bytes, validated into names and ids, and reduced to counts. The listing and
 * reading tests lay out a real folder in a temporary directory, while the validation tests hand
 * over a map written in the test itself. `validate` runs such a map in strict or lenient mode and
 * gathers everything the call gave back, so one row of input can be compared in both modes. Each
 * test builds its own input, and no state passes between them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/backup/project_file_set.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::backup::ProjectFiles;
using halvane::backup::ProjectSummary;
using halvane::backup::ValidatedProject;

// The id and title are spliced in unescaped, so a caller must pass text free of quotes and
// backslashes. The single unit has both an id and a name, because validation reports a unit
// without a name.
std::string screen_json(const std::string& id, const std::string& title = "T") {
  return R"({"id":")" + id + R"(","title":")" + title +
         R"(","archetype":"process","units":[{"id":"u1","name":"泵","kind":"pump"}]})";
}

// The keys come out in the order the set iterates, so comparing the result with a vector checks
// the order as well as the contents.
std::vector<std::string> keys_of(const ProjectFiles& files) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : files) keys.push_back(k);
  return keys;
}

// Only regular top-level files (links followed) and screen.json of real,
// safely named folders enter the set; everything else of the folder stays out.
TEST(ProjectFileSet, ReadingTakesOnlyProjectFiles) {
  halvane_test::TempDir dir;
  const fs::path project = dir.data_dir() / "project";
  // Written beside the data directory, not in it, so this content can reach the set only through
  // the link made below.
  dir.write("elsewhere/tags-real.json", "[]");
  fs::create_directories(project / "screens");
  fs::create_symlink(dir.root() / "elsewhere/tags-real.json", project / "tags.json");
  fs::create_directories(project / "alarms.json");  // a folder of that name
  dir.write("data/project/oee.json", "{}");
  // A regular JSON file at the top level that is still absent from the expected keys: being a
  // regular file there is not enough to be taken.
  dir.write("data/project/symbol-misses.json", "[]");
  dir.write("data/project/.seeded", "");
  dir.write("data/project/screens/main/screen.json", screen_json("main"));
  dir.write("data/project/screens/main/backups/1.json", "x");
  // The space in the folder name is what keeps this screen out; its content is as valid as that of
  // "main".
  dir.write("data/project/screens/a b/screen.json", screen_json("a b"));
  dir.write("data/project/screens/empty/other.json", "{}");
  dir.write("data/project/screens/flat.json", "{}");
  dir.write("elsewhere/linked/screen.json", screen_json("linked"));
  // A linked screen folder is left out, whereas the linked tags.json above is followed: links
  // count for top-level files but not for folders.
  fs::create_symlink(dir.root() / "elsewhere/linked", project / "screens/linked");

  auto files = halvane::backup::read_project_files(dir.data_dir());
  ASSERT_TRUE(files) << files.error().joined();
  EXPECT_EQ(keys_of(*files),
            (std::vector<std::string>{"oee.json", "screens/main/screen.json", "tags.json"}));
  EXPECT_EQ(files->at("tags.json"), "[]");
  EXPECT_EQ(files->at("screens/main/screen.json"), screen_json("main"));
}

TEST(ProjectFileSet, NoProjectFolderIsAnEmptySet) {
  halvane_test::TempDir dir;
  // A missing folder has to be told apart from a failed read: the result holds a value, and that
  // value is an empty set.
  auto files = halvane::backup::read_project_files(dir.data_dir());
  ASSERT_TRUE(files) << files.error().joined();
  EXPECT_TRUE(files->empty());
}

// A screens "folder" that is a file is no folder: nothing to list.
TEST(ProjectFileSet, ScreensAsAFileIsSkipped) {
  halvane_test::TempDir dir;
  dir.write("data/project/screens", "not a folder");
  dir.write("data/project/tags.json", "[]");
  auto files = halvane::backup::read_project_files(dir.data_dir());
  ASSERT_TRUE(files) << files.error().joined();
  EXPECT_EQ(keys_of(*files), std::vector<std::string>{"tags.json"});
}

// The listing is in byte order of the keys, whatever order the folder
// gives: a name that another continues with a byte below "/" ("a-b", "a.b")
// sorts before it, as its key does.
TEST(ProjectFileSet, ListingIsInKeyOrder) {
  halvane_test::TempDir dir;
  // The ids are created out of order on purpose. In bytes "-" and "." come before "/", while "0"
  // and "_" come after it, so the keys run a-b, a.b, a, a0, a_; sorting the bare folder names
  // would put "a" first.
  for (const char* id : {"b", "a0", "a.b", "a", "A", "a-b", "a_", "z9"})
    dir.write(std::string("data/project/screens/") + id + "/screen.json", screen_json(id));
  for (const char* top : {"tags.json", "alarms.json", "oee.json", "collect.json", "history.json"})
    dir.write(std::string("data/project/") + top, "[]");
  auto listed = halvane::backup::list_project_files(dir.data_dir());
  ASSERT_TRUE(listed) << listed.error().joined();
  std::vector<std::string> keys;
  for (const auto& f : *listed) {
    keys.push_back(f.key);
    // The key is the path relative to the project folder, so joining the two must give back the
    // listed path.
    EXPECT_EQ(fs::path(f.path), dir.data_dir() / "project" / f.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "alarms.json", "collect.json", "history.json", "oee.json",
                      "screens/A/screen.json", "screens/a-b/screen.json", "screens/a.b/screen.json",
                      "screens/a/screen.json", "screens/a0/screen.json", "screens/a_/screen.json",
                      "screens/b/screen.json", "screens/z9/screen.json", "tags.json"}));
}

// After a strict failure only `error` is filled; `project` and `summary` keep their defaults.
struct Outcome {
  ValidatedProject project;
  ProjectSummary summary;
  std::vector<std::string> problems;
  std::string error;  // strict only
};

Outcome validate(const ProjectFiles& files, bool strict) {
  Outcome o;
  o.problems.push_back("earlier");  // the caller's own entries stay
  auto v = halvane::backup::validate_project_files(files, strict, o.problems);
  // Removes the marker from the front, which relies on messages being appended behind it. If they
  // were put before it, "earlier" would stay in the list and the comparisons would fail.
  o.problems.erase(o.problems.begin());
  if (!v) {
    o.error = v.error().joined();
    return o;
  }
  o.project = std::move(*v);
  o.summary = halvane::backup::project_summary(o.project);
  return o;
}

// Reduction: names and ids once (the last name of an id wins), shifts with
// repeats, defaults of a decoded file applied.
TEST(ProjectFileSet, ValidationReducesToNamesAndCounts) {
  // Duplicates are planted to separate the two ways of counting: tags a, b, a give 2, rules r1,
  // r0, r1 give 2 and equipment e1 twice gives 1, but two shifts both named 早 still give 2.
  const ProjectFiles files = {
      {"tags.json", R"([{"name":"a"},{"name":"b"},{"name":"a"}])"},
      {"alarms.json",
       R"([{"id":"r1","name":"first","tag":"a","threshold":1},{"id":"r0","name":"z","tag":"a","threshold":1},{"id":"r1","name":"later","tag":"a","threshold":1}])"},
      {"history.json", R"([{"id":"g1","name":"one"}])"},
      {"oee.json",
       R"({"shifts":[{"id":"a","name":"早","start_time":"08:00","end_time":"16:00"},{"id":"b","name":"早","start_time":"16:00","end_time":"08:00"}],"equipments":[{"id":"e1","screen_id":"s","unit_id":"u","device_name":"d"},{"id":"e1","screen_id":"s","unit_id":"v","device_name":"d"}]})"},
      {"collect.json", R"({"mode":"sim","poll_interval_ms":100})"},
      {"screens/line1/screen.json", screen_json("line1", "一号线")},
  };
  for (const bool strict : {true, false}) {
    const Outcome o = validate(files, strict);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.problems.empty());
    EXPECT_EQ(o.project.tags, (std::set<std::string, std::less<>>{"a", "b"}));
    EXPECT_EQ(o.project.alarm_rules.at("r1"), "later");
    EXPECT_EQ(o.project.screens.at("line1"), "一号线");
    EXPECT_EQ(o.project.shifts, (std::vector<std::string>{"早", "早"}));
    ASSERT_TRUE(o.project.collect.has_value());
    // The file says 100 and the validated value is 500, so what is compared here is the decoded
    // configuration, not the number as written.
    EXPECT_EQ(o.project.collect->poll_interval_ms, 500U);
    EXPECT_EQ(o.summary, (ProjectSummary{.screens = 1, .tags = 2, .alarm_rules = 2,
                                         .history_groups = 1, .equipments = 1, .shifts = 2}));
  }
  const Outcome empty = validate({}, true);
  EXPECT_EQ(empty.summary, ProjectSummary{});
  EXPECT_FALSE(empty.project.collect.has_value());
  // An oee.json without a shifts key takes the default shifts, two of them, so a file holding only
  // {} still adds to the summary.
  EXPECT_EQ(validate({{"oee.json", "{}"}}, true).summary.shifts, 2U);
}

// Each failing file gives one message, in key order; strict stops at the first.
TEST(ProjectFileSet, FailuresStrictAndLenient) {
  // Each row lists only the lenient messages; the strict expectation is derived from them. In the
  // first row tags.json is written first, yet the alarms.json message leads, because the set is
  // walked by key.
  const struct {
    ProjectFiles files;
    std::vector<std::string> lenient;
  } rows[] = {
      {{{"tags.json", "[1]"}, {"alarms.json", "{"}, {"history.json", "[]"}},
       {"报警规则 alarms.json 解析失败：invalid type: map, expected a sequence at line 1 column 0",
        "点表 tags.json 解析失败：invalid type: integer `1`, expected struct TagDef at line 1 "
        "column 2"}},
      {{{"screens/line1/screen.json", screen_json("line2")}},
       {"画面 screens/line1/screen.json 里的 id 是「line2」，和目录名不一致"}},
      {{{"screens/line1/screen.json",
         R"({"id":"line1","title":"T","archetype":"process","units":[{"id":"u1","name":" ","kind":"pump"},{"id":"u1","name":"泵","kind":"pump"}]})"}},
       {"画面 line1 校验未通过：设备 u1 缺少 name；设备 id 重复：u1"}},
      {{{"screens/line1/screen.json", "[]"}},
       {"画面 screens/line1/screen.json 解析失败：invalid type: sequence, expected struct Screen "
        "at line 1 column 0"}},
      {{{"collect.json", R"({"channels":[{"id":"c1"},{"id":"c1"}]})"}},
       {"数据源配置 collect.json 无效：驱动配置无效：通道 ID「c1」重复"}},
      {{{"tags.json", "[] x"}},
       {"点表 tags.json 解析失败：trailing characters at line 1 column 4"}},
      {{{"tags.json", ""}},
       {"点表 tags.json 解析失败：EOF while parsing a value at line 1 column 0"}},
      {{{"tags.json", "{}"}},
       {"点表 tags.json 解析失败：invalid type: map, expected a sequence at line 1 column 0"}},
      {{{"tags.json", " [] \r\n\t"}}, {}},
  };
  for (const auto& r : rows) {
    const Outcome strict = validate(r.files, true);
    // In strict mode the failure travels as the returned error, so the caller's list gains
    // nothing; in lenient mode it is the other way round.
    EXPECT_TRUE(strict.problems.empty());
    EXPECT_EQ(strict.error, r.lenient.empty() ? "" : r.lenient.front());
    const Outcome lenient = validate(r.files, false);
    EXPECT_EQ(lenient.error, "");
    EXPECT_EQ(lenient.problems, r.lenient);
  }
  // A lenient failure keeps every other part.
  const Outcome kept =
      validate({{"tags.json", "[1]"}, {"alarms.json", "{"}, {"history.json", R"([{"id":"g","name":"n"}])"}},
               false);
  // Both broken files count as nothing, while the history group that sorts between them is kept:
  // the failure in alarms.json does not end the walk.
  EXPECT_EQ(kept.summary, (ProjectSummary{.history_groups = 1}));
}

TEST(ProjectFileSet, SummaryValueSortsKeys) {
  // Six different values are used so that two fields swapped on the way to JSON would show in the
  // text.
  const auto v = halvane::backup::summary_value(
      {.screens = 1, .tags = 2, .alarm_rules = 3, .history_groups = 4, .equipments = 5, .shifts = 6});
  EXPECT_EQ(quarn_core::json::to_compact(v),
            R"({"alarm_rules":3,"equipments":5,"history_groups":4,"screens":1,"shifts":6,"tags":2})");
}

}  // namespace
