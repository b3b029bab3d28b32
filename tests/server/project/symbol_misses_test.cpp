// The tally of units drawn without a proper symbol: what is counted and
// recorded, the order and the text of the file, a file that does not read,
// and the value forms of the records and of a screen's missed units.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/screen/screen.hpp"
#include "design/symbols/symbols.hpp"
#include "server/project/symbol_misses.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::project::SymbolMissRecord;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;

// With the defaults, the kind is "generic" and there is no image, so only the name can find a
// symbol: "1#泵" does, while "y" is counted as a miss.
Unit unit(std::string id, std::string name, std::string kind = "generic",
          std::optional<std::string> image = std::nullopt) {
  Unit u;
  u.id = std::move(id);
  u.name = std::move(name);
  u.kind = std::move(kind);
  u.image = std::move(image);
  return u;
}

Screen screen(std::string id, std::vector<Unit> units) {
  Screen s;
  s.id = std::move(id);
  s.units = std::move(units);
  return s;
}

// The members depend on their order: dir is built from tmp's data folder and file from dir, so tmp
// has to be declared first. Each test gets its own folder and clock, and tally() reads back from
// disk what record() wrote there.
class SymbolMisses : public ::testing::Test {
 protected:
  halvane_test::TempDir tmp;
  halvane_test::ProjectDir dir{tmp.data_dir()};
  halvane_test::ManualClock clock;  // local 2026-01-01 08:00:00
  const fs::path file = dir.file("symbol-misses.json");

  std::size_t record(const Screen& s) {
    auto r = halvane::project::record_symbol_misses(dir.data_dir(), s, clock);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. On failure the 0 below stands in for the count.
    EXPECT_TRUE(r.has_value()) << r.error().joined();
    return r.value_or(0);
  }
  std::vector<SymbolMissRecord> tally() const {
    return halvane::project::load_symbol_misses(dir.data_dir());
  }
};

TEST_F(SymbolMisses, HitsAloneTouchNothing) {
  // "a" finds its symbol by name and "b" by its image, although its name "x" matches nothing.
  const Screen s = screen("s1", {unit("a", "1#泵"), unit("b", "x", "tank", "symbol:仪表.svg")});
  EXPECT_EQ(record(s), 0u);
  // Without a miss, not even the project folder is created.
  EXPECT_FALSE(fs::exists(dir.project()));
}

TEST_F(SymbolMisses, CountsByNameKeepingTheFirstKind) {
  // "a" and "b" become one name once the blanks are trimmed, and "c" finds a symbol by its name.
  // The result counts missed units, not records: 2 here, for a single record.
  EXPECT_EQ(record(screen("s1", {unit("a", " 无名设备 ", "fan"), unit("b", "无名设备", "tank"),
                                 unit("c", "泵房泵")})),
            2u);
  EXPECT_EQ(tally(), (std::vector<SymbolMissRecord>{
                         {"无名设备", "fan", 2, "s1", "2026-01-01 08:00:00"}}));

  clock.advance(std::chrono::minutes(5));
  // Both units are missed, so the result is 2, but the blank name of "y" gets no record. Only "z"
  // raises the count, from 2 to 3; its "pump" does not replace "fan", while the last screen and
  // the time move on.
  EXPECT_EQ(record(screen("s2", {unit("z", "无名设备", "pump"), unit("y", "  ", "pump")})), 2u);
  EXPECT_EQ(tally(), (std::vector<SymbolMissRecord>{
                         {"无名设备", "fan", 3, "s2", "2026-01-01 08:05:00"}}));
}

TEST_F(SymbolMisses, OrderedByCountThenNameAndWrittenPretty) {
  // Both counts are 1, so the name decides: 乙 (U+4E59) comes before 甲 (U+7532) by code point.
  EXPECT_EQ(record(screen("s1", {unit("a", "乙", "fan"), unit("b", "甲", "chiller")})), 2u);
  EXPECT_EQ(halvane_test::ProjectDir::bytes(file),
            "[\n"
            "  {\n"
            "    \"name\": \"乙\",\n"
            "    \"kind\": \"fan\",\n"
            "    \"count\": 1,\n"
            "    \"last_screen_id\": \"s1\",\n"
            "    \"updated_at\": \"2026-01-01 08:00:00\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"甲\",\n"
            "    \"kind\": \"chiller\",\n"
            "    \"count\": 1,\n"
            "    \"last_screen_id\": \"s1\",\n"
            "    \"updated_at\": \"2026-01-01 08:00:00\"\n"
            "  }\n"
            "]\n");
  // 甲 now has 2 against 1 and moves ahead of 乙, so the count outranks the name.
  EXPECT_EQ(record(screen("s2", {unit("b", "甲", "chiller")})), 1u);
  const auto t = tally();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].name, "甲");
  EXPECT_EQ(t[0].count, 2u);
  EXPECT_EQ(t[1].name, "乙");
}

