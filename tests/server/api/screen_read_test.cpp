// The screen read, live and symbol endpoints through the real router: the
// 404 and 500 rules shared by both screen reads, the five members of the
// screen reply in order; the layout drawn for the stored screen; the written
// form of a full layout and of a symbol list; the built-in symbols in the
// reply and in the list.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include "core/catalog/catalog.hpp"
#include "core/record/write.hpp"
#include "core/screen/screen_json.hpp"
#include "design/layout/compute_layout.hpp"
#include "design/symbols/symbols.hpp"
#include "server/support/screen_api_fixture.hpp"
#include "server/api/screen_reply.hpp"
#include "server/http/typed_reply.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/screen_snapshot.hpp"
#include "server/runtime/screen_subscription.hpp"

namespace {

using halvane_test::ScreenApi;
using quarn_core::screen::Screen;

// Most tests store a screen as a file, request it through the started router and compare the reply
// text with one built from the same layout, symbol and record writers. Where the written form
// itself is the subject, values go straight to typed_reply and the expected text is spelled out by
// hand. Some live tests also work on api.state->runtime, replacing snapshots and comparing frame
// pointers, since equal text cannot show whether it was encoded once or twice. decoded() records a
// failure without stopping the test and then returns an empty Screen.
Screen decoded(const std::string& text) {
  auto s = quarn_core::screen::read_screen_text(text);
  EXPECT_TRUE(s.has_value());
  return s ? *s : Screen{};
}

// The value of `key` in a reply whose next member is `next`.
std::string member_text(const std::string& body, std::string_view key, std::string_view next) {
  // The value is cut out as raw text, so callers compare its exact spelling. In {"a":1,"b":2}, key
  // a with next b finds the opening at 1 and the close at 6, and returns the one character at 5.
  // Both searches take the first hit in the whole body, so a nested member of the same name
  // further forward would be hit instead.
  const std::string open = "\"" + std::string(key) + "\":";
  const std::string close = ",\"" + std::string(next) + "\":";
  const auto from = body.find(open);
  const auto to = body.find(close);
  // An absent or reversed pair gives a text that is not JSON, so the caller's comparison fails
  // visibly. Without the order check the length below would wrap round, being unsigned.
  if (from == std::string::npos || to == std::string::npos || to < from) return "<missing>";
  return body.substr(from + open.size(), to - from - open.size());
}

// Only paths are collected, not contents or times: equal sets mean nothing was created or removed,
// while a file rewritten in place would not show.
std::set<std::filesystem::path> paths_below(const std::filesystem::path& root) {
  std::set<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) out.insert(e.path());
  return out;
}

