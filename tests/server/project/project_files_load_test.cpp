// Loading tags.json, alarms.json, history.json and oee.json, and generating
// the ones that are missing. The seeding itself is driven through the generic
// step with generators of the test's own; the tag table's generator from the
// screens is checked on its own.

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/oee/config.hpp"
#include "core/record/read.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/support/logging_support.hpp"
#include "server/support/project_fixture.hpp"
#include "server/project/file_kinds.hpp"
#include "server/project/load_or_seed.hpp"
#include "server/project/project_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace detail = halvane::project::detail;
using halvane::project::load_alarm_rules;
using halvane::project::load_history_config;
using halvane::project::load_oee_config;
using halvane::project::load_tags;
using halvane_test::equipment_of;
using halvane_test::group_named;
using halvane_test::names_in;
using halvane_test::ProjectFixture;
using halvane_test::rule_on;
using halvane_test::ScreenBuilder;
using halvane_test::tag_named;
using quarn_core::Result;
using quarn_core::alarm::AlarmRule;
using quarn_core::history::HistoryGroup;
using quarn_core::oee::OeeProjectConfig;
using quarn_core::tag_table::TagDef;

using Fixture = ProjectFixture;

// The generic step over `kind` with a generator that counts its calls.
template <class T>
Result<T> seed(const Fixture& f, const detail::FileKind<T>& kind, std::function<T()> generate,
               int* calls = nullptr, std::function<void(T&)> after_read = {}) {
  // T is given explicitly at each call, since it could not be deduced from a lambda passed where a
  // std::function is expected.
  return detail::load_or_seed<T>(
      f.data_dir(), kind,
      [&] {
        // Counted before generating, so the number tells how often the step fell back on a
        // default: 0 when a file was there, 1 when a later call could read what the first one
        // wrote.
        if (calls) ++*calls;
        return generate();
      },
      after_read);
}

// An error passes through unchanged, so tests can still compare its message and causes. The OEE
// configuration is an object and not a list, so its equipment stands for its size.
template <class T>
Result<std::size_t> count(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  if constexpr (std::is_same_v<T, OeeProjectConfig>)
    return r->equipments.size();
  else
    return r->size();
}

// Keeps the order of the list, which the sorting tests depend on.
std::vector<std::string> names_of(const std::vector<TagDef>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.name);
  return out;
}

// The exact bytes expected on disk: the document followed by one newline. Callers pass the names
// already in the order the file should have.
std::string tags_text(const std::vector<std::string>& names) {
  std::vector<TagDef> tags;
  for (const auto& n : names) tags.push_back(tag_named(n));
  return *quarn_core::tag_table::tags_document(tags) + "\n";
}

// Each loader's result reduced to what the tables compare: a count of
// records, or the error; and the generic step over its file seeding one record.
struct Loader {
  const char* file;
  // Message prefixes for three different failures: bytes that cannot be read as text, text that
  // does not parse, and a default that could not be written. The first two are followed by the
  // file's path in an error; the third starts a warning.
  std::string read, decode, generate;
  std::function<Result<std::size_t>(const Fixture&)> load;
  // Goes round the loader's own generator, so the result is one record whatever the screens hold.
  std::function<Result<std::size_t>(const Fixture&)> seed_one;
};

