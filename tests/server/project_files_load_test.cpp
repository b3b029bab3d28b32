// Loading tags.json, alarms.json, history.json and oee.json, and generating
// the ones that are missing.

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/oee/config.hpp"
#include "core/tag_table/tag_def.hpp"
#include "logging_support.hpp"
#include "project_files_fakes.hpp"
#include "project_fixture.hpp"
#include "server/project/project_files.hpp"
#include "server/project/write_file_atomic.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::project::load_alarm_rules;
using halvane::project::load_history_config;
using halvane::project::load_oee_config;
using halvane::project::load_tags;
using halvane_test::equipment_of;
using halvane_test::names_in;
using halvane_test::ProjectFixture;
using halvane_test::rule_on;
using halvane_test::ScreenBuilder;
using halvane_test::SeedFakes;
using halvane_test::tag_named;
using quarn_core::Result;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::tag_table::TagDef;

// The base class is built first, so deps already holds the default services and the clock when
// install() puts the fakes over them. A test may then replace single functions in f.deps again, as
// the failed-write tests do.
struct Fixture : ProjectFixture {
  SeedFakes fakes;
  Fixture() { fakes.install(deps); }
};

// Keeps order and duplicates, so comparing the result with a literal list checks sorting and
// merging as well as content.
std::vector<std::string> names_of(const std::vector<TagDef>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.name);
  return out;
}

// Expected bytes of tags.json, made with the same serialiser plus the closing newline. Names are
// written in the order given, so pass them in the order the file should have.
std::string tags_text(const std::vector<std::string>& names) {
  std::vector<TagDef> tags;
  for (const auto& n : names) tags.push_back(tag_named(n));
  return *quarn_core::tag_table::tags_document(tags) + "\n";
}

// Each loader's result reduced to what the tables compare: a count of
// records, or the error.
struct Loader {
  // Name inside the project folder. It also turns up in the name of the temporary file that a save
  // creates.
  const char* file;
  // Fixed openings of the three messages. read and decode are followed by the file's path and form
  // the whole error message, while generate opens a warning and is followed by the cause chain.
  std::string read, decode, generate;
  std::function<Result<std::size_t>(const Fixture&)> load;
};

// The four loaders return different types, so each lambda passes the error on through
// std::unexpected and turns a success into a count. That lets one loop run the same checks over
// all of them.
const std::vector<Loader>& loaders() {
  static const std::vector<Loader> all = {
      {"tags.json", "读取点表失败：", "解析点表 JSON 失败：", "自动生成点表失败：",
       [](const Fixture& f) -> Result<std::size_t> {
         auto r = load_tags(f.data_dir(), f.deps);
         if (!r) return std::unexpected(r.error());
         return r->size();
       }},
      {"alarms.json", "读取报警规则失败：", "解析报警规则 JSON 失败：", "自动生成报警规则失败：",
       [](const Fixture& f) -> Result<std::size_t> {
         auto r = load_alarm_rules(f.data_dir(), f.deps);
         if (!r) return std::unexpected(r.error());
         return r->size();
       }},
      {"history.json", "读取历史归档配置失败：", "解析历史归档 JSON 失败：",
       "自动生成历史归档配置失败：",
       [](const Fixture& f) -> Result<std::size_t> {
         auto r = load_history_config(f.data_dir(), f.deps);
         if (!r) return std::unexpected(r.error());
         return r->size();
       }},
      {"oee.json", "读取设备统计配置失败：", "解析设备统计 JSON 失败：",
       "自动生成设备统计配置失败：",
       [](const Fixture& f) -> Result<std::size_t> {
         // Counts equipment alone, so a config holding nothing but default shifts and retention
         // counts as 0, like an empty list.
         auto r = load_oee_config(f.data_dir(), f.deps);
         if (!r) return std::unexpected(r.error());
         return r->equipments.size();
       }},
  };
  return all;
}

TEST(LoadTags, GeneratesASortedFileFromTheScreensThenReadsIt) {
  Fixture f;
  // TA is on both screens and the points are out of order: TC, TA, TB, TA must come out as TA, TB,
  // TC.
  f.dir.screen(ScreenBuilder("s1").unit("u1", "泵", {"TC", "TA"}));
  f.dir.screen(ScreenBuilder("s2").unit("u2", "阀", {"TB", "TA"}));
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto tags = load_tags(f.data_dir(), f.deps);
    ASSERT_TRUE(tags) << tags.error().joined();
    EXPECT_EQ(names_of(*tags), (std::vector<std::string>{"TA", "TB", "TC"}));
  }
  // Two loads but one extraction: the second call was answered from the file the first one wrote.
  EXPECT_EQ(f.fakes.extract_calls, 1);
  EXPECT_EQ(f.dir.bytes(f.dir.file("tags.json")), tags_text({"TA", "TB", "TC"}));
  EXPECT_TRUE(f.warnings().empty());
}