TEST(ScreenRead, MissingInvalidAndBrokenScreensOnBothReads) {
  ScreenApi api;
  api.write_screen("abc", ScreenApi::screen_json("abc"));
  api.write_screen("broken", "{\"id\":\"broken\",");
  std::filesystem::create_directories(api.dir.data_dir() / "project/screens/empty");
  api.start();
  const std::string broken_path =
      (api.dir.data_dir() / "project/screens/broken/screen.json").string();
  struct Case {
    std::string id;  // as written in the path
    unsigned status;
    std::string error;  // the whole message, or its start for a 500
  };
  // The message repeats the id after percent-decoding: %2E%2E comes back as .. and a%2Fb as a/b,
  // each treated as one unknown id rather than as a path to follow. In the %5C case the four
  // backslashes of the literal are two in the body, which is JSON's escape for one.
  const Case cases[] = {
      {"nope", 404, "找不到画面：nope"},
      {"%20nope%20", 404, "找不到画面： nope "},  // the id as the path gave it
      {"Pump", 404, "找不到画面：Pump"},          // outside the id rule: 404, never 400
      {std::string(65, 'a'), 404, "找不到画面：" + std::string(65, 'a')},
      {"%2E%2E", 404, "找不到画面：.."},
      {"a%2Fb", 404, "找不到画面：a/b"},
      {"%5Cabc", 404, "找不到画面：\\\\abc"},
      {"%20%20", 404, "找不到画面：  "},
      {"empty", 404, "找不到画面：empty"},  // a folder without screen.json
      {"broken", 500, "解析画面 JSON 失败：" + broken_path},
  };
  for (const Case& c : cases) {
    // Each of the ten cases runs against the full read and the live read, so the two endpoints
    // cannot drift apart in status or wording.
    for (const std::string suffix : {"", "/live"}) {
      const auto r = api.get("/api/screens/" + c.id + suffix);
      EXPECT_EQ(r.status, c.status) << c.id << suffix;
      EXPECT_EQ(r.header("Content-Type"), "application/json") << c.id << suffix;
      // The match is exact for the 500 as well: the message ends with the file's path, with no
      // parser detail behind it.
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}") << c.id << suffix;
    }
  }
  // Padding is trimmed for the look-up, and a broken neighbour does not matter.
  for (const std::string_view target : {"/api/screens/abc", "/api/screens/%20abc%20",
                                        "/api/screens/abc/live", "/api/screens/%20abc/live"}) {
    const auto r = api.get(target);
    EXPECT_EQ(r.status, 200u) << target;
    const std::string live = halvane_test::sample_live_text("abc");
    // The live reply is the snapshot text itself, while the full reply carries the same text as
    // its last member, followed only by the closing brace.
    EXPECT_TRUE(target.ends_with("/live") ? r.body == live : r.body.ends_with(live + "}"))
        << target << r.body;
  }
  // A control character is no padding: no path of a request may hold one.
  EXPECT_EQ(api.get("/api/screens/%09abc/live").status, 400u);
}

TEST(ScreenRead, ReplyHoldsScreenDescriptionLayoutSymbolsAndSnapshotInOrder) {
  ScreenApi api;
  // This screen combines an undeclared key, a repeated unit id and units stored out of id order,
  // so one comparison covers all three.
  const std::string stored =
      R"({"id":"line-1","title":"一号线","archetype":"process","parent_screen_id":"top",)"
      R"("zz_note":{"k":1},"units":[{"id":"b","name":"泵"},{"id":"a","name":"阀"},)"
      R"({"id":"b","name":"后来的泵"}]})";
  api.write_screen("line-1", stored);
  api.write_screen("odd", ScreenApi::screen_json("odd", "nope"));
  api.write_screen("bare", ScreenApi::screen_json("bare", "web"));
  api.start();

  const auto r = api.get("/api/screens/line-1");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The layout is computed here a second time from the same text, so the match below also needs
  // compute_layout to give equal results for equal screens.
  const std::string layout =
      quarn_core::record::to_compact(quarn_design::layout::compute_layout(decoded(stored)));
  // a finds 调节阀 by 阀; of the two units b the later one is kept.
  const auto keyword = [](std::string_view symbol) {
    return R"({"url":")" + quarn_design::symbols::symbol_url(std::string(symbol) + ".svg") +
           R"(","source":"keyword","symbol_name":")" + std::string(symbol) + R"(","missed":false})";
  };
  // The units are stored as b, a, b, yet symbols holds one member per id, a before b.
  const std::string expected =
      "{\"screen\":" + quarn_core::screen::write_screen_compact(decoded(stored)) +
      ",\"archetype_desc\":\"" + std::string(quarn_core::catalog::archetype_desc("process")) +
      "\",\"layout\":" + layout + ",\"symbols\":{\"a\":" + keyword("调节阀") +
      ",\"b\":" + keyword("离心泵") + "},\"snapshot\":" + halvane_test::sample_live_text("line-1") +
      "}";
  EXPECT_EQ(r.body, expected);
  // Keys the record does not declare come back after parent_screen_id.
  EXPECT_NE(r.body.find(R"("parent_screen_id":"top","zz_note":{"k":1}},"archetype_desc")"),
            std::string::npos);

  const auto odd = api.get("/api/screens/odd");
  // An archetype with no description keeps the member, as an empty string, and the read does not
  // fail.
  EXPECT_EQ(member_text(odd.body, "archetype_desc", "layout"), "\"\"");
  const auto bare = api.get("/api/screens/bare");
  EXPECT_EQ(member_text(bare.body, "archetype_desc", "layout"),
            "\"" + std::string(quarn_core::catalog::archetype_desc("web")) + "\"");
  // A screen without units still has the symbols member, as an empty object.
  EXPECT_EQ(member_text(bare.body, "symbols", "snapshot"), "{}");
}