// Built on the first call and shared by reference afterwards. The rows hold no fixture; each
// function is handed one, so a test can run every row in a fresh folder.
const std::vector<Loader>& loaders() {
  static const std::vector<Loader> all = {
      {"tags.json", "读取点表失败：", "解析点表 JSON 失败：", "自动生成点表失败：",
       [](const Fixture& f) -> Result<std::size_t> { return count(load_tags(f.data_dir())); },
       [](const Fixture& f) {
         return count(seed<std::vector<TagDef>>(f, detail::kTagsFile,
                                                [] { return std::vector{tag_named("T1")}; }));
       }},
      {"alarms.json", "读取报警规则失败：", "解析报警规则 JSON 失败：", "自动生成报警规则失败：",
       [](const Fixture& f) -> Result<std::size_t> {
         return count(load_alarm_rules(f.data_dir()));
       },
       [](const Fixture& f) {
         return count(seed<std::vector<AlarmRule>>(
             f, detail::kAlarmsFile, [] { return std::vector{rule_on("r1", "T1")}; }));
       }},
      {"history.json", "读取历史归档配置失败：", "解析历史归档 JSON 失败：",
       "自动生成历史归档配置失败：",
       [](const Fixture& f) -> Result<std::size_t> {
         return count(load_history_config(f.data_dir()));
       },
       [](const Fixture& f) {
         return count(seed<std::vector<HistoryGroup>>(
             f, detail::kHistoryFile, [] { return std::vector{group_named("g1", {"T1"})}; }));
       }},
      {"oee.json", "读取设备统计配置失败：", "解析设备统计 JSON 失败：",
       "自动生成设备统计配置失败：",
       [](const Fixture& f) -> Result<std::size_t> { return count(load_oee_config(f.data_dir())); },
       [](const Fixture& f) {
         return count(seed<OeeProjectConfig>(f, detail::kOeeFile, [] {
           OeeProjectConfig config;
           // The default shifts stay in this configuration, but only equipment is counted, so the
           // row yields 1 like the other three.
           config.equipments = {equipment_of("s1", "u1")};
           return config;
         }));
       }},
  };
  return all;
}

TEST(LoadOrSeed, GeneratesASortedFileOnceThenReadsIt) {
  Fixture f;
  int calls = 0;
  const auto generate = [] {
    return std::vector{tag_named("TC"), tag_named("TA"), tag_named("TB")};
  };
  // The first pass generates, sorts and writes; the second finds the file. Both must give the same
  // order, so a caller cannot tell from the answer whether the file was new.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto tags = seed<std::vector<TagDef>>(f, detail::kTagsFile, generate, &calls);
    ASSERT_TRUE(tags) << tags.error().joined();
    EXPECT_EQ(names_of(*tags), (std::vector<std::string>{"TA", "TB", "TC"}));
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f.dir.bytes(f.dir.file("tags.json")), tags_text({"TA", "TB", "TC"}));
  // The loader reads what was generated.
  auto loaded = load_tags(f.data_dir());
  ASSERT_TRUE(loaded) << loaded.error().joined();
  EXPECT_EQ(names_of(*loaded), (std::vector<std::string>{"TA", "TB", "TC"}));
  EXPECT_TRUE(f.warnings().empty());
}

// Without tags.json the table is built from what the screens' points name.
TEST(LoadTags, AMissingFileIsSeededFromTheScreens) {
  Fixture f;
  f.dir.screen(ScreenBuilder("s1", "一号车间").unit("u1", "1号泵", {"T2", "T1"}));
  // T1 is named on both screens and must still give one tag. The checks below expect s1's title as
  // its device and s1's unit name in its description, so the second mention changes nothing.
  f.dir.screen(ScreenBuilder("s2", "二号车间").unit("u1", "2号泵", {"T1"}));
  auto tags = load_tags(f.data_dir());
  ASSERT_TRUE(tags) << tags.error().joined();
  EXPECT_EQ(names_of(*tags), (std::vector<std::string>{"T1", "T2"}));
  for (const TagDef& t : *tags) EXPECT_EQ(t.device, "一号车间") << t.name;
  EXPECT_EQ((*tags)[0].desc, "1号泵 · T1");

  // Decoded straight from the bytes and compared whole, so a field that is in the returned tags
  // but lost in writing would show.
  auto written = quarn_core::record::from_text<std::vector<TagDef>>(
      f.dir.bytes(f.dir.file("tags.json")));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, *tags);
  EXPECT_TRUE(f.warnings().empty());
}

