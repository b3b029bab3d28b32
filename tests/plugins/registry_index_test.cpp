/*
 * Checks how an index document is decoded and how a single entry is judged, two separate steps.
 * parse_index either yields the whole index or one invalid_input error, so a fault in one plugin
 * entry loses the document. entry_problem then looks at one decoded entry and names its first
 * fault, or nothing if it can be used. Parsing therefore lets through entries with missing fields,
 * which the second step refuses.
 */
#include "plugins/registry/index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/registry/hash.hpp"

namespace {

using quarn_plugins::registry::entry_problem;
using quarn_plugins::registry::IndexEntry;
using quarn_plugins::registry::parse_index;

// Start of the message for a document that does not decode; the details after it vary, so most
// checks look only at this part.
constexpr std::string_view kInvalid = "清单不是合法的 index.json：";

TEST(RegistryIndex, ReadsAFullDocumentWithItsNullsAndDefaults) {
  // Unknown keys such as "mirror" and "future" are skipped, and blanks around the outer object are
  // allowed.
  const auto index = parse_index(R"({
    "schema": 1, "name": "官方", "updated_at": "2026-01-02", "mirror": {"x": 1},
    "plugins": [
      {"id": "alarm-daily", "name": "报警日报", "description": "一句话", "version": "0.2.0",
       "tags": ["报警"], "author": null, "homepage": null, "min_app_version": null,
       "icon_url": null, "zip_url": "alarm-daily/a.zip", "sha256": "ab", "size": 12345,
       "has_ui": true, "future": [1, 2]},
      {"id": "alarm-daily", "version": "0.3.0"},
      ["trend-export", "趋势导出", "", "1.0.0", [], "作者"]
    ]
  } )");
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->schema, 1u);
  EXPECT_EQ(index->name, "官方");
  EXPECT_EQ(index->updated_at, "2026-01-02");
  ASSERT_EQ(index->plugins.size(), 3u);

  const IndexEntry& first = index->plugins[0];
  // Kept as written; parsing does not resolve it against an index address.
  EXPECT_EQ(first.zip_url, "alarm-daily/a.zip");
  EXPECT_EQ(first.size, 12345u);
  EXPECT_TRUE(first.has_ui);
  EXPECT_EQ(first.tags, std::vector<std::string>{"报警"});
  EXPECT_FALSE(first.author || first.homepage || first.min_app_version || first.icon_url);

  // The same id twice: both kept, in document order.
  EXPECT_EQ(index->plugins[1].id, "alarm-daily");
  EXPECT_EQ(index->plugins[1].version, "0.3.0");
  EXPECT_EQ(index->plugins[1].name, "");
  EXPECT_EQ(index->plugins[1].size, 0u);

  // The array form: trailing values left off take their defaults.
  const IndexEntry& third = index->plugins[2];
  // The values are taken by position: id, name, description, version, tags, author. The remaining
  // fields are absent.
  EXPECT_EQ(third.id, "trend-export");
  EXPECT_EQ(third.author, "作者");
  EXPECT_EQ(third.zip_url, "");
  EXPECT_FALSE(third.icon_url);
}

TEST(RegistryIndex, EmptyObjectIsAnEmptyIndex) {
  const auto index = parse_index("{}");
  ASSERT_TRUE(index) << index.error().message();
  // A missing schema reads as 0 and is accepted; the refusal concerns versions above 1.
  EXPECT_EQ(index->schema, 0u);
  EXPECT_FALSE(index->name);
  EXPECT_FALSE(index->updated_at);
  EXPECT_TRUE(index->plugins.empty());
}

TEST(RegistryIndex, RefusesANewerSchemaOnlyAfterTheDocumentDecodes) {
  const auto newer = parse_index(R"({"schema": 2, "plugins": []})");
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(), "清单格式版本是 2，本体只认 1；先升级本体");
  EXPECT_EQ(newer.error().kind(), quarn_core::ErrorKind::invalid_input);

  // Both faults are present, and the decoding fault is the one reported, so the version is checked
  // last.
  const auto newer_and_broken = parse_index(R"({"schema": 2, "plugins": [{"size": "1"}]})");
  ASSERT_FALSE(newer_and_broken);
  EXPECT_TRUE(newer_and_broken.error().message().starts_with(kInvalid));
}