TEST(ScreenRead, LayoutIsDrawnAndCheckedForTheScreen) {
  ScreenApi api;
  api.write_screen("one", R"({"id":"one","title":"单机","archetype":"process","units":[{"id":"p","name":"泵"}]})");
  api.write_screen("foo", ScreenApi::screen_json("foo", "Foo"));
  api.start();

  const auto one = api.get("/api/screens/one");
  ASSERT_EQ(one.status, 200u) << one.body;
  const std::string layout = member_text(one.body, "layout", "symbols");
  EXPECT_TRUE(layout.starts_with(R"({"archetype":"process","stage":{"width":1508.0,"height":652.0},)")) << layout;
  // A single unit is centred across the stage: 641 + 226 / 2 = 754, half of 1508. In height its
  // middle is 223 + 232 / 2 = 339, 13 below half of 652, so a change to the vertical placement
  // shows here too.
  EXPECT_NE(layout.find(R"("style":"process_unit","rect":{"x":641.0,"y":223.0,"w":226.0,"h":232.0}})"),
            std::string::npos)
      << layout;
  EXPECT_TRUE(layout.ends_with(
      R"("fallback_note":"","geometry":{"ok":true,"node_count":1,"edge_count":0,"errors":[],"warnings":[]}})"))
      << layout;

  const auto foo = api.get("/api/screens/foo");
  ASSERT_EQ(foo.status, 200u) << foo.body;
  // An unknown archetype is still answered with 200: the layout names the archetype that was
  // drawn, and the note keeps the stored name. The search starts at "layout" so that the screen's
  // own archetype member cannot satisfy it.
  EXPECT_NE(foo.body.find(R"("layout":{"archetype":"process",)"), std::string::npos) << foo.body;
  EXPECT_NE(foo.body.find(R"("fallback_note":"未知画法 Foo，已使用标准工艺流向布局呈现")"), std::string::npos)
      << foo.body;
}

TEST(ScreenRead, WritesNoFileHoweverManySymbolsAreMissed) {
  ScreenApi api;
  api.write_screen("s1", R"({"id":"s1","title":"T","archetype":"process",)"
                         R"("units":[{"id":"u1","name":"x"},{"id":"u2","name":"y","kind":"pump"}]})");
  api.start();
  const auto misses = api.dir.data_dir() / "project/symbol-misses.json";
  // Taken after start(), so files made while starting belong to the baseline and only the
  // request's own effect is compared.
  const auto before = paths_below(api.dir.root());
  const auto r = api.get("/api/screens/s1");
  ASSERT_EQ(r.status, 200u);
  const std::string none = R"({"url":null,"source":"none","symbol_name":null,"missed":true})";
  // Unit y gets a drawing through its kind, yet missed stays true, just as for x, which gets none.
  // So missed does not mean that url is null.
  const std::string pump = R"({"url":")" + quarn_design::symbols::symbol_url("离心泵.svg") +
                           R"(","source":"kind_fallback","symbol_name":"离心泵","missed":true})";
  EXPECT_EQ(member_text(r.body, "symbols", "snapshot"),
            "{\"u1\":" + none + ",\"u2\":" + pump + "}");
  // Checked by name as well, because the set comparison would still pass if start() had already
  // created this file.
  EXPECT_FALSE(std::filesystem::exists(misses));
  EXPECT_EQ(paths_below(api.dir.root()), before);
}

