/*
 * Checks how a HistoryGroup is read from JSON and written back. Expected results are short
 * strings: ok with the rewritten record, or an error message, mostly with its position. One helper
 * builds JSON text with the key under test in front, another builds the struct that holds just the
 * required keys, and the table test joins them, with a setter in the row turning that base struct
 * into the expected record. The other tests cover the path given with an error, lists of groups
 * and the written layout.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/history/group.hpp"
#include "core/history/query.hpp"
#include "record_fixtures.hpp"
#include "record_rows.hpp"

namespace {

using namespace record_fixtures;
using quarn_core::history::HistoryGroup;
using quarn_core::history::HistoryMode;

// The varying key first, so that an error column is the length of the row's
// own prefix; the two required keys follow.
std::string group(std::string_view extra) {
  return "{" + std::string(extra) + R"(,"id":"g","name":"n"})";
}

// Sets the two required keys and leaves the rest at the member defaults, so a comparison against
// it also checks the defaults a reader fills in.
HistoryGroup minimal_group() {
  HistoryGroup g;
  g.id = "g";
  g.name = "n";
  return g;
}

TEST(HistoryGroupRecord, RequiredKeysOnlyWriteAllTenKeys) {
  const std::string all_ten =
      R"(ok {"id":"g","name":"n","enabled":true,"mode":"on_change","interval_sec":60,)"
      R"("deadband":0.1,"min_interval_sec":5,"heartbeat_sec":300,"retention_days":90,"tags":[]})";
  EXPECT_EQ(text_outcome<HistoryGroup>(R"({"id":"g","name":"n"})"), all_ten);
  // The array form is positional: two elements give id and name, and the eight keys after them
  // take their defaults.
  EXPECT_EQ(text_outcome<HistoryGroup>(R"(["g","n"])"), all_ten);
  EXPECT_EQ(value_outcome<HistoryGroup>(R"(["g","n"])"), all_ten);
  EXPECT_EQ(record::to_compact(minimal_group()), all_ten.substr(3));
}

TEST(HistoryGroupRecord, KeysInBothReaders) {
  // A row with an empty second field expects the error beside it; a lambda with an empty body
  // expects the base record unchanged. The optional fourth string is for rows where the two
  // readers disagree: a parsed value has no text position to report and no longer holds a repeated
  // key.
  const record_rows::Row<HistoryGroup> rows[] = {
      {"{}", {}, "D: missing field `id` at line 1 column 2"},
      {R"({"name":"n"})", {}, "D: missing field `id` at line 1 column 12"},
      {R"({"id":"g"})", {}, "D: missing field `name` at line 1 column 10"},
      {R"("g")",
       {},
       R"(D: invalid type: string "g", expected struct HistoryGroup at line 1 column 3)"},
      {R"(["g"])",
       {},
       "D: invalid length 1, expected struct HistoryGroup with 10 elements at line 1 column 5"},
      {"[]",
       {},
       "D: invalid length 0, expected struct HistoryGroup with 10 elements at line 1 column 2"},
      {R"(["g","n",false,"periodic",1,0.5,2,3,4,["a"]])",
       [](HistoryGroup& g) {
         // Elements follow the written key order. Each value differs from its default and the four
         // integers differ from each other, so two swapped fields would show.
         g = {"g", "n", false, HistoryMode::periodic, 1, 0.5, 2, 3, 4, {"a"}};
       }},
      // Words exactly; the single-key object form names the word too.
      {group(R"("mode":"Periodic")"),
       {},
       "D: unknown variant `Periodic`, expected `on_change` or `periodic` at line 1 column 18"},
      {group(R"("mode":{"periodic":null})"),
       [](HistoryGroup& g) { g.mode = HistoryMode::periodic; }},
      {group(R"("mode":null)"),
       {},
       "S: expected value at line 1 column 9",
       "D: invalid type: null, expected string or map"},
      // u32 counters.
      {group(R"("interval_sec":0)"), [](HistoryGroup& g) { g.interval_sec = 0; }},
      {group(R"("interval_sec":4294967296)"),
       {},
       "D: invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {group(R"("interval_sec":-1)"),
       {},
       "D: invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {group(R"("interval_sec":60.5)"),
       {},
       "D: invalid type: floating point `60.5`, expected u32 at line 1 column 20"},
      {group(R"("retention_days":null)"),
       {},
       "D: invalid type: null, expected u32 at line 1 column 22"},
      {group(R"("deadband":1)"), [](HistoryGroup& g) { g.deadband = 1.0; }},
      // No key is optional: null never selects a default.
      {group(R"("tags":null)"),
       {},
       "D: invalid type: null, expected a sequence at line 1 column 12"},
      {group(R"("tags":[])"), [](HistoryGroup&) {}},
      {group(R"("tags":["a",1])"),
       {},
       "D: invalid type: integer `1`, expected a string at line 1 column 14"},
      {group(R"("note":"x","Mode":"periodic")"), [](HistoryGroup&) {}},
      {group(R"("enabled":true,"enabled":false)"),
       {},
       "D: duplicate field `enabled` at line 1 column 25",
       "ok"},
  };
  record_rows::expect_rows<HistoryGroup>(rows, minimal_group());
}

// What the body reader reports: the path down to the failing value.
TEST(HistoryGroupRecord, ErrorPaths) {
  EXPECT_EQ(located(record::from_text<HistoryGroup>(group(R"("mode":"Periodic")"))),
            "D: mode: unknown variant `Periodic`, expected `on_change` or `periodic` at line 1 "
            "column 18");
  // Column 17 is the last byte of null: nine bytes up to the bracket, three for "a", a comma and
  // four letters. The index in the path counts from zero.
  EXPECT_EQ(located(record::from_text<HistoryGroup>(group(R"("tags":["a",null])"))),
            "D: tags[1]: invalid type: null, expected a string at line 1 column 17");
  // A repeated key fails at the record itself, so no path is given; column 25 is the end of the
  // second key, ahead of its value.
  EXPECT_EQ(located(record::from_text<HistoryGroup>(group(R"("enabled":true,"enabled":true)"))),
            "D: duplicate field `enabled` at line 1 column 25");
  EXPECT_EQ(
      located(record::from_text<std::vector<HistoryGroup>>(R"([{"id":"a","name":"b"},["c"]])")),
      "D: [1]: invalid length 1, expected struct HistoryGroup with 10 elements at line 1 "
      "column 28");
}

TEST(HistoryGroupRecord, HistoryFileAndDeadbandForm) {
  using Groups = std::vector<HistoryGroup>;
  EXPECT_EQ(text_outcome<Groups>("[]"), "ok []");
  // Column 0 puts the error in front of the opening brace, as a column is the number of bytes
  // already passed.
  EXPECT_EQ(text_outcome<Groups>(R"({"id":"g","name":"n"})"),
            "D: invalid type: map, expected a sequence at line 1 column 0");

  HistoryGroup g = minimal_group();
  g.deadband = 1;
  g.mode = HistoryMode::periodic;
  g.tags = {"a"};
  EXPECT_EQ(record::to_pretty(Groups{g}),
            "[\n  {\n    \"id\": \"g\",\n    \"name\": \"n\",\n    \"enabled\": true,\n"
            "    \"mode\": \"periodic\",\n    \"interval_sec\": 60,\n    \"deadband\": 1.0,\n"
            "    \"min_interval_sec\": 5,\n    \"heartbeat_sec\": 300,\n"
            "    \"retention_days\": 90,\n    \"tags\": [\n      \"a\"\n    ]\n  }\n]");

  // A non-finite deadband would be written null, which no longer loads.
  Groups groups{g, g};
  // The first element keeps a finite deadband, so the index 1 in the path shows that the search
  // goes past it.
  groups[1].deadband = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(record::non_finite_path(groups), "[1].deadband");
}

}  // namespace
