/*
 * Checks the JSON text of a ScreenLive against exact strings, so a changed member order, number
 * format or escape shows up as a failed comparison. live_point and the fill functions build a
 * record, while empty_with and point_text build the text it should give. The later tests write one
 * record out in full, hold append_live to the general writer to_compact, and check that
 * append_live and write_live leave the text around them alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "collect/realtime/screen_live.hpp"
#include "collect/realtime/trend_ring.hpp"
#include "core/json/emitter.hpp"
#include "core/record/write.hpp"

namespace {

namespace json = quarn_core::json;
using namespace quarn_collect::realtime;

std::string text_of(const ScreenLive& live) {
  std::string out;
  append_live(out, live);
  return out;
}

// The text of an empty record with the given members' values replaced.
std::string empty_with(std::string_view points = "{}", std::string_view units = "{}",
                       std::string_view alarms = "[]", std::string_view trends = "{}") {
  // The header is fixed at the defaults of a ScreenLive, so a row that sets timestamp, tick or
  // comm needs text of its own. The four arguments are raw JSON and go in unescaped.
  std::string s =
      R"({"timestamp":"","tick":0,"comm":{"mode":"","label":"","online":false,"detail":"",)"
      R"("bound_count":0,"bad_count":0},"points":)";
  s += points;
  s += R"(,"units":)";
  s += units;
  s += R"(,"alarms":)";
  s += alarms;
  s += R"(,"trends":)";
  s += trends;
  s += "}";
  return s;
}

// Members other than the id keep their defaults, which point_text spells out: quality not_inited,
// access read_only and no alarm. A changed default has to be changed there too.
LivePoint live_point(std::string id) {
  LivePoint p;
  p.id = std::move(id);
  return p;
}

// A point as `live_point(id)` writes it, with `figures` between `unit` and `tag`.
std::string point_text(std::string_view id, std::string_view value = "null",
                       std::string_view figures = "") {
  // The value is spliced in as raw JSON, so a text value must bring its own quotes. The id is not
  // escaped either and has to be plain.
  std::string s = R"({"id":")" + std::string(id) + R"(","label":"","value":)" + std::string(value) +
                  R"(,"unit":"")";
  // Figures start with a comma of their own and end without one, since the text before them ends
  // at the unit and the text after them opens with a comma.
  s += figures;
  s += R"(,"tag":"","source":"","quality":"not_inited","access":"read_only","updated_at":"",)"
       R"("alarm":null})";
  return s;
}

TEST(ScreenLiveText, Members) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* what;
    std::function<void(ScreenLive&)> fill;
    std::string text;
  };
  const Row rows[] = {
      {"nothing tracked", [](ScreenLive&) {}, empty_with()},
      {"maps in byte order of their keys",
       [](ScreenLive& s) {
         // The ids go in out of order. By bytes "Z" comes before the lower-case letters, and "a10"
         // before "a2" because '1' is below '2', which numeric order would turn round.
         for (const char* id : {"b", "a10", "a2", "Z"}) s.points[id] = live_point(id);
         s.units["u2"] = {"u2", "run", false, "", ""};
         s.units["U1"] = {"U1", "stop", false, "", ""};
         s.trends["p2"] = {};
         s.trends["p10"] = {};
       },
       empty_with(R"({"Z":)" + point_text("Z") + R"(,"a10":)" + point_text("a10") + R"(,"a2":)" +
                      point_text("a2") + R"(,"b":)" + point_text("b") + "}",
                  R"({"U1":{"id":"U1","status":"stop","has_alarm":false,"phase":"","verdict":""},)"
                  R"("u2":{"id":"u2","status":"run","has_alarm":false,"phase":"","verdict":""}})",
                  "[]", R"({"p10":[],"p2":[]})")},
      {"only the figures that are set",
       [](ScreenLive& s) {
         s.points["hi"] = live_point("hi");
         s.points["hi"].hi = 80;
         s.points["all"] = live_point("all");
         s.points["all"].sp = 50;
         s.points["all"].lo = -0.5;
         s.points["all"].hi = 1e16;
         s.points["all"].delta = 0.125;
       },
       empty_with(R"({"all":)" +
                  point_text("all", "null", R"(,"sp":50.0,"lo":-0.5,"hi":1e+16,"delta":0.125)") +
                  R"(,"hi":)" + point_text("hi", "null", R"(,"hi":80.0)") + "}")},
      {"value forms; no value and the null value alike",
       [](ScreenLive& s) {
         s.points["a"] = live_point("a");
         s.points["b"] = live_point("b");
         // "b" holds a PointValue that is null, whereas "a" above holds no PointValue at all; both
         // must read "value":null.
         s.points["b"].value = PointValue();
         s.points["c"] = live_point("c");
         s.points["c"].value = PointValue(false);
         s.points["d"] = live_point("d");
         s.points["d"].value = PointValue(12);
         s.points["e"] = live_point("e");
         s.points["e"].value = PointValue("运行");
       },
       empty_with(R"({"a":)" + point_text("a") + R"(,"b":)" + point_text("b") + R"(,"c":)" +
                  point_text("c", "false") + R"(,"d":)" + point_text("d", "12.0") + R"(,"e":)" +
                  point_text("e", R"("运行")") + "}")},
      {"floats that are not finite",
       [&](ScreenLive& s) {
         s.points["p"] = live_point("p");
         s.points["p"].value = PointValue(nan);
         // JSON has no literal for NaN or infinity, so these become null. A figure that is set but
         // not finite still keeps its member, unlike one that is unset: lo and delta appear as
         // null while sp and hi stay out.
         s.points["p"].lo = -inf;
         s.points["p"].delta = nan;
         s.alarms.push_back({"p", "u1", "泵", "压力", inf, "MPa", nan, "high", "泵压力偏高"});
         s.trends["p"] = {{"08:00:00", 1.5}, {"08:00:01", nan}, {"08:00:02", -inf}};
       },
       empty_with(R"({"p":)" + point_text("p", "null", R"(,"lo":null,"delta":null)") + "}", "{}",
                  R"([{"point_id":"p","owner_id":"u1","owner_name":"泵","label":"压力",)"
                  R"("value":null,"unit":"MPa","limit":null,"level":"high","text":"泵压力偏高"}])",
                  R"({"p":[{"t":"08:00:00","v":1.5},{"t":"08:00:01","v":null},)"
                  R"({"t":"08:00:02","v":null}]})")},
  };
  for (const auto& row : rows) {
    ScreenLive live;
    row.fill(live);
    EXPECT_EQ(text_of(live), row.text) << row.what;
  }
}

// One whole record: the header, a fully set point and a unit in alarm.
TEST(ScreenLiveText, WholeRecord) {
  ScreenLive live;
  live.timestamp = "2024-05-01 08:00:00";
  // The largest 64-bit count. Passed through a double it would round to 18446744073709551616, so
  // the match shows that the integer is written digit for digit.
  live.tick = 18446744073709551615u;
  live.comm = {"ulto", "网关在线", true, "已绑定 1 点，异常 0 点", 1, 0};
  LivePoint& p = live.points["PT101"];
  // The values are matched to the members by position, and several neighbours share a type:
  // swapping sp with lo in the struct would still compile and show up only as a wrong text below.
  p = {"PT101",
       "出口压力",
       PointValue(1.7),
       "MPa",
       1.2,
       0.2,
       1.6,
       0.5,
       "L1.PT101",
       "ulto",
       PointQuality::good,
       PointAccess::read_write,
       "08:00:00",
       "high"};
  live.units["pump1"] = {"pump1", "run", true, "升压", "偏高"};
  live.alarms.push_back(
      {"PT101", "pump1", "1号泵", "出口压力", 1.7, "MPa", 1.6, "high", "1号泵出口压力偏高"});
  live.trends["PT101"] = {{"08:00:00", 1.7}};
  EXPECT_EQ(text_of(live),
            R"({"timestamp":"2024-05-01 08:00:00","tick":18446744073709551615,)"
            R"("comm":{"mode":"ulto","label":"网关在线","online":true,)"
            R"("detail":"已绑定 1 点，异常 0 点","bound_count":1,"bad_count":0},)"
            R"("points":{"PT101":{"id":"PT101","label":"出口压力","value":1.7,"unit":"MPa",)"
            R"("sp":1.2,"lo":0.2,"hi":1.6,"delta":0.5,"tag":"L1.PT101","source":"ulto",)"
            R"("quality":"good","access":"read_write","updated_at":"08:00:00","alarm":"high"}},)"
            R"("units":{"pump1":{"id":"pump1","status":"run","has_alarm":true,"phase":"升压",)"
            R"("verdict":"偏高"}},)"
            R"("alarms":[{"point_id":"PT101","owner_id":"pump1","owner_name":"1号泵",)"
            R"("label":"出口压力","value":1.7,"unit":"MPa","limit":1.6,"level":"high",)"
            R"("text":"1号泵出口压力偏高"}],)"
            R"("trends":{"PT101":[{"t":"08:00:00","v":1.7}]}})");
}

// The socket text is the record writer's compact text: ids that need
// escapes, empty and non-finite trends, every member set.
TEST(ScreenLiveText, SameAsTheRecordWriter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ScreenLive live;
  live.timestamp = "2024-05-01 08:00:00";
  live.tick = 7;
  live.points["p\"1"] = live_point("p\"1");
  live.points["p\"1"].value = PointValue(-0.0);
  live.points["p\"1"].alarm = "lo\tw";
  live.points["t"] = {"t", "标\x01" "签", PointValue("a\"b"), "℃", 1.0, -2.5, 1e300, 0.0, "T\\1",
                      "calc", PointQuality::device_disconnect, PointAccess::read_write, "08:00:00",
                      std::nullopt};
  live.points["b"] = live_point("b");
  live.points["b"].value = PointValue(true);
  live.points["n"] = live_point("n");
  live.points["n"].value = PointValue();
  live.comm = {"m\"x", "标签", true, "d\\", 3, 18446744073709551615u};
  live.alarms.push_back({"q", "u\"2", "", "", nan, "", -0.0, "low", "\n"});
  live.units["u\\1"] = {"u\\1", "run", true, "", ""};
  live.alarms.push_back({"p", "u1", "泵", "压力", 1.5, "MPa", 1.2, "high", "偏高"});
  live.trends["a\n"] = {{"08:00:00", 1e-7}, {"08:00:01", nan}, {"0\"8", -0.0}};
  live.trends["b"] = {};
  live.trends["温度"] = {{"08:00:00", 1e21}};
  // A ring keeps the text of each value it holds, also across its moves to
  // fresh storage; the windows taken before a move keep theirs.
  TrendRing ring;
  // These need very different texts: 0.1 + 0.2 takes 17 significant digits, -0.0 has a sign to
  // keep and the e-308 value is below the smallest normal double.
  for (const double v : {2.5, 1e-7, -0.0, nan, 1e16, -1.2345678901234567e-308, 0.1 + 0.2})
    ring.push("08:00:03", v);
  live.trends["ring"] = ring.window();
  for (int i = 0; i < 50; ++i) {
    ring.push(i % 2 == 0 ? "08:00:04" : "0\"9", i * 0.5);
    // Taken after 28 pushes, with 29 more to follow; the text of this window must not change when
    // the ring moves on.
    if (i == 20) live.trends["ring_20"] = ring.window();
  }
  live.trends["ring_50"] = ring.window();
  // No literal text here: the two writers are held to each other, so a format change has to be
  // made in both.
  EXPECT_EQ(text_of(live), quarn_core::record::to_compact(live));
}

// The text goes after what the caller's buffer or reply already holds.
TEST(ScreenLiveText, IntoCallersBufferOrReply) {
  const std::string alone = text_of(ScreenLive{});
  std::string buffer = "prefix:";
  append_live(buffer, ScreenLive{});
  append_live(buffer, ScreenLive{});
  EXPECT_EQ(buffer, "prefix:" + alone + alone);

  json::Emitter reply;
  reply.begin_object();
  reply.member("id", "s1");
  reply.key("snapshot");
  // write_live writes one value, so a key must be open before it. It also has to leave the emitter
  // ready for the next member, or the comma before "read_only" would be lost.
  write_live(reply, ScreenLive{});
  reply.member("read_only", true);
  reply.end_object();
  EXPECT_EQ(reply.str(), R"({"id":"s1","snapshot":)" + alone + R"(,"read_only":true})");
}

}  // namespace