// The layout is filled by hand, not computed, so that one value can hold set and unset optionals,
// empty lists, whole and fractional numbers and NaN together.
TEST(ScreenLayoutReply, EveryPartInItsWrittenForm) {
  namespace l = quarn_design::layout;
  const Screen source = decoded(
      R"({"id":"e1","title":"T","archetype":"electrical","units":[{"id":"P-1","name":"1#泵",)"
      R"("kind":"pump","points":[{"id":"pv","label":"压力","unit":"MPa","hi":1.2}]}],)"
      R"("links":[{"from":"P-1","to":"@out","points":[{"id":"f","label":"流量"}]}]})");
  // Both references point into source, which therefore has to stay a named local for as long as
  // they are used.
  const auto& unit = source.units.at(0);
  const auto& link_point = source.links.at(0).points.at(0);
  // JSON has no spelling for NaN, so it must come out as null, both in a rect member and inside a
  // coordinate pair.
  const double nan = std::numeric_limits<double>::quiet_NaN();

  l::ScreenLayout full;
  full.archetype = "electrical";
  // Whole coordinates keep their fraction when written, 1508 as 1508.0, whereas counts such as the
  // 3 of zone z1 stay plain integers.
  full.stage = {1508, 652};
  // Zone z2 has no count, and the expected text leaves the member out instead of writing null. The
  // unset voltage of edge e_1 is treated the same way.
  full.zones = {{"z1", "区A", {0, 0, 100, 50}, 3}, {"z2", "B", {100, 0, 100.5, 50}, std::nullopt}};
  full.groups = {
      {"g1", "parallel", "并联", {10, 10, 80, 30}, 5.5, 95.5, {{"P-1", {12, 12, 20, 10}}}}};
  full.busbars = {{"bus1", "10kV I段", "electrical_bus", "#f43f5e", 0, 20, 300, 20}};
  full.nodes = {{"P-1", unit, "breaker", {nan, 1, 2, 3}}};
  full.edges = {
      {"e_0",
       "P-1",
       "@out",
       "power",
       "flow",
       "#f43f5e",
       "出线",
       false,
       10.0,
       {{0, 0}, {10.5, nan}},
       {link_point}},
      {"e_1", "a", "b", "water", "return", "#38bdf8", "", true, std::nullopt, {}, {}},
  };
  full.terminals = {{"term_out_0", "out", "去外部", 310, 20.25, "#94a3b8"}};
  full.fallback_note = "";
  full.geometry = {false, 1, 2, {"重叠"}, {}};

  // Only the layout is set; the other members keep their defaults, which do not matter because
  // member_text cuts the layout out of the body.
  const auto reply = halvane::http::typed_reply(halvane::api::ScreenReply{.layout = full});
  ASSERT_EQ(reply.status(), 200u);
  const std::string body(reply.body_text());
  // The unit and the link point are put in through to_compact, so this text checks where they
  // stand in the layout, not their own form. Edge points are written as bare pairs, unlike the
  // rects with their named members.
  const std::string expected =
      R"({"archetype":"electrical","stage":{"width":1508.0,"height":652.0},)"
      R"("zones":[{"id":"z1","name":"区A","rect":{"x":0.0,"y":0.0,"w":100.0,"h":50.0},"count":3},)"
      R"({"id":"z2","name":"B","rect":{"x":100.0,"y":0.0,"w":100.5,"h":50.0}}],)"
      R"("groups":[{"id":"g1","kind":"parallel","note":"并联",)"
      R"("rect":{"x":10.0,"y":10.0,"w":80.0,"h":30.0},"in_header_x":5.5,"out_header_x":95.5,)"
      R"("members":[{"id":"P-1","rect":{"x":12.0,"y":12.0,"w":20.0,"h":10.0}}]}],)"
      R"("busbars":[{"id":"bus1","label":"10kV I段","kind":"electrical_bus","color":"#f43f5e",)"
      R"("x1":0.0,"y1":20.0,"x2":300.0,"y2":20.0}],)"
      R"("nodes":[{"id":"P-1","unit":)" +
      quarn_core::record::to_compact(unit) +
      R"(,"style":"breaker","rect":{"x":null,"y":1.0,"w":2.0,"h":3.0}}],)"
      R"("edges":[{"id":"e_0","from":"P-1","to":"@out","medium":"power","kind":"flow",)"
      R"("color":"#f43f5e","label":"出线","bidirectional":false,"voltage_kv":10.0,)"
      R"("points_xy":[[0.0,0.0],[10.5,null]],"data_points":[)" +
      quarn_core::record::to_compact(link_point) +
      R"(]},{"id":"e_1","from":"a","to":"b","medium":"water","kind":"return",)"
      R"("color":"#38bdf8","label":"","bidirectional":true,"points_xy":[],"data_points":[]}],)"
      R"("terminals":[{"id":"term_out_0","side":"out","label":"去外部","x":310.0,"y":20.25,)"
      R"("color":"#94a3b8"}],"fallback_note":"",)"
      R"("geometry":{"ok":false,"node_count":1,"edge_count":2,"errors":["重叠"],"warnings":[]}})";
  // The search that follows looks in the expected text on purpose: a record writer that dropped a
  // unit's points would change both sides of this comparison alike, and only that search would
  // notice.
  EXPECT_EQ(member_text(body, "layout", "symbols"), expected);
  // The node carries the whole unit, its points inside.
  EXPECT_NE(expected.find(R"("points":[{"id":"pv","label":"压力")"), std::string::npos);
}