// An empty default is returned unsaved, so each call generates it again.
TEST(LoadOrSeed, NothingToGenerateWritesNothing) {
  for (const auto& l : loaders()) {
    SCOPED_TRACE(l.file);
    Fixture f;
    f.dir.screen(ScreenBuilder("s1"));  // no units, no points
    for (int call = 0; call < 2; ++call) {
      auto n = l.load(f);
      ASSERT_TRUE(n) << n.error().joined();
      EXPECT_EQ(*n, 0u);
    }
    // Holds for the alarm and history loaders too: the empty tag list they start from leaves no
    // tags.json behind.
    EXPECT_EQ(names_in(f.dir.project()), std::set<std::string>{"screens"});
    EXPECT_TRUE(f.warnings().empty());
  }
  // The loop above compares counts alone. Here the whole config has to equal a default one, and a
  // single load asks the generator once.
  Fixture f;
  auto oee = load_oee_config(f.data_dir(), f.deps);
  ASSERT_TRUE(oee);
  EXPECT_EQ(*oee, OeeProjectConfig{});
  EXPECT_EQ(f.fakes.oee_calls, 1);
}

// An existing file is the answer, even a broken one: never replaced by a default.
TEST(LoadOrSeed, AnExistingFileIsReadAndABrokenOneIsAnError) {
  const struct {
    const char* name;
    std::string bytes;
    // At most one is set, and it picks the message prefix. With both false the load succeeds with
    // zero records. The last row fails while reading, before any parsing: 0xC3 opens a two-byte
    // UTF-8 sequence, and the quote after it cannot continue one.
    bool read_error, decode_error;
  } rows[] = {
      {"empty array", "[]", false, false},    {"blanks around", " \n[]\n\n", false, false},
      {"broken", "[{", false, true},          {"text after the value", "[] x", false, true},
      {"second value", "[] []", false, true}, {"empty file", "", false, true},
      {"blanks only", " \n", false, true},    {"not UTF-8", "[\"\xC3\"]", true, false},
  };
  for (const auto& l : loaders()) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(l.file) + ": " + r.name);
      Fixture f;
      // Gives the generators something to find, so a loader that fell back to a default would show
      // up in the counts below.
      f.dir.screen(ScreenBuilder("s1").unit("u1", "泵", {"T1"}));
      const fs::path file = f.dir.raw(fs::path("project") / l.file, r.bytes);
      auto n = l.load(f);
      if (!r.read_error && !r.decode_error) {
        ASSERT_TRUE(n) << n.error().joined();
        EXPECT_EQ(*n, 0u);
      } else {
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message(), (r.read_error ? l.read : l.decode) + file.string());
        // The message holds just the prefix and the path; the reason for the failure is the single
        // cause beneath it.
        EXPECT_EQ(n.error().causes().size(), 1u) << n.error().joined();
      }
      EXPECT_EQ(f.dir.bytes(file), r.bytes);
      // tags.json is absent when another loader's file is under test, so zero extractions also
      // shows that an existing alarms.json or history.json is read without generating the tag
      // list.
      EXPECT_EQ(
          f.fakes.extract_calls + f.fakes.rule_calls + f.fakes.group_calls + f.fakes.oee_calls, 0);
    }
  }
}