TEST_F(SymbolMisses, UnreadableTallyIsKeptBesideTheNewOne) {
  struct Case {
    const char* bytes;
  };
  // An object where a list belongs, a record without updated_at, and bytes that are not UTF-8.
  const Case cases[] = {
      {"{}"},
      {R"([{"name":"旧","kind":"fan","count":4,"last_screen_id":"s0"}])"},
      {"\xff\xfe"},
  };
  for (const Case& c : cases) {
    // The clock stands still, so every case would keep its old file under the same name; clearing
    // the folder separates them.
    fs::remove_all(dir.project());
    dir.raw("project/symbol-misses.json", c.bytes);
    EXPECT_TRUE(tally().empty()) << c.bytes;
    // Loading alone leaves the unreadable file as it was; it is recording that sets it aside.
    EXPECT_EQ(halvane_test::ProjectDir::bytes(file), c.bytes);

    // The new tally starts at 1; the old count of 4 is not carried over.
    EXPECT_EQ(record(screen("s1", {unit("a", "新", "fan")})), 1u);
    EXPECT_EQ(tally(), (std::vector<SymbolMissRecord>{
                           {"新", "fan", 1, "s1", "2026-01-01 08:00:00"}}));
    const fs::path kept = dir.file("symbol-misses.json.bad-20260101-080000");
    EXPECT_EQ(halvane_test::ProjectDir::bytes(kept), c.bytes);
  }
  // A tally in the array form reads like the object form.
  dir.raw("project/symbol-misses.json", R"([["甲","fan",2,"s1","t"]])");
  EXPECT_EQ(tally(), (std::vector<SymbolMissRecord>{{"甲", "fan", 2, "s1", "t"}}));
}

TEST_F(SymbolMisses, FolderThatCannotBeMadeIsReported) {
  tmp.write("data/project", "a file where the folder belongs");
  // Called directly, since record() would report the expected error as a test failure.
  const auto r =
      halvane::project::record_symbol_misses(dir.data_dir(), screen("s1", {unit("a", "x")}), clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("创建符号统计目录失败：")) << r.error().joined();
  EXPECT_FALSE(r.error().causes().empty());
}

TEST(SymbolMissValues, RecordsAndMissedUnits) {
  const std::vector<SymbolMissRecord> records{{"甲", "fan", 3, "s1", "2026-01-01 08:00:00"}};
  // The keys are in alphabetical order here, unlike in the file, which starts with the name.
  EXPECT_EQ(quarn_core::json::to_compact(halvane::project::symbol_miss_records_value(records)),
            R"([{"count":3,"kind":"fan","last_screen_id":"s1","name":"甲",)"
            R"("updated_at":"2026-01-01 08:00:00"}])");

  // "e" is settled by its image and "k" by its name. "f" has only its kind to fall back on and "n"
  // not even that, so these two are missed, listed in unit order.
  const Screen s = screen("s1", {unit("e", "x", "tank", "symbol:仪表.svg"), unit("k", "1#泵"),
                                 unit("f", "x", "fan"), unit("n", "y")});
  const auto missed =
      halvane::project::missed_symbols(s, quarn_design::symbols::resolve_screen_symbols(s));
  EXPECT_EQ(quarn_core::json::to_compact(halvane::project::missed_symbols_value(missed)),
            R"([{"fallback_source":"kind_fallback","kind":"fan","name":"x","unit_id":"f"},)"
            R"({"fallback_source":"none","kind":"generic","name":"y","unit_id":"n"}])");
  EXPECT_TRUE(halvane::project::missed_symbols(screen("s", {unit("k", "泵")}),
                                               quarn_design::symbols::resolve_screen_symbols(
                                                   screen("s", {unit("k", "泵")})))
                  .empty());
}

}  // namespace
