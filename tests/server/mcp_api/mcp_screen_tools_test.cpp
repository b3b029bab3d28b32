// The screen and gallery tools through POST /mcp over a temporary project:
// argument reading, the rows and checks they answer, their failures and the
// written key order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/text/unicode_case.hpp"
#include "design/symbols/symbols.hpp"
#include "design/topology/check_topology.hpp"
#include "server/support/mcp_tools_fixture.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/text_cases.hpp"

namespace {

namespace core_json = quarn_core::json;
using halvane_test::key_shape;
using halvane_test::ScreenBuilder;
using halvane_test::ToolAnswer;
using halvane_test::ToolServer;
using quarn_core::screen::Screen;

using halvane_test::at;

// A value that is not an unsigned integer gives 9999, far from the small counts written out in
// these tests, so a wrong type fails the comparison instead of being read as a number.
std::uint64_t count_of(const core_json::Value& v, std::string_view key) {
  return at(v, key).kind() == core_json::Kind::u64 ? at(v, key).as_u64() : 9999;
}

// The second record has the larger count and the later updated_at. The tool is expected to list it
// first, so the order of the file is deliberately not the order of the answer.
constexpr std::string_view kMisses =
    R"([{"name":"甲","kind":"fan","count":2,"last_screen_id":"s1","updated_at":"t"},)"
    R"({"name":"乙","kind":"pump","count":5,"last_screen_id":"s2","updated_at":"u"}])";

// Two units: one names a built-in symbol, the other nothing the index knows.
Screen mixed_symbols() {
  Screen s = ScreenBuilder("line1", "一号线").unit("u1", "泵一", {"T1"}).unit("u2", "xyz");
  // The id is taken from the index itself, so the test does not depend on a particular symbol. It
  // needs an index with at least one entry.
  s.units[0].image = "symbol:" + quarn_design::symbols::symbol_index().front().id;
  // The name xyz finds no symbol, so the unit is left with its kind. It is then reported as
  // missed, with kind_fallback as the source.
  s.units[1].kind = "fan";
  return s;
}

TEST(GalleryTool, OverTheBuiltInIndex) {
  ToolServer tools;
  const auto index = quarn_design::symbols::symbol_index();
  // The expected total is read from the index, so adding symbols does not break the test.
  const std::uint64_t total = index.size();

  const ToolAnswer all = tools.call("quarn_gallery");
  ASSERT_FALSE(all.is_error) << all.text;
  EXPECT_EQ(count_of(all.value, "total_builtin"), total);
  EXPECT_EQ(count_of(all.value, "matched_count"), total);
  ASSERT_EQ(at(all.value, "items").as_array().size(), total);
  // Comparing the last entry as well as the size catches a list that was reordered at its end or
  // cut short and padded.
  EXPECT_EQ(at(at(all.value, "items").as_array().back(), "id").as_string(), index.back().id);
  // A project without a miss file is normal: the count is 0 and the list empty, not an error.
  EXPECT_EQ(count_of(all.value, "missed_count"), 0u) << "no symbol-misses.json";
  EXPECT_EQ(at(all.value, "missed_records"), core_json::Value(core_json::Array{}));

  // A query with blanks finds entries holding it in any case; the index
  // stores this keyword in capitals.
  const ToolAnswer pump = tools.call("quarn_gallery", R"({"query":" inv "})");
  const core_json::Array& items = at(pump.value, "items").as_array();
  // Without this check the loop below would pass on an empty list and prove nothing.
  EXPECT_FALSE(items.empty());
  EXPECT_EQ(count_of(pump.value, "matched_count"), items.size());
  for (const core_json::Value& item : items) {
    // The searched fields are joined with a bar, so the letters of inv cannot be found across the
    // border of two of them.
    std::string haystack = at(item, "id").as_string() + "|" + at(item, "name").as_string();
    for (const core_json::Value& w : at(item, "match").as_array()) haystack += "|" + w.as_string();
    EXPECT_NE(quarn_core::text::unicode_lower(haystack).find("inv"), std::string::npos) << haystack;
  }
  // Case is ignored only for the comparison; the answer must still hold the keyword in capitals,
  // as the index stores it.
  EXPECT_NE(core_json::to_compact(pump.value).find(R"("INV")"), std::string::npos) << "stored case";

  struct Row {
    const char* arguments;
    std::uint64_t matched;
  };
  const Row rows[] = {
      {R"({"kind":"   "})", total},           // blanks: no filter
      {R"({"kind":"no-such-kind"})", 0},
  };
  for (const Row& row : rows) {
    const ToolAnswer a = tools.call("quarn_gallery", row.arguments);
    EXPECT_EQ(count_of(a.value, "matched_count"), row.matched) << row.arguments;
    // The total counts the whole index and stays the same when a filter matches nothing; only
    // matched_count follows the filter.
    EXPECT_EQ(count_of(a.value, "total_builtin"), total) << row.arguments;
  }
}

TEST(GalleryTool, TheMissListIsWholeUnlessTurnedOffByJsonFalse) {
  ToolServer tools;
  tools.project.raw("project/symbol-misses.json", kMisses);
  struct Row {
    const char* arguments;
    bool misses;
  };
  // The second row sets filters that match no symbol and still expects both records, because kind
  // and query apply to the items and not to the misses.
  const Row rows[] = {
      {R"({})", true},
      {R"({"include_misses":true,"kind":"no-such-kind","query":"x"})", true},
      {R"({"include_misses":false})", false},
  };
  for (const Row& row : rows) {
    const ToolAnswer a = tools.call("quarn_gallery", row.arguments);
    ASSERT_FALSE(a.is_error) << row.arguments;
    if (!row.misses) {
      // When turned off, both keys are absent. A count of 0 would wrongly say that nothing had
      // been missed.
      EXPECT_FALSE(a.value.as_object().contains("missed_count")) << row.arguments;
      EXPECT_FALSE(a.value.as_object().contains("missed_records")) << row.arguments;
      continue;
    }
    EXPECT_EQ(count_of(a.value, "missed_count"), 2u) << row.arguments;
    EXPECT_EQ(core_json::to_compact(at(a.value, "missed_records")),
              R"([{"count":5,"kind":"pump","last_screen_id":"s2","name":"乙","updated_at":"u"},)"
              R"({"count":2,"kind":"fan","last_screen_id":"s1","name":"甲","updated_at":"t"}])")
        << row.arguments;
  }
  // The shape keeps the keys in written order and replaces values by samples: 0 for a number, "s"
  // for a string, and one element for a list. The two miss records thus appear as one, and
  // matched_count shows 0 although the query does find symbols.
  EXPECT_EQ(key_shape(tools.call("quarn_gallery", R"({"query":"inv"})").text),
            R"({"items":[{"id":"s","kind":null,"match":["s"],"name":"s"}],"matched_count":0,)"
            R"("missed_count":0,"missed_records":[{"count":0,"kind":"s","last_screen_id":"s",)"
            R"("name":"s","updated_at":"s"}],"total_builtin":0})");
}

TEST(ListScreensTool, RowsInIdOrderWithBoundPointsAndTopology) {
  ToolServer tools;
  const ToolAnswer none = tools.call("quarn_list_screens");
  ASSERT_FALSE(none.is_error) << none.text;
  EXPECT_EQ(core_json::to_compact(none.value), R"({"count":0,"screens":[]})");

  Screen two = ScreenBuilder("b-line", "乙线").unit("u1", "泵一", {"T1", "T2"});
  two.subtitle = "副标题";
  // A tag of blanks and a tab does not bind a point. The screen therefore has a point_count of 2
  // but a bound_point_count of 1.
  two.units[0].points[1].tag = " \t ";
  tools.project.screen(two);
  // This screen is saved second but must be listed first, because rows follow the id and not the
  // order of saving.
  tools.project.screen(ScreenBuilder("a-line").unit("u1", "罐"));

  // An argument the tool does not know is ignored and does not fail the call.
  const ToolAnswer listed = tools.call("quarn_list_screens", R"({"ignored":1})");
  ASSERT_FALSE(listed.is_error) << listed.text;
  EXPECT_EQ(count_of(listed.value, "count"), 2u);
  const core_json::Array& rows = at(listed.value, "screens").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(at(rows[0], "id").as_string(), "a-line");
  EXPECT_EQ(key_shape(listed.text),
            R"({"count":0,"screens":[{"archetype":"s","bound_point_count":0,"id":"s",)"
            R"("point_count":0,"subtitle":"s","theme":"s","title":"s","topology_ok":true,)"
            R"("topology_score":0,"unit_count":0}]})");
  const core_json::Value& row = rows[1];
  EXPECT_EQ(count_of(row, "point_count"), 2u);
  EXPECT_EQ(count_of(row, "bound_point_count"), 1u);
  EXPECT_EQ(count_of(row, "unit_count"), 1u);
  EXPECT_EQ(at(row, "subtitle").as_string(), "副标题");
  // The verdict is computed directly from the same screen, so the test checks that the tool passes
  // it on and does not fix a score of its own.
  const auto report = quarn_design::topology::check_topology(two);
  EXPECT_EQ(at(row, "topology_ok").as_bool(), report.ok);
  EXPECT_EQ(count_of(row, "topology_score"), report.score);

  // A broken file is skipped by the listing; a screens folder that cannot be
  // listed fails the call.
  tools.project.raw("project/screens/c-line/screen.json", "{broken");
  EXPECT_EQ(count_of(tools.call("quarn_list_screens").value, "count"), 2u);
  // The unreadable folder needs a project of its own, since the first one already has a real
  // screens folder.
  ToolServer blocked;
  blocked.project.raw("project/screens", "a file where the folder belongs");
  // The loader is asked directly for its error, because the text may hold a message from the
  // system that differs between platforms. The tool must put its own prefix before the joined
  // causes.
  const auto direct = halvane::project::load_all_screens(blocked.data_dir());
  ASSERT_FALSE(direct.has_value());
  const ToolAnswer failed = blocked.call("quarn_list_screens");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.error(), "读取画面列表失败：" + direct.error().joined());
}