TEST(ScreenSymbols, IndexEntriesWithTheirCount) {
  struct Case {
    std::vector<quarn_design::symbols::SymbolEntry> index;
    std::string body;
  };
  // The count comes from the list handed in, including 0 for an empty one. An unset kind is
  // written as null here, unlike the optionals of the layout, which are left out.
  const Case cases[] = {
      {{}, R"({"count":0,"items":[]})"},
      {{{"离心泵.svg", "离心泵", "pump", {"泵"}},
        {"仪表.svg", "仪表", std::nullopt, {"流量计", "仪表"}}},
       R"({"count":2,"items":[{"id":"离心泵.svg","name":"离心泵","kind":"pump","match":["泵"]},)"
       R"({"id":"仪表.svg","name":"仪表","kind":null,"match":["流量计","仪表"]}]})"},
  };
  for (const Case& c : cases) {
    const auto reply = halvane::http::typed_reply(halvane::api::SymbolList{c.index});
    EXPECT_EQ(reply.status(), 200u);
    EXPECT_EQ(reply.body_text(), c.body);
  }
  // Over HTTP, the built-in index.
  ScreenApi api;
  api.start();
  const auto r = api.get("/api/symbols");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The literal start pins the count and the first entry. The comparison after it covers the rest,
  // but takes both sides from symbol_index(), so alone it would accept a wrong or empty index.
  EXPECT_TRUE(r.body.starts_with(
      R"({"count":75,"items":[{"id":"光伏阵列.svg","name":"光伏阵列","kind":null,"match":["光伏",)"))
      << r.body.substr(0, 200);
  EXPECT_EQ(r.body,
            halvane::http::typed_reply(
                halvane::api::SymbolList{quarn_design::symbols::symbol_index()})
                .body_text());
}

TEST(ScreenLive, AnswersTheStoredSnapshotAlone) {
  ScreenApi api;
  api.write_screen("s1", ScreenApi::screen_json("s1"));
  api.start();
  const auto r = api.get("/api/screens/s1/live");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Unlike the full read, the snapshot is the whole body, with no member around it.
  EXPECT_EQ(r.body, halvane_test::sample_live_text("s1"));
}

TEST(ScreenLive, TheLoopsScreensAnswerTheTextEncodedOncePerSnapshot) {
  ScreenApi api;
  api.write_screen("s1", ScreenApi::screen_json("s1"));
  auto& runtime = *api.state->runtime;
  // The screen file has to be written before this call, since the set is loaded from what is
  // stored at that moment.
  ASSERT_TRUE(halvane::runtime::load_screen_set(runtime));  // as the loop lists them
  api.start();

  const auto first = halvane::runtime::latest_live_frame(runtime, "s1");
  ASSERT_TRUE(first);
  // This compares pointers, not text: encoding the same snapshot again would give equal text in
  // another object and fail here.
  EXPECT_EQ(halvane::runtime::latest_live_frame(runtime, "s1"), first) << "encoded once";
  const auto r = api.get("/api/screens/s1/live");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, halvane_test::sample_live_text("s1"));

  auto next = halvane_test::sample_live("s1");
  next.tick += 1;
  // The temporary from lock() ends with this statement, so the test no longer holds it when the
  // look-up and the request below run.
  runtime.realtime.lock()->replace_snapshot("s1", next);
  // first is still held, so its frame stays alive and a new frame cannot reuse its address, which
  // makes the inequality reliable.
  EXPECT_NE(halvane::runtime::latest_live_frame(runtime, "s1"), first) << "a new pass, a new text";
  std::string expected;
  quarn_collect::realtime::append_live(expected, next);
  EXPECT_EQ(api.get("/api/screens/s1/live").body, expected);

  // Only the file goes. The newer snapshot is still in the runtime and the set is not loaded
  // again, so the 404 has to come from a check made at request time.
  std::filesystem::remove(api.dir.data_dir() / "project" / "screens" / "s1" / "screen.json");
  const auto gone = api.get("/api/screens/s1/live");
  EXPECT_EQ(gone.status, 404u) << "a stored snapshot does not outlive its file";
  EXPECT_EQ(gone.body, "{\"error\":\"找不到画面：s1\"}");
}