// Without alarms.json the default rules come from the tags' limits and the
// screens, written sorted by id; the file is then what later loads read.
TEST(LoadAlarmRules, AMissingFileIsSeededFromTheLimits) {
  Fixture f;
  // Each limit that is set gives one rule: ZT1 with lo and hi gives two, AT1 with hi alone gives
  // one, and BT1 with no limit gives none. The rule id carries the tag name in lower case.
  TagDef pump = tag_named("ZT1");
  pump.lo = 10;
  pump.hi = 50;
  TagDef tank = tag_named("AT1");
  tank.hi = 5;
  f.dir.tags({pump, tank, tag_named("BT1")});
  // AT1 is on no screen and still gets its rule. ZT1 is on unit u1, so its rules take the screen
  // s1 and all of that unit's tags as the snapshot, in the unit's order and with ZT1 itself among
  // them.
  f.dir.screen(ScreenBuilder("s1", "一号车间").unit("u1", "1号泵", {"ZT1", "BT1"}));
  auto rules = load_alarm_rules(f.data_dir());
  ASSERT_TRUE(rules) << rules.error().joined();
  std::vector<std::string> ids;
  for (const AlarmRule& r : *rules) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"alm_at1_hi", "alm_zt1_hi", "alm_zt1_lo"}));
  // Index 1 is alm_zt1_hi, since the rules are sorted by id.
  EXPECT_EQ((*rules)[1].device_screen_id, "s1");
  EXPECT_EQ((*rules)[1].snapshot_tags, (std::vector<std::string>{"ZT1", "BT1"}));

  const std::string written = f.dir.bytes(f.dir.file("alarms.json"));
  EXPECT_EQ(written, *quarn_core::alarm::alarm_rules_document(*rules) + "\n");
  // This load takes the other path, reading the file just written, and must agree with the
  // generated answer in every field.
  auto again = load_alarm_rules(f.data_dir());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *rules);
  EXPECT_TRUE(f.warnings().empty());
}

// A rule naming a unit but no screen is linked in the result; the file keeps its bytes.
TEST(LoadAlarmRules, DeviceLinksAreFilledInMemoryOnly) {
  Fixture f;
  f.dir.screen(ScreenBuilder("s1").unit("u1", "1号泵", {"T1"}));
  // Both screens have a unit u1, so the unit id alone does not settle the link. The rule watches
  // T2, which only the unit on s2 carries, and that decides for s2.
  f.dir.screen(ScreenBuilder("s2").unit("u1", "2号泵", {"T2"}));
  auto on_t2 = rule_on("r1", "T2");
  on_t2.device_unit_id = "u1";
  // A name already given in the rule must survive the linking; only the missing screen is filled
  // in.
  on_t2.device_name = "自定";
  const fs::path file = f.dir.alarms({on_t2});
  const std::string before = f.dir.bytes(file);
  auto rules = load_alarm_rules(f.data_dir());
  ASSERT_TRUE(rules) << rules.error().joined();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].device_screen_id, "s2");
  EXPECT_EQ((*rules)[0].device_name, "自定");
  EXPECT_EQ(f.dir.bytes(file), before);
}

// An empty default is returned unsaved, so each call generates it again.
TEST(LoadOrSeed, NothingToGenerateWritesNothing) {
  for (const auto& l : loaders()) {
    SCOPED_TRACE(l.file);
    Fixture f;
    // With no points there is nothing to build tags from, and so no limits to build rules from;
    // all four defaults come out with no records.
    f.dir.screen(ScreenBuilder("s1"));  // no units, no points
    for (int call = 0; call < 2; ++call) {
      auto n = l.load(f);
      ASSERT_TRUE(n) << n.error().joined();
      EXPECT_EQ(*n, 0u);
    }
    // The whole folder is compared, so a file of another kind written on the side by one of the
    // loaders would be noticed too.
    EXPECT_EQ(names_in(f.dir.project()), std::set<std::string>{"screens"});
    EXPECT_TRUE(f.warnings().empty());
  }
  Fixture f;
  auto oee = load_oee_config(f.data_dir());
  ASSERT_TRUE(oee);
  // The default configuration still has shifts, so "nothing to generate" means equal to the
  // default here, not free of content.
  EXPECT_EQ(*oee, OeeProjectConfig{});
  int calls = 0;
  for (int call = 0; call < 2; ++call)
    ASSERT_TRUE(seed<OeeProjectConfig>(
        f, detail::kOeeFile, [] { return OeeProjectConfig{}; }, &calls));
  EXPECT_EQ(calls, 2);
  // Even the project folder is not created when there is nothing to save.
  EXPECT_FALSE(fs::exists(f.dir.project()));
}

