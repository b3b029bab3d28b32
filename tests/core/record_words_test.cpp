/*
 * Checks how enumeration words and record keys are matched, named in errors and written back. A
 * table of inputs goes through both the text reader and the value reader, since they accept the
 * same words but describe a non-word differently. The matching helpers are then called directly,
 * and at the end a list of enumerations is walked by number, written, read back and compared with
 * literal word lists. Those lists are spelled out by hand, so adding, renaming or reordering a
 * word means changing them here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/backup/words.hpp"
#include "core/history/words.hpp"
#include "record_fixtures.hpp"

namespace {

using namespace record_fixtures;

// Spliced into the expected messages, which list the words in declared order, so the order here
// counts.
const std::string kSeverityWords = "one of `low`, `medium`, `high`, `critical`";
const std::string qualities =
    "one of `not_inited`, `good`, `uncertain`, `not_exist`, `not_format`, `device_disconnect`, "
    "`bad`";

// The text reader refuses a non-word as malformed JSON; the value reader names
// what it found.
TEST(RecordWords, FormsInBothReaders) {
  struct Row {
    // An empty `value` means that both readers give the outcome in `text`; the rows that are read
    // successfully use it.
    std::string in, text, value;
  };
  // A word may stand bare or as the single key of an object whose value is null. In
  // `{"severity":{"high":null,"low":null}}` the comma at column 25 stands where the closing brace
  // was due, so the text reader stops there. In `{"severity":{"high":[]}}` the bracket is column
  // 21, but the fault is placed at 20, just before the refused array.
  const Row rows[] = {
      {R"({"severity":"high"})",
       R"(ok {"severity":"high","mode":"sim","quality":"not_inited","kind":"io"})", ""},
      {R"({"severity":{"high":null}})",
       R"(ok {"severity":"high","mode":"sim","quality":"not_inited","kind":"io"})", ""},
      {R"({"severity":"High"})",
       "D: unknown variant `High`, expected " + kSeverityWords + " at line 1 column 18",
       "D: unknown variant `High`, expected " + kSeverityWords},
      {R"({"severity":{"High":null}})",
       "D: unknown variant `High`, expected " + kSeverityWords + " at line 1 column 19",
       "D: unknown variant `High`, expected " + kSeverityWords},
      {R"({"severity":{"high":1}})",
       "D: invalid type: integer `1`, expected unit at line 1 column 21",
       "D: invalid type: integer `1`, expected unit"},
      {R"({"severity":{"high":[]}})",
       "D: invalid type: sequence, expected unit at line 1 column 20",
       "D: invalid type: sequence, expected unit"},
      {R"({"severity":{"high":{}}})", "D: invalid type: map, expected unit at line 1 column 20",
       "D: invalid type: map, expected unit"},
      {R"({"severity":{}})", "S: expected value at line 1 column 14",
       "D: invalid value: map, expected map with a single key"},
      {R"({"severity":{"high":null,"low":null}})", "S: expected value at line 1 column 25",
       "D: invalid value: map, expected map with a single key"},
      {R"({"severity":5})", "S: expected value at line 1 column 13",
       "D: invalid type: integer `5`, expected string or map"},
      {R"({"severity":null})", "S: expected value at line 1 column 13",
       "D: invalid type: null, expected string or map"},
      {R"({"severity":["high"]})", "S: expected value at line 1 column 13",
       "D: invalid type: sequence, expected string or map"},
      {R"({"name":"a","kind":5})", "S: expected value at line 1 column 20",
       "D: invalid type: integer `5`, expected string or map"},
      {R"({"mode":"simulator"})",
       "D: unknown variant `simulator`, expected `sim` or `ulto` at line 1 column 19",
       "D: unknown variant `simulator`, expected `sim` or `ulto`"},
      {R"({"quality":"Good"})",
       "D: unknown variant `Good`, expected " + qualities + " at line 1 column 17",
       "D: unknown variant `Good`, expected " + qualities},
      {R"({"quality":"good"})",
       R"(ok {"severity":"low","mode":"sim","quality":"good","kind":"io"})", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(text_outcome<Words>(r.in), r.text) << r.in;
    EXPECT_EQ(value_outcome<Words>(r.in), r.value.empty() ? r.text : r.value) << r.in;
  }
  // Ties a word to its number as well: `good` is the second quality, so it must be 1.
  EXPECT_EQ(static_cast<int>(record::from_text<Words>(R"({"quality":"good"})")->quality), 1);
}

TEST(RecordWords, MatchingHelpers) {
  using quarn_core::alarm::AlarmSeverity;
  using quarn_core::channel::DatasourceMode;
  EXPECT_EQ(record::match_word<AlarmSeverity>("critical").value(), AlarmSeverity::critical);
  // Matching is exact: the trailing space is not trimmed, and the message shows it inside the
  // backticks.
  EXPECT_EQ(record::match_word<AlarmSeverity>("critical ").error().text(),
            "unknown variant `critical `, expected " + kSeverityWords);
  // Invalid bytes of a word from a byte string are shown as U+FFFD.
  EXPECT_EQ(record::match_word<DatasourceMode>("s\xffm").error().text(),
            "unknown variant `s\uFFFDm`, expected `sim` or `ulto`");

  // The result is the key's place in the table, counted from 0: `name`, `desc`, `group` gives 2.
  EXPECT_EQ(record::match_key<Five>("group").value(), 2u);
  // For this record an unknown key is a success that holds nullopt, which is distinct from an
  // error. Case counts, so `Group` is unknown.
  EXPECT_EQ(record::match_key<Five>("Group").value(), std::nullopt);
  EXPECT_EQ(record::match_key<Five>("").value(), std::nullopt);
  EXPECT_EQ(record::match_key<FileSettings>("listen").value(), 0u);
  // This record refuses unknown keys, so the same call returns an error that lists the keys it
  // knows.
  EXPECT_EQ(record::match_key<FileSettings>("port").error().message(),
            "unknown field `port`, expected one of `listen`, `data_dir`, `log_level`, "
            "`log_retention_days`");
}

// Every enumeration reads and writes its bare words, in declared order.
TEST(RecordWords, VocabularyRoundTrips) {
  // Takes the enumeration as a type tag, checks the round trip of its words and returns them
  // joined by spaces. They keep their JSON quotes, so two words come back as `"sim" "ulto"`.
  auto words_of = []<class E>(std::type_identity<E>) {
    std::string out;
    for (std::size_t i = 0; i < record::word_table_of<E>.size(); ++i) {
      // Relies on the enumerators running from 0 without gaps, in the order of the word table; a
      // gap would turn some index into a value with no enumerator.
      const auto e = static_cast<E>(i);
      const std::string text = record::to_compact(e);
      EXPECT_EQ(record::from_text<E>(text).value(), e) << text;
      out += (i ? " " : "") + text;
    }
    return out;
  };
  namespace q = quarn_core;
  using std::type_identity;
  EXPECT_EQ(words_of(type_identity<q::alarm::AlarmSeverity>{}),
            R"("low" "medium" "high" "critical")");
  EXPECT_EQ(words_of(type_identity<q::alarm::AlarmCondition>{}),
            R"("high" "low" "equal" "not_equal")");
  EXPECT_EQ(words_of(type_identity<q::channel::ChannelKind>{}), R"("sim" "ulto" "plugin_driver")");
  EXPECT_EQ(words_of(type_identity<q::channel::DatasourceMode>{}), R"("sim" "ulto")");
  EXPECT_EQ(words_of(type_identity<q::history::HistoryMode>{}), R"("on_change" "periodic")");
  EXPECT_EQ(words_of(type_identity<q::tag_table::TagKind>{}), R"("io" "internal" "calc" "system")");
  EXPECT_EQ(words_of(type_identity<q::tag_table::DataType>{}), R"("float" "int" "bool" "string")");
  EXPECT_EQ(words_of(type_identity<q::screen::PointAccess>{}), R"("read_only" "read_write")");
  EXPECT_EQ(words_of(type_identity<q::tag_table::CollectPolicy>{}),
            R"("auto" "proactive" "reactive" "on_demand")");
  EXPECT_EQ(words_of(type_identity<q::tag_table::TagImportMode>{}), R"("update" "replace")");
  EXPECT_EQ(words_of(type_identity<q::backup::BackupKind>{}),
            R"("auto" "manual" "preimport" "preupdate" "export")");
  EXPECT_EQ(
      words_of(type_identity<q::screen::PointQuality>{}),
      R"("not_inited" "good" "uncertain" "not_exist" "not_format" "device_disconnect" "bad")");
  // The enumerators line up with the words.
  EXPECT_EQ(record::word_of(q::tag_table::CollectPolicy::on_demand), "on_demand");
  // The loop above goes by number alone, so swapped enumerators could slip past it. Looking words
  // up by enumerator name ties the two together.
  EXPECT_EQ(record::word_of(q::screen::PointQuality::device_disconnect), "device_disconnect");
  // `export` is a C++ keyword, so the enumerator needs the trailing underscore; the written word
  // does not have it.
  EXPECT_EQ(record::word_of(q::backup::BackupKind::export_), "export");
}

}  // namespace