TEST(GetScreenTool, IdsFailuresAndTheSnapshotOfAFirstCollection) {
  ToolServer tools;
  tools.project.screen(mixed_symbols());
  tools.project.raw("project/screens/bad/screen.json", R"({"id":"bad"})");

  // The broken screen is valid JSON without the required members. Its expected message comes from
  // the loader, so the two cannot drift apart.
  const auto expected_failure = halvane::project::load_screen(tools.data_dir(), "bad");
  ASSERT_FALSE(expected_failure.has_value());
  struct Row {
    const char* arguments;
    std::string error;
  };
  // A blank id counts as missing, and other ids are trimmed before they are quoted in the message.
  // Line1 does not find the saved line1, so case matters, and an id shaped like a path is answered
  // as an unknown screen.
  const Row failures[] = {
      {R"({"id":"  "})", "缺少必填参数 id"},
      {R"({"id":"Line1"})", "找不到画面：Line1"},
      {R"({"id":" Pump "})", "找不到画面：Pump"},
      {R"({"id":"../x"})", "找不到画面：../x"},
      {R"({"id":"bad"})", "读取画面失败：" + expected_failure.error().joined()},
  };
  for (const Row& row : failures) {
    const ToolAnswer a = tools.call("quarn_get_screen", row.arguments);
    EXPECT_TRUE(a.is_error) << row.arguments;
    EXPECT_EQ(a.error(), row.error) << row.arguments;
  }
  // With a single entry in the chain, the joined text could not be told from its top message, and
  // the row for bad would not show that the causes are included.
  EXPECT_GT(expected_failure.error().chain().size(), 1u) << "the long form shows causes";

  auto& realtime = tools.state->runtime->realtime;
  // This is the starting condition: with a snapshot already stored, the test could not show that
  // the call itself collected one. Each lock() result is a temporary that ends with its statement,
  // so it is not kept during the tool call.
  ASSERT_FALSE(realtime.lock()->latest_snapshot("line1").has_value());
  const ToolAnswer got = tools.call("quarn_get_screen", R"({"id":" line1 "})");
  ASSERT_FALSE(got.is_error) << got.text;
  const auto stored = realtime.lock()->latest_snapshot("line1");
  ASSERT_TRUE(stored.has_value()) << "the call collected the screen once";
  // The answer must equal what was stored, which means that the call returns the snapshot it
  // leaves behind and not a separate one.
  EXPECT_EQ(at(got.value, "snapshot"), quarn_core::record::to_value(*stored));
  EXPECT_EQ(at(got.value, "screen"), quarn_core::record::to_value(mixed_symbols()));
  EXPECT_EQ(at(got.value, "topology"),
            quarn_core::record::to_value(quarn_design::topology::check_topology(mixed_symbols())));
  const core_json::Value& symbols = at(got.value, "symbols");
  // Symbols are keyed by unit id. The first unit names its symbol in image, so the source is
  // explicit; the second falls back to its kind and counts as missed.
  EXPECT_EQ(at(at(symbols, "u1"), "source").as_string(), "explicit");
  EXPECT_FALSE(at(at(symbols, "u1"), "missed").as_bool());
  EXPECT_TRUE(at(at(symbols, "u2"), "missed").as_bool());
  EXPECT_EQ(at(at(symbols, "u2"), "source").as_string(), "kind_fallback");
  // Geometry is given as a summary, with node_count but without the nodes themselves.
  EXPECT_FALSE(at(got.value, "geometry").as_object().contains("nodes"));
  EXPECT_FALSE(std::filesystem::exists(tools.project.file("symbol-misses.json")))
      << "reading records no misses";

  // The depth of 2 cuts the shape below the second level, where each value becomes an ellipsis.
  // This pins the names and order of the upper keys without fixing the parts inside.
  EXPECT_EQ(key_shape(got.text, 2),
            R"({"geometry":{"edge_count":"…","errors":"…","node_count":"…","ok":"…",)"
            R"("warnings":"…"},"screen":{"archetype":"…","assumptions":"…","canvas":"…",)"
            R"("groups":"…","id":"…","links":"…","panels":"…","questions":"…","schema":"…",)"
            R"("scope":"…","subtitle":"…","title":"…","units":"…","zones":"…"},)"
            R"("snapshot":{"alarms":"…","comm":"…","points":"…","tick":"…","timestamp":"…",)"
            R"("trends":"…","units":"…"},"symbols":{"u1":"…","u2":"…"},)"
            R"("topology":{"errors":"…","ok":"…","rules":"…","score":"…","warnings":"…"}})");
}