// An existing file is the answer, even a broken one: never replaced by a default.
TEST(LoadOrSeed, AnExistingFileIsReadAndABrokenOneIsAnError) {
  // Every row must mean the same for all four files. "[]" does, because the OEE file may also be
  // an array. In the last row the byte C3 opens a two-byte character but a quote follows, so the
  // text is rejected before any parsing.
  const struct {
    const char* name;
    std::string bytes;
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
      // The screen has a point, so a loader that wrongly fell back on its default could return
      // records. A count of 0 for "[]" then shows that an empty list is not taken for a missing
      // file.
      f.dir.screen(ScreenBuilder("s1").unit("u1", "泵", {"T1"}));
      const fs::path file = f.dir.raw(fs::path("project") / l.file, r.bytes);
      auto n = l.load(f);
      if (!r.read_error && !r.decode_error) {
        ASSERT_TRUE(n) << n.error().joined();
        EXPECT_EQ(*n, 0u);
      } else {
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message(), (r.read_error ? l.read : l.decode) + file.string());
        // One cause only: the message names the step and the file, and the cause says what was
        // wrong.
        EXPECT_EQ(n.error().causes().size(), 1u) << n.error().joined();
      }
      EXPECT_EQ(f.dir.bytes(file), r.bytes);
    }
  }
}

TEST(LoadOrSeed, ListsComeBackSortedAndTheFileStaysAsItWas) {
  Fixture f;
  // The order is by bytes, so capitals come first and a prefix comes before the longer name: B, a,
  // ab, b.
  const std::string tags = R"([{"name":"b"},{"name":"B"},{"name":"a"},{"name":"ab"}])";
  const std::string rules =
      R"([{"id":"r2","name":"n","tag":"t","threshold":1},{"id":"r1","name":"first","tag":"t","threshold":1},
          {"id":"r1","name":"second","tag":"t","threshold":1}])";
  const std::string groups = R"([{"id":"g2","name":"二"},{"id":"g10","name":"十"}])";
  f.dir.raw("project/tags.json", tags);
  f.dir.raw("project/alarms.json", rules);
  f.dir.raw("project/history.json", groups);

  auto t = load_tags(f.data_dir());
  ASSERT_TRUE(t) << t.error().joined();
  EXPECT_EQ(names_of(*t), (std::vector<std::string>{"B", "a", "ab", "b"}));
  auto r = load_alarm_rules(f.data_dir());
  ASSERT_TRUE(r) << r.error().joined();
  ASSERT_EQ(r->size(), 3u);
  // Equal ids keep the file's order.
  EXPECT_EQ((*r)[0].name, "first");
  EXPECT_EQ((*r)[1].name, "second");
  EXPECT_EQ((*r)[2].id, "r2");
  auto g = load_history_config(f.data_dir());
  ASSERT_TRUE(g) << g.error().joined();
  ASSERT_EQ(g->size(), 2u);
  // Ids are compared as text, not as numbers: "g10" sorts before "g2" because "1" is less than
  // "2".
  EXPECT_EQ((*g)[0].id, "g10");

  EXPECT_EQ(f.dir.bytes(f.dir.file("tags.json")), tags);
  EXPECT_EQ(f.dir.bytes(f.dir.file("alarms.json")), rules);
  EXPECT_EQ(f.dir.bytes(f.dir.file("history.json")), groups);
}