TEST(RegistryIndex, FaultsMakeTheWholeDocumentUnreadable) {
  // Some rows sit just past a limit: 4294967296 is one more than 32 bits hold, 9056.0 is whole but
  // written as a fraction, and the last array has a fifth value where the document has four
  // fields. A null name is a fault inside a plugin, although optional fields such as author accept
  // null.
  const std::vector<std::string> rows = {
      R"({"schema": "1"})",
      R"({"schema": -1})",
      R"({"schema": 1.5})",
      R"({"schema": 4294967296})",
      R"({"name": 7})",
      R"({"plugins": [{"name": null}]})",
      R"({"plugins": [{"size": 9056.0}]})",
      R"({"plugins": [{"size": -1}]})",
      R"({"plugins": [{"tags": ["a", 1]}]})",
      R"({"plugins": [{"has_ui": 1}]})",
      R"({"plugins": {}})",
      R"({"schema": 1, "schema": 1})",
      R"({"plugins": [{"id": "a", "id": "b"}]})",
      R"({} x)",
      R"({}{})",
      "{\"name\": \"\xff\"}",
      "{\"plugins\": [{\"id\": \"a\xc3\"}]}",
      R"()",
      R"([1, null, null, [], 5])",
  };
  for (const auto& text : rows) {
    SCOPED_TRACE(text);
    const auto index = parse_index(text);
    ASSERT_FALSE(index);
    EXPECT_TRUE(index.error().message().starts_with(kInvalid)) << index.error().message();
    EXPECT_EQ(index.error().kind(), quarn_core::ErrorKind::invalid_input);
  }
}

TEST(RegistryIndex, ReaderFaultNamesItsLineAndColumn) {
  // The wrong value stands on the third line of this text, counting from 1.
  const auto index = parse_index("{\n  \"plugins\": [\n    {\"size\": \"big\"}\n  ]\n}");
  ASSERT_FALSE(index);
  EXPECT_NE(index.error().message().find("line 3"), std::string::npos) << index.error().message();
}

// An entry that passes every test, so a row's outcome comes only from what it changes.
IndexEntry usable() {
  IndexEntry e;
  e.id = "alarm-daily";
  e.name = "报警日报";
  e.version = "0.2.0";
  e.zip_url = "alarm-daily/a.zip";
  e.sha256 = std::string(64, 'a');
  return e;
}

struct ProblemRow {
  const char* what;
  void (*change)(IndexEntry&);
  std::optional<std::string> problem;
};

// The tests run in the order id, name and version, zip_url, sha256, size. Rows with two faults fix
// that order: a bad id hides a missing zip_url, and a bad digest hides an excessive size.
TEST(RegistryIndex, EntryProblemIsTheFirstFailingTest) {
  const std::optional<std::string> none;
  const std::string sha = "sha256 要是 64 位十六进制";
  // The size limit is inclusive: 104857600 is 100 times 1024 times 1024 and passes, one byte more
  // does not.
  const std::vector<ProblemRow> rows = {
      {"usable", [](IndexEntry&) {}, none},
      {"bad id and no zip", [](IndexEntry& e) { e.id = "Bad_Id"; e.zip_url.clear(); }, "id 不合规"},
      {"empty id", [](IndexEntry& e) { e.id.clear(); }, "id 不合规"},
      {"id with blanks", [](IndexEntry& e) { e.id = " alarm-daily"; }, "id 不合规"},
      {"blank version", [](IndexEntry& e) { e.version = "   "; }, "缺 name / version"},
      {"empty name", [](IndexEntry& e) { e.name.clear(); e.zip_url.clear(); }, "缺 name / version"},
      {"blank zip", [](IndexEntry& e) { e.zip_url = " \t"; e.sha256.clear(); }, "缺 zip_url"},
      {"63 digits", [](IndexEntry& e) { e.sha256 = std::string(63, 'a'); }, sha},
      {"65 digits", [](IndexEntry& e) { e.sha256 = std::string(65, 'a'); }, sha},
      {"a g", [](IndexEntry& e) { e.sha256[10] = 'g'; }, sha},
      {"64 bytes of 32 two-byte characters", [](IndexEntry& e) {
         e.sha256.clear();
         // Two bytes each in UTF-8, so 32 of them give the right length of 64, and only the check
         // of the digits can refuse them.
         for (int i = 0; i < 32; ++i) e.sha256 += "é";
       }, sha},
      {"upper case", [](IndexEntry& e) { e.sha256 = std::string(32, 'A') + std::string(32, 'f'); },
       none},
      {"real digest", [](IndexEntry& e) { e.sha256 = quarn_plugins::registry::sha256_hex("x"); },
       none},
      {"size at the limit", [](IndexEntry& e) { e.size = 104857600; }, none},
      {"size above", [](IndexEntry& e) { e.size = 104857601; }, "压缩包超过 100 MB"},
      {"bad sha and size above", [](IndexEntry& e) { e.sha256 = "x"; e.size = 104857601; }, sha},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    IndexEntry e = usable();
    row.change(e);
    EXPECT_EQ(entry_problem(e), row.problem);
  }
}

}  // namespace