// The frame a pass sent the screen's sockets is the one the endpoint answers
// with while a session still holds it; once every session let go, the
// endpoint encodes the snapshot itself, once.
TEST(ScreenLive, TheFrameSentToTheSocketsAnswersTheEndpoint) {
  ScreenApi api;
  api.write_screen("s1", ScreenApi::screen_json("s1"));
  auto& runtime = *api.state->runtime;
  ASSERT_TRUE(halvane::runtime::load_screen_set(runtime));
  api.start();
  // Subscribed before the first publish, so that the receiver is there when the frame is sent.
  auto receiver = (*runtime.live.lock())["s1"].subscribe();

  // Plays one pass: store the snapshot, broadcast it, take the frame back. Storing comes first
  // because the broadcast is given the snapshot read back from the runtime. If nothing arrived,
  // the failure is recorded and a null pointer returned.
  const auto publish = [&](std::uint64_t tick) {
    auto next = halvane_test::sample_live("s1");
    next.tick = tick;
    runtime.realtime.lock()->replace_snapshot("s1", next);
    halvane::runtime::broadcast_changes(runtime, "s1",
                                        runtime.realtime.lock()->shared_snapshot("s1"));
    // Receiving takes the frame out of the queue, and got ends with the lambda, so afterwards the
    // returned pointer is the only hold this test has on it.
    auto got = receiver.try_recv();
    EXPECT_TRUE(got && std::holds_alternative<halvane::runtime::LiveMessage>(*got));
    return got ? std::get<halvane::runtime::LiveMessage>(*got) : nullptr;
  };

  // Keeping sent stands in for a session that still holds its frame, so the look-up below can
  // return that very object.
  auto sent = publish(40);
  ASSERT_TRUE(sent);
  EXPECT_EQ(halvane::runtime::latest_live_frame(runtime, "s1"), sent) << "the one encoding";
  std::string expected;
  quarn_collect::realtime::append_live(expected, sent->live());
  EXPECT_EQ(api.get("/api/screens/s1/live").body, expected);

  // The next pass's frame, already taken and sent by every session.
  const std::weak_ptr<const halvane::runtime::LiveFrame> gone = publish(41);
  // publish(41) returned a temporary that ended with its statement, leaving just the weak pointer.
  // Expiry shows that neither the queue nor the runtime keeps the frame alive by itself.
  EXPECT_TRUE(gone.expired());
  const auto own = halvane::runtime::latest_live_frame(runtime, "s1");
  ASSERT_TRUE(own);
  // sent still keeps the frame of tick 40 alive, so a look-up that accepted whichever frame still
  // exists, without matching it to the stored snapshot, would answer 40 here.
  EXPECT_EQ(own->live().tick, 41U) << "not the older frame the endpoint kept";
  EXPECT_EQ(halvane::runtime::latest_live_frame(runtime, "s1"), own) << "encoded once";
  // The string still holds the text of tick 40, and append_live adds to what it is given.
  expected.clear();
  quarn_collect::realtime::append_live(expected, own->live());
  EXPECT_EQ(api.get("/api/screens/s1/live").body, expected);
}

}  // namespace