// What is done to the records read (the alarm loader fills in device screens)
// is in the result only, never written back; a generated default is returned
// as generated.
TEST(LoadOrSeed, AfterReadChangesTheResultNotTheFile) {
  Fixture f;
  auto with_unit = rule_on("r2", "T1");
  with_unit.device_unit_id = "u7";
  const fs::path file = f.dir.alarms({with_unit, rule_on("r1", "T1")});
  const std::string before = f.dir.bytes(file);
  int calls = 0, after = 0;
  // Declared as a std::function of the exact parameter type. The counter shows how often the hook
  // ran, including for the seeded case further down.
  const std::function<void(std::vector<AlarmRule>&)> fill = [&](std::vector<AlarmRule>& rules) {
    ++after;
    for (auto& r : rules)
      if (r.device_unit_id) r.device_screen_id = "s3";
  };
  auto rules = seed<std::vector<AlarmRule>>(
      f, detail::kAlarmsFile, [] { return std::vector<AlarmRule>{}; }, &calls, fill);
  ASSERT_TRUE(rules) << rules.error().joined();
  ASSERT_EQ(rules->size(), 2u);
  // r1 names no unit, so the hook passes it over; it stands first because the result is sorted
  // although the rules were given as r2, r1.
  EXPECT_EQ((*rules)[0].device_screen_id, std::nullopt);
  EXPECT_EQ((*rules)[1].device_screen_id, "s3");
  EXPECT_EQ(f.dir.bytes(file), before);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(after, 1);

  // A second, empty fixture takes the seeding path. The rule has a unit and would be given "s3" by
  // the hook, so getting it back unchanged, with `after` still 1, shows that the hook runs only on
  // records read from a file.
  Fixture g;
  auto seeded = seed<std::vector<AlarmRule>>(
      g, detail::kAlarmsFile, [&] { return std::vector{with_unit}; }, &calls, fill);
  ASSERT_TRUE(seeded) << seeded.error().joined();
  EXPECT_EQ(*seeded, std::vector{with_unit});
  EXPECT_EQ(after, 1);
}

TEST(LoadOeeConfig, ReadsTheObjectOrArrayFormWithDefaults) {
  OeeProjectConfig short_retention;
  short_retention.retention_days = 30;
  OeeProjectConfig no_shifts;
  // The expected value of the array form, which gives the fields by position: shifts, equipments,
  // retention days. In "[[],[],7]" the empty first element clears the default shifts, while the
  // plain "[]" leaves every field at its default.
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
    auto config = load_oee_config(f.data_dir());
    if (r.config) {
      ASSERT_TRUE(config) << config.error().joined();
      EXPECT_EQ(*config, *r.config);
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message(), "解析设备统计 JSON 失败：" + file.string());
      // The message is the same for every failing row, so the cause is what tells them apart.
      ASSERT_EQ(config.error().causes().size(), 1u);
      EXPECT_TRUE(config.error().causes()[0].starts_with(r.cause)) << config.error().causes()[0];
    }
  }
}

TEST(LoadOrSeed, SeededEquipmentKeepsTheGeneratorsOrder) {
  Fixture f;
  OeeProjectConfig expected;
  // This order is sorted neither by screen nor by unit, so any sorting on the way to the result or
  // the file would show. Lists of tags, rules and groups are sorted instead.
  expected.equipments = {equipment_of("s2", "u9"), equipment_of("s2", "u2"),
                         equipment_of("s1", "u1")};
  auto config = seed<OeeProjectConfig>(f, detail::kOeeFile, [&] { return expected; });
  ASSERT_TRUE(config) << config.error().joined();
  EXPECT_EQ(*config, expected);
  EXPECT_EQ(f.dir.bytes(f.dir.file("oee.json")), *quarn_core::oee::oee_document(expected) + "\n");
}

// A project path that is a regular file: every generated default is still
// returned, with one generation warning carrying the whole cause chain.
TEST(LoadOrSeed, AWriteThatFailsIsWarnedAndTheDefaultReturned) {
  for (const auto& l : loaders()) {
    SCOPED_TRACE(l.file);
    Fixture f;
    // With a file where the folder should be, the target cannot exist and no temporary file can be
    // made next to it, so the write fails at its first step.
    f.dir.raw("project", "a file");
    auto n = l.seed_one(f);
    ASSERT_TRUE(n) << n.error().joined();
    EXPECT_EQ(*n, 1u);
    std::vector<std::string> own;
    // Only warnings with this file's own prefix are counted; one raised by another step would not
    // disturb the check.
    for (const auto& w : f.warnings())
      if (w.starts_with(l.generate)) own.push_back(w);
    ASSERT_EQ(own.size(), 1u);
    // The temporary file is hidden, lies in the target's folder and is named after it. The part
    // before ".tmp" varies, so only the start and the end of the warning are compared.
    const std::string tmp_prefix =
        l.generate + "创建临时文件失败：" + (f.dir.project() / ".").string() + l.file + ".";
    EXPECT_TRUE(own[0].starts_with(tmp_prefix)) << own[0];
    EXPECT_TRUE(own[0].ends_with(".tmp: Not a directory")) << own[0];
    EXPECT_EQ(f.dir.bytes(f.dir.project()), "a file");
  }
}