TEST(CheckTool, DraftOrSavedScreenAndItsVerdict) {
  ToolServer tools;
  tools.project.screen(mixed_symbols());
  tools.project.raw("project/screens/bad/screen.json", "[]");
  const auto bad = halvane::project::load_screen(tools.data_dir(), "bad");
  ASSERT_FALSE(bad.has_value());

  struct Row {
    const char* arguments;
    std::string error;
  };
  // This tool quotes the id untrimmed and treats a blank one as not found, unlike
  // quarn_get_screen, which trims it and calls it missing. The lookup itself does trim, as the
  // saved screen below shows.
  const Row failures[] = {
      {R"({})", "必须提供 id 或 screen 参数之一"},
      {R"({"screen":{"id":"x","archetype":"process"}})",
       "解析草稿 screen JSON 失败：missing field `title`"},
      {R"({"id":"   "})", "找不到画面：   "},
      {R"({"id":" Pump "})", "找不到画面： Pump "},
      {R"({"id":"bad"})", "读取画面失败：" + bad.error().joined()},
  };
  for (const Row& row : failures) {
    const ToolAnswer a = tools.call("quarn_check", row.arguments);
    EXPECT_TRUE(a.is_error) << row.arguments;
    EXPECT_EQ(a.error(), row.error) << row.arguments;
  }

  // A saved screen by id, trimmed: only the missed unit is listed.
  const ToolAnswer saved = tools.call("quarn_check", R"({"id":" line1 "})");
  ASSERT_FALSE(saved.is_error) << saved.text;
  EXPECT_EQ(at(saved.value, "screen_id").as_string(), "line1");
  // The first unit has an explicit symbol and must not appear, so the list holds exactly one
  // entry.
  EXPECT_EQ(core_json::to_compact(at(saved.value, "missed_symbols")),
            R"([{"fallback_source":"kind_fallback","kind":"fan","name":"xyz","unit_id":"u2"}])");
  // Checking reports the missed unit in its answer but must not write it to the project's miss
  // list.
  EXPECT_FALSE(std::filesystem::exists(tools.project.file("symbol-misses.json")));

  // The given screen wins over the id.
  Screen draft = ScreenBuilder("draft-1", "草稿").unit("u1", "泵一", {"T1"});
  // The id names a saved screen, so using the wrong one would still succeed; only the screen_id in
  // the answer tells them apart.
  const std::string both = R"({"id":"line1","screen":)" +
                           core_json::to_compact(quarn_core::record::to_value(draft)) + "}";
  const ToolAnswer given = tools.call("quarn_check", both);
  ASSERT_FALSE(given.is_error) << given.text;
  EXPECT_EQ(at(given.value, "screen_id").as_string(), "draft-1");

  // Twelve portal cards overflow the stage: geometry errors alone make it not ok.
  ScreenBuilder cards("portal-1", "门户");
  // Each card gets its own id, name and tag, so the screen stays sound in topology and only the
  // number of cards causes trouble.
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    cards.unit("p" + n, "站" + n, {"P" + n});
  }
  Screen portal = cards;
  portal.archetype = "portal";
  const ToolAnswer crowded = tools.call(
      "quarn_check",
      R"({"screen":)" + core_json::to_compact(quarn_core::record::to_value(portal)) + "}");
  ASSERT_FALSE(crowded.is_error) << crowded.text;
  // Topology must pass here. Otherwise the overall false below could come from it, and the test
  // would not show that geometry alone decides.
  EXPECT_TRUE(at(at(crowded.value, "topology"), "ok").as_bool()) << crowded.text;
  EXPECT_FALSE(at(at(crowded.value, "geometry"), "ok").as_bool());
  EXPECT_FALSE(at(crowded.value, "ok").as_bool());

  // The saved screen is used because it has a missed unit; with an empty list the shape could not
  // show the keys of an entry.
  EXPECT_EQ(key_shape(saved.text, 2),
            R"({"geometry":{"edge_count":"…","errors":"…","node_count":"…","ok":"…",)"
            R"("warnings":"…"},"missed_symbols":[{"fallback_source":"…","kind":"…",)"
            R"("name":"…","unit_id":"…"}],"ok":true,"screen_id":"s","topology":{"errors":"…",)"
            R"("ok":"…","rules":"…","score":"…","warnings":"…"}})");
}

}  // namespace