TEST(LoadOrSeed, ListsComeBackSortedAndTheFileStaysAsItWas) {
  Fixture f;
  // Names sort by byte value: "B" (0x42) comes before "a" (0x61), and "a" before the longer "ab".
  const std::string tags = R"([{"name":"b"},{"name":"B"},{"name":"a"},{"name":"ab"}])";
  // Two rules share the id r1 and differ in name, so the name tells which of them came first after
  // sorting.
  const std::string rules =
      R"([{"id":"r2","name":"n","tag":"t","threshold":1},{"id":"r1","name":"first","tag":"t","threshold":1},
          {"id":"r1","name":"second","tag":"t","threshold":1}])";
  const std::string groups = R"([{"id":"g2","name":"二"},{"id":"g10","name":"十"}])";
  f.dir.raw("project/tags.json", tags);
  f.dir.raw("project/alarms.json", rules);
  f.dir.raw("project/history.json", groups);

  auto t = load_tags(f.data_dir(), f.deps);
  ASSERT_TRUE(t) << t.error().joined();
  EXPECT_EQ(names_of(*t), (std::vector<std::string>{"B", "a", "ab", "b"}));
  auto r = load_alarm_rules(f.data_dir(), f.deps);
  ASSERT_TRUE(r) << r.error().joined();
  ASSERT_EQ(r->size(), 3u);
  // Equal ids keep the file's order.
  EXPECT_EQ((*r)[0].name, "first");
  EXPECT_EQ((*r)[1].name, "second");
  EXPECT_EQ((*r)[2].id, "r2");
  auto g = load_history_config(f.data_dir(), f.deps);
  ASSERT_TRUE(g) << g.error().joined();
  ASSERT_EQ(g->size(), 2u);
  // Ids compare as text, not as numbers: in "g10" and "g2" the second character decides, and '1'
  // is below '2'.
  EXPECT_EQ((*g)[0].id, "g10");

  // Sorting is done on the loaded list in memory. The three files keep their unsorted order and
  // their spacing.
  EXPECT_EQ(f.dir.bytes(f.dir.file("tags.json")), tags);
  EXPECT_EQ(f.dir.bytes(f.dir.file("alarms.json")), rules);
  EXPECT_EQ(f.dir.bytes(f.dir.file("history.json")), groups);
  EXPECT_EQ(f.fakes.resolve_calls, 0);  // no rule lacks its screen
}

TEST(LoadAlarmRules, GeneratesTheTagFileFirst) {
  Fixture f;
  f.dir.screen(ScreenBuilder("s1").unit("u1", "泵", {"TB", "TA"}));
  auto rules = load_alarm_rules(f.data_dir(), f.deps);
  ASSERT_TRUE(rules) << rules.error().joined();
  // Only the rules were asked for, yet tags.json now exists as well, sorted from the screen's TB,
  // TA.
  EXPECT_EQ(f.dir.bytes(f.dir.file("tags.json")), tags_text({"TA", "TB"}));
  // The rule generator saw the tags as loaded (sorted); its rules are sorted by id.
  EXPECT_EQ(f.fakes.rule_seed_tags, (std::vector<std::string>{"TA", "TB"}));
  const std::vector expected = {rule_on("r-TA", "TA"), rule_on("r-TB", "TB")};
  EXPECT_EQ(*rules, expected);
  EXPECT_EQ(f.dir.bytes(f.dir.file("alarms.json")),
            *quarn_core::alarm::alarm_rules_document(expected) + "\n");

  // The history loader depends on the tags in the same way. It needs its own directory, because
  // the first one already has a tags.json and would skip the step under test.
  Fixture h;
  h.dir.screen(ScreenBuilder("s1").unit("u1", "泵", {"TB", "TA"}));
  auto groups = load_history_config(h.data_dir(), h.deps);
  ASSERT_TRUE(groups) << groups.error().joined();
  EXPECT_EQ(h.dir.bytes(h.dir.file("tags.json")), tags_text({"TA", "TB"}));
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].tags, (std::vector<std::string>{"TA", "TB"}));
  EXPECT_TRUE(fs::is_regular_file(h.dir.file("history.json")));
}

TEST(LoadAlarmRules, FillsInTheDeviceScreenWithoutWritingItBack) {
  Fixture f;
  f.dir.screen(ScreenBuilder("s3").unit("u7", "泵"));
  auto with_unit = rule_on("r2", "T1");
  with_unit.device_unit_id = "u7";
  auto with_both = rule_on("r3", "T1");
  with_both.device_unit_id = "u7";
  with_both.device_screen_id = "other";
  // Written as r2, r1, r3 but returned sorted by id, so index 0 is r1 (no unit), 1 is r2 (unit
  // without screen) and 2 is r3 (both set).
  const fs::path file = f.dir.alarms({with_unit, rule_on("r1", "T1"), with_both});
  const std::string before = f.dir.bytes(file);

  auto rules = load_alarm_rules(f.data_dir(), f.deps);
  ASSERT_TRUE(rules) << rules.error().joined();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].device_screen_id, std::nullopt);
  EXPECT_EQ((*rules)[1].device_screen_id, "s3");
  EXPECT_EQ((*rules)[2].device_screen_id, "other");
  // r2 alone has a unit and no screen. r1 has nothing to look up, and r3 keeps its own screen even
  // though u7 is on s3.
  EXPECT_EQ(f.fakes.resolve_calls, 1);
  EXPECT_EQ(f.dir.bytes(file), before);
}