// A folder of that name is "no file" to the loader but blocks the create-only
// write; looking once more finds the same, so the default comes back unsaved.
TEST(LoadOrSeed, AFolderNamedLikeTheFileEndsAfterOneMoreLook) {
  Fixture f;
  f.dir.screen(ScreenBuilder("s1"));
  fs::create_directories(f.dir.file("tags.json"));
  int calls = 0;
  auto tags = seed<std::vector<TagDef>>(
      f, detail::kTagsFile,
      [] {
        return std::vector{tag_named("T2"), tag_named("T1")};
      },
      &calls);
  ASSERT_TRUE(tags) << tags.error().joined();
  EXPECT_EQ(names_of(*tags), (std::vector<std::string>{"T1", "T2"}));
  // The second look does not generate again; the default already made is the one returned, sorted
  // like any other.
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(f.warnings().size(), 1u);
  EXPECT_EQ(f.warnings()[0],
            "自动生成点表失败：" + f.dir.file("tags.json").string() + " 已存在但不是普通文件");
  EXPECT_TRUE(fs::is_directory(f.dir.file("tags.json")));
  // The temporary file of the refused write must be gone as well.
  EXPECT_EQ(names_in(f.dir.project()), (std::set<std::string>{"screens", "tags.json"}));
}

// A file saved while the default was being made wins, and is what the loader returns.
TEST(LoadOrSeed, AFileThatAppearedMeanwhileIsReadInstead) {
  Fixture f;
  // Saving from inside the generator places the other writer exactly between the look for the file
  // and the write, so this race is met on every run without threads.
  auto tags = seed<std::vector<TagDef>>(f, detail::kTagsFile, [&] {
    f.dir.tags({tag_named("SAVED-B"), tag_named("SAVED-A")});
    return std::vector{tag_named("GEN")};
  });
  ASSERT_TRUE(tags) << tags.error().joined();
  EXPECT_EQ(names_of(*tags), (std::vector<std::string>{"SAVED-A", "SAVED-B"}));
  // Losing to another writer is a normal outcome and not a failed write, so it is not warned
  // about.
  EXPECT_TRUE(f.warnings().empty());
}

TEST(LoadOrSeed, ConcurrentSeedingMakesOneFileAndOneAnswer) {
  const auto generate = [] {
    return std::vector{tag_named("T3"), tag_named("T1"), tag_named("T2")};
  };
  // How the two threads interleave differs from run to run, so the race is repeated, each time in
  // a fresh folder where no file exists yet.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Fixture f;
    f.dir.screen(ScreenBuilder("s1"));
    // Releases both threads together, which makes it likely that both find the file missing and go
    // on to write it.
    std::barrier start(2);
    // A Result needs a value to start with. Each thread assigns only its own one, and neither is
    // read before both joins, so no lock is needed.
    Result<std::vector<TagDef>> a = std::vector<TagDef>{}, b = std::vector<TagDef>{};
    std::thread ta([&] {
      start.arrive_and_wait();
      a = seed<std::vector<TagDef>>(f, detail::kTagsFile, generate);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b = seed<std::vector<TagDef>>(f, detail::kTagsFile, generate);
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error().joined();
    ASSERT_TRUE(b) << b.error().joined();
    EXPECT_EQ(names_of(*a), (std::vector<std::string>{"T1", "T2", "T3"}));
    // Whichever thread wrote the file, the other must end with the same records, whether it read
    // them or generated them.
    EXPECT_EQ(*a, *b);
    // The loser's temporary file must not stay behind in the folder.
    EXPECT_EQ(names_in(f.dir.project()), (std::set<std::string>{"screens", "tags.json"}));
    EXPECT_EQ(f.dir.bytes(f.dir.file("tags.json")), tags_text({"T1", "T2", "T3"}));
    EXPECT_TRUE(f.warnings().empty());
  }
}

}  // namespace