TEST(LoadOeeConfig, ReadsTheObjectOrArrayFormWithDefaults) {
  // The expected configs start from the defaults and change just what the text sets, so a field
  // left out of the JSON must come back with its default.
  OeeProjectConfig short_retention;
  short_retention.retention_days = 30;
  OeeProjectConfig no_shifts;
  // For the array form, where values go by position. "[]" leaves the default shifts in place, but
  // an empty list given for them in "[[],[],7]" must stay empty, and 7 becomes retention_days.
  no_shifts.shifts.clear();
  no_shifts.retention_days = 7;
  OeeProjectConfig one_equipment;
  one_equipment.equipments.push_back(equipment_of("s", "u"));
  const struct {
    const char* name;
    std::string bytes;
    std::optional<OeeProjectConfig> config;  // none: fails
    std::string cause;                       // prefix of the cause
  } rows[] = {
      {"empty object", "{}", OeeProjectConfig{}, ""},
      {"unknown key skipped", R"({"retention_days":30,"note":{"x":[1]}})", short_retention, ""},
      {"empty array", "[]", OeeProjectConfig{}, ""},
      {"array form", "[[],[],7]", no_shifts, ""},
      {"equipment",
       R"({"equipments":[{"id":"s/u","screen_id":"s","unit_id":"u","device_name":"设备 u"}]})",
       one_equipment, ""},
      {"shifts twice", R"({"shifts":[],"shifts":[]})", std::nullopt, "duplicate field `shifts`"},
      {"array too long", "[[],[],7,1]", std::nullopt, ""},
      {"negative retention", R"({"retention_days":-1})", std::nullopt, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    const fs::path file = f.dir.raw("project/oee.json", r.bytes);
    auto config = load_oee_config(f.data_dir(), f.deps);
    if (r.config) {
      ASSERT_TRUE(config) << config.error().joined();
      EXPECT_EQ(*config, *r.config);
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message(), "解析设备统计 JSON 失败：" + file.string());
      ASSERT_EQ(config.error().causes().size(), 1u);
      // Rows with an empty cause pass this check with any text, because every string starts with
      // "". They still require exactly one cause.
      EXPECT_TRUE(config.error().causes()[0].starts_with(r.cause)) << config.error().causes()[0];
    }
    // A file without equipment, such as "{}", still counts as the answer, so nothing is seeded.
    EXPECT_EQ(f.fakes.oee_calls, 0);
  }
}

TEST(LoadOeeConfig, SeedsEquipmentKeepingTheGeneratorsOrder) {
  Fixture f;
  f.dir.screen(ScreenBuilder("s1").unit("u1", "一号机"));
  f.dir.screen(ScreenBuilder("s2").unit("u9", "九号机").unit("u2", "二号机"));
  auto config = load_oee_config(f.data_dir(), f.deps);
  ASSERT_TRUE(config) << config.error().joined();
  OeeProjectConfig expected;
  // In order neither of screen (s2 before s1) nor of unit (u9 before u2), so any sorting in the
  // loader would fail the comparison. The saved file must have the same order.
  expected.equipments = {equipment_of("s2", "u9"), equipment_of("s2", "u2"),
                         equipment_of("s1", "u1")};
  EXPECT_EQ(*config, expected);
  EXPECT_EQ(f.dir.bytes(f.dir.file("oee.json")), *quarn_core::oee::oee_document(expected) + "\n");
}

// A project path that is a regular file: every generated default is still
// returned, with one generation warning carrying the whole cause chain.
TEST(LoadOrSeed, AWriteThatFailsIsWarnedAndTheDefaultReturned) {
  for (const auto& l : loaders()) {
    SCOPED_TRACE(l.file);
    Fixture f;
    f.dir.raw("project", "a file");
    // No screen can be read here, so the fakes produce records of their own.
    f.deps.extract_missing_tags_from_screens = [](const auto&, const auto&) {
      return std::vector{tag_named("T1")};
    };
    f.deps.seed_oee_equipments_from_screens = [](const auto&, const auto&) {
      return std::vector{equipment_of("s1", "u1")};
    };
    auto n = l.load(f);
    ASSERT_TRUE(n) << n.error().joined();
    EXPECT_EQ(*n, 1u);
    // Filtered by prefix because the alarm and history loaders first try to save tags.json, and
    // that failure is reported under the tag list's own prefix.
    std::vector<std::string> own;
    for (const auto& w : f.warnings())
      if (w.starts_with(l.generate)) own.push_back(w);
    ASSERT_EQ(own.size(), 1u);
    // For tags.json the path part reads "<project>/.tags.json.", since joining "." and appending
    // the file name gives a hidden name. What stands between this and ".tmp" varies and is not
    // compared.
    const std::string tmp_prefix =
        l.generate + "创建临时文件失败：" + (f.dir.project() / ".").string() + l.file + ".";
    EXPECT_TRUE(own[0].starts_with(tmp_prefix)) << own[0];
    EXPECT_TRUE(own[0].ends_with(".tmp: Not a directory")) << own[0];
    EXPECT_EQ(f.dir.bytes(f.dir.project()), "a file");
  }
}

// A folder of that name is "no file" to the loader but blocks the create-only
// write; looking once more finds the same, so the default comes back unsaved.
TEST(LoadTags, AFolderNamedLikeTheFileEndsAfterOneMoreLook) {
  Fixture f;
  f.dir.screen(ScreenBuilder("s1").unit("u1", "泵", {"T2", "T1"}));
  fs::create_directories(f.dir.file("tags.json"));
  int writes = 0;
  // Counts the attempts and passes them on to the real write, so the refusal comes from the file
  // system and not from a fake.
  f.deps.write_file = [&](const fs::path& p, std::string_view d, bool replace) {
    ++writes;
    return halvane::project::write_file_atomic(p, d, replace);
  };
  auto tags = load_tags(f.data_dir(), f.deps);
  ASSERT_TRUE(tags) << tags.error().joined();
  EXPECT_EQ(names_of(*tags), (std::vector<std::string>{"T1", "T2"}));
  // The refused write is followed by another look for the file, not by a second write or a second
  // extraction.
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(f.fakes.extract_calls, 1);
  ASSERT_EQ(f.warnings().size(), 1u);
  EXPECT_TRUE(f.warnings()[0].starts_with("自动生成点表失败：")) << f.warnings()[0];
  EXPECT_TRUE(fs::is_directory(f.dir.file("tags.json")));
  // The exact listing also shows that no temporary file was left beside the folder.
  EXPECT_EQ(names_in(f.dir.project()), (std::set<std::string>{"screens", "tags.json"}));
}

// A file saved while the default was being made wins, and is what the loader returns.
TEST(LoadTags, AFileThatAppearedMeanwhileIsReadInstead) {
  Fixture f;
  f.dir.screen(ScreenBuilder("s1").unit("u1", "泵", {"GEN"}));
  // Saves a file between generating and writing, which makes the race happen on each run. The real
  // create-only write then finds tags.json present and refuses.
  f.deps.write_file = [&](const fs::path& p, std::string_view d, bool replace) {
    if (!replace) f.dir.tags({tag_named("SAVED-B"), tag_named("SAVED-A")});
    return halvane::project::write_file_atomic(p, d, replace);
  };
  auto tags = load_tags(f.data_dir(), f.deps);
  ASSERT_TRUE(tags) << tags.error().joined();
  // Neither name comes from the screen, so the generated GEN was dropped. The other file was read
  // like any existing one, which includes sorting.
  EXPECT_EQ(names_of(*tags), (std::vector<std::string>{"SAVED-A", "SAVED-B"}));
  // Unlike the folder case, losing to a readable file is a normal outcome and is not warned about.
  EXPECT_TRUE(f.warnings().empty());
}

TEST(LoadTags, ConcurrentSeedingMakesOneFileAndOneAnswer) {
  // Which thread gets ahead differs from run to run, so the race is repeated with a fresh
  // directory per round.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Fixture f;
    f.dir.screen(ScreenBuilder("s1").unit("u1", "泵", {"T3", "T1", "T2"}));
    // Releases both threads together, to make it likely that both find no tags.json and go on to
    // generate one.
    std::barrier start(2);
    Result<std::vector<TagDef>> a = std::vector<TagDef>{}, b = std::vector<TagDef>{};
    std::thread ta([&] {
      start.arrive_and_wait();
      a = load_tags(f.data_dir(), f.deps);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b = load_tags(f.data_dir(), f.deps);
    });
    // Both joins must come before a and b are read: each thread assigns its own result without a
    // lock.
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error().joined();
    ASSERT_TRUE(b) << b.error().joined();
    EXPECT_EQ(names_of(*a), (std::vector<std::string>{"T1", "T2", "T3"}));
    EXPECT_EQ(*a, *b);
    // The thread that came second must neither report an error nor leave a temporary file.
    EXPECT_EQ(names_in(f.dir.project()), (std::set<std::string>{"screens", "tags.json"}));
    EXPECT_EQ(f.dir.bytes(f.dir.file("tags.json")), tags_text({"T1", "T2", "T3"}));
    EXPECT_TRUE(f.warnings().empty());
  }
}

}  // namespace
