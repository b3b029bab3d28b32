// The structural check of a screen: each fault's exact message and the order
// of messages, over a small valid screen changed one way per row.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/screen/screen_json.hpp"
#include "design/validate/validate_screen.hpp"
#include "support/project_dir.hpp"
#include "support/text_cases.hpp"

namespace {

namespace fs = std::filesystem;
namespace qs = quarn_core::screen;
using quarn_design::validate::validate_screen;
using halvane_test::ScreenBuilder;
using Messages = std::vector<std::string>;

// Two units with one point each and a link between them: valid as built.
qs::Screen base_screen() {
  // Rows count on this layout. The units sit at indexes 0 and 1 and the link at 0, so a row that
  // appends one of each gets units[2] and links[1] in its messages. The tag FT1 on p1 becomes the
  // point id "p1-FT1", which later rows repeat on purpose.
  qs::Screen s = ScreenBuilder("line-01", "一号线").unit("p1", "泵", {"FT1"}).unit("p2", "罐");
  qs::Link& l = s.links.emplace_back();
  l.from = "p1";
  l.to = "p2";
  return s;
}

// The default name is not blank, so a row about the id gets no extra message about a missing name.
qs::Unit unit(std::string id, std::string name = "设备") {
  qs::Unit u;
  u.id = std::move(id);
  u.name = std::move(name);
  return u;
}

// The default kind is an accepted one, so a row only sees a kind message when it passes a bad kind
// itself.
qs::Group group(std::string id, std::vector<std::string> members, std::string kind = "parallel") {
  qs::Group g;
  g.id = std::move(id);
  g.kind = std::move(kind);
  g.members = std::move(members);
  return g;
}

// Medium and kind keep the defaults of Link, which the check accepts: the rows that add plain
// links with good ends expect no message.
qs::Link link(std::string from, std::string to) {
  qs::Link l;
  l.from = std::move(from);
  l.to = std::move(to);
  return l;
}

qs::PointDef point(std::string id, std::string label) {
  qs::PointDef p;
  p.id = std::move(id);
  p.label = std::move(label);
  return p;
}

using halvane_test::repeat;

// Quotes the id exactly as passed. Callers hand in the raw field, so two blanks appear as two
// blanks in the expected text, although the check itself ignores padding.
std::string id_message(std::string_view id) {
  return "id 必须是小写字母/数字/短横线（1-64字符），当前是 '" + std::string(id) + "'";
}

// One case: change edits a fresh base screen in place, and messages lists the complete expected
// output in order. An empty list means the changed screen must still be valid.
struct ValidateRow {
  std::string name;
  std::function<void(qs::Screen&)> change;
  Messages messages;
};

void run_rows(const std::vector<ValidateRow>& rows) {
  for (const ValidateRow& r : rows) {
    SCOPED_TRACE(r.name);
    // A new base per row keeps changes from adding up, so the order of rows does not matter. A
    // mismatch is non-fatal and the remaining rows still run, with the trace naming the one that
    // failed.
    qs::Screen s = base_screen();
    r.change(s);
    EXPECT_EQ(validate_screen(s), r.messages);
  }
}

// Every table row relies on this: a fault in the base would show up as an extra message in nearly
// all of them.
TEST(ValidateScreen, TheBaseScreenIsValid) { EXPECT_EQ(validate_screen(base_screen()), Messages{}); }

// Screen id, title, archetype, theme and size: each tested on its own.
TEST(ValidateScreen, ScreenFields) {
  // Captured by reference below, which works because run_rows calls each change before it returns.
  // A title holding only this character must count as missing, so blank here covers more than
  // ASCII spaces.
  const std::string ideographic_space = "\u3000";
  // Limits are probed on both sides: 64 bytes pass and 65 fail for the id, and widths 1200 to 3840
  // and heights 700 to 2160 are inclusive. The title limit counts characters, not bytes: 60 times
  // "汉" is 180 bytes in UTF-8 and passes. Padding is ignored for id, title and archetype, but
  // schema is compared as written.
  run_rows({
      {"padded id", [](qs::Screen& s) { s.id = " line01 "; }, {}},
      {"64 bytes", [](qs::Screen& s) { s.id = repeat("a", 64); }, {}},
      {"digit first", [](qs::Screen& s) { s.id = "01-line"; }, {}},
      {"underscore", [](qs::Screen& s) { s.id = "line_01"; }, {id_message("line_01")}},
      {"upper case", [](qs::Screen& s) { s.id = "Line01"; }, {id_message("Line01")}},
      {"dash first", [](qs::Screen& s) { s.id = "-line"; }, {id_message("-line")}},
      {"65 bytes", [](qs::Screen& s) { s.id = repeat("a", 65); }, {id_message(repeat("a", 65))}},
      {"empty id", [](qs::Screen& s) { s.id = ""; }, {id_message("")}},
      {"blank id shown untrimmed", [](qs::Screen& s) { s.id = "  "; }, {id_message("  ")}},
      {"schema untrimmed", [](qs::Screen& s) { s.schema = " halvane/screen-v1"; },
       {"schema 必须为 'halvane/screen-v1'，当前是 ' halvane/screen-v1'"}},
      {"title of 60 chars", [](qs::Screen& s) { s.title = repeat("汉", 60); }, {}},
      {"title of 60 chars padded", [](qs::Screen& s) { s.title = " " + repeat("汉", 60) + " "; },
       {}},
      {"title of 61 chars", [](qs::Screen& s) { s.title = repeat("汉", 61); },
       {"title 必填且不超过 60 字"}},
      {"title of an ideographic space", [&](qs::Screen& s) { s.title = ideographic_space; },
       {"title 必填且不超过 60 字"}},
      {"archetype trimmed", [](qs::Screen& s) { s.archetype = " process "; }, {}},
      {"archetype shown untrimmed", [](qs::Screen& s) { s.archetype = " Process "; },
       {"archetype 无效：' Process '"}},
      {"light theme", [](qs::Screen& s) { s.canvas.theme = "light"; }, {}},
      {"width 1200, height 700", [](qs::Screen& s) { s.canvas = {1200, 700, "dark"}; }, {}},
      {"width 3840, height 2160", [](qs::Screen& s) { s.canvas = {3840, 2160, "dark"}; }, {}},
      {"width 1199", [](qs::Screen& s) { s.canvas.width = 1199; },
       {"canvas.width/height 超出支持范围（推荐 1920x1080）"}},
      {"width 3841", [](qs::Screen& s) { s.canvas.width = 3841; },
       {"canvas.width/height 超出支持范围（推荐 1920x1080）"}},
      {"height 699", [](qs::Screen& s) { s.canvas.height = 699; },
       {"canvas.width/height 超出支持范围（推荐 1920x1080）"}},
      {"height 2161", [](qs::Screen& s) { s.canvas.height = 2161; },
       {"canvas.width/height 超出支持范围（推荐 1920x1080）"}},
      {"theme Dark and both sizes: theme first, size once",
       [](qs::Screen& s) { s.canvas = {1199, 699, "Dark"}; },
       {"canvas.theme 只支持 'dark' 或 'light'", "canvas.width/height 超出支持范围（推荐 1920x1080）"}},
  });
}

// Without units the check stops: faulty groups and links are not looked at.
TEST(ValidateScreen, NoUnitsEndsTheCheck) {
  run_rows({{"bad schema, no units, faulty groups and links",
             [](qs::Screen& s) {
               s.schema = "screen-v0";
               // This also strands the base link from p1 to p2, so going on would report links[0]
               // as well as the faults added below.
               s.units.clear();
               // Breaks three rules at once: an upper-case id, an unknown kind and no members.
               // None of them may appear in the result.
               s.groups.push_back(group("G", {}, "x"));
               s.links.push_back(link("", "nowhere"));
             },
             {"schema 必须为 'halvane/screen-v1'，当前是 'screen-v0'", "units 必须是非空数组"}}});
}

TEST(ValidateScreen, Units) {
  // Unlike a screen id, a unit id may contain an underscore, though not in first place. Id
  // messages quote the trimmed id, while the kind message quotes the raw text. Point ids are
  // unique across units: p2 may not reuse a point id of p1. With a blank point id, the label
  // message has nothing between its two spaces.
  run_rows({
      {"underscore inside", [](qs::Screen& s) { s.units.push_back(unit("pump_01")); }, {}},
      {"underscore first", [](qs::Screen& s) { s.units.push_back(unit("_pump")); },
       {"units[2].id 无效：'_pump'"}},
      {"repeat reported for the second only",
       [](qs::Screen& s) {
         s.units.push_back(unit("pump01"));
         s.units.push_back(unit("pump01"));
       },
       {"设备 id 重复：pump01"}},
      {"padded repeat is a repeat", [](qs::Screen& s) { s.units.push_back(unit(" p2 ")); },
       {"设备 id 重复：p2"}},
      {"invalid id, then the missing name with the trimmed id",
       [](qs::Screen& s) { s.units.push_back(unit(" _x ", " ")); },
       {"units[2].id 无效：'_x'", "设备 _x 缺少 name"}},
      {"kind trimmed", [](qs::Screen& s) { s.units[1].kind = " pump "; }, {}},
      {"kind shown untrimmed", [](qs::Screen& s) { s.units[1].kind = " Pump"; },
       {"设备 p2 的 kind=' Pump' 不在支持列表内"}},
      {"point without id and label",
       [](qs::Screen& s) { s.units[0].points.push_back(point(" ", "")); },
       {"设备 p1 的 points[1] 缺少 id", "测点  缺少 label"}},
      {"repeated point id, trimmed",
       [](qs::Screen& s) { s.units[1].points.push_back(point(" p1-FT1", "流量")); },
       {"测点 id 重复：p1-FT1"}},
  });
}

TEST(ValidateScreen, Groups) {
  // Groups and units share one set of ids, so a group may not take the id of a unit. Ids are
  // trimmed before comparing, but kind and members are not: " p1" does not name the unit p1.
  run_rows({
      {"valid group", [](qs::Screen& s) { s.groups.push_back(group("g1", {"p1", "p2"})); }, {}},
      {"group id taken by a unit",
       [](qs::Screen& s) { s.groups.push_back(group("p1", {"p2"})); },
       {"组 id 重复或与设备冲突：p1"}},
      {"repeated group id, and an invalid one",
       [](qs::Screen& s) {
         s.groups.push_back(group("g1", {"p1"}));
         s.groups.push_back(group(" g1 ", {"p1"}));
         // The index in the message is the position in s.groups, so the rejected repeat before it
         // still counts and this one is groups[2].
         s.groups.push_back(group("G2", {"p1"}));
       },
       {"组 id 重复或与设备冲突：g1", "groups[2].id 无效：'G2'"}},
      {"kind compared as written",
       [](qs::Screen& s) { s.groups.push_back(group("g1", {"p1"}, "Parallel")); },
       {"组 g1 的 kind 必须为 parallel/train/cell"}},
      {"members untrimmed, each reported",
       [](qs::Screen& s) { s.groups.push_back(group("g1", {" p1", "p2", "p9"}, "train")); },
       {"组 g1 引用了不存在的设备： p1", "组 g1 引用了不存在的设备：p9"}},
      // Kind and members are checked under an invalid id too.
      {"invalid id, bad kind, no members",
       [](qs::Screen& s) { s.groups.push_back(group(" _g ", {}, "cell ")); },
       {"groups[0].id 无效：'_g'", "组 _g 的 kind 必须为 parallel/train/cell",
        "组 _g 的 members 必须是非空数组"}},
      {"a member naming an invalid unit id",
       [](qs::Screen& s) {
         // An invalid id is not recorded as a known unit, so this single mistake gives two
         // messages: one for the unit and one for the group that names it.
         s.units.push_back(unit("P3"));
         s.groups.push_back(group("g1", {"P3"}, "cell"));
       },
       {"units[2].id 无效：'P3'", "组 g1 引用了不存在的设备：P3"}},
  });
}

TEST(ValidateScreen, Links) {
  // An end may name a unit, a group or, with a leading "@", something outside the screen. Ends are
  // trimmed both for the lookup and in the messages. The loop test is separate from the lookup, so
  // "x" to " x" gives three messages, but it is skipped when both ends are empty.
  run_rows({
      {"outside end and group end",
       [](qs::Screen& s) {
         s.groups.push_back(group("g1", {"p1"}));
         s.links.push_back(link(" @feed ", "p1"));
         s.links.push_back(link("g1", "p2"));
         // A bare "@" is enough for an outside end; no name has to follow it.
         s.links.push_back(link("p2", "@"));
       },
       {}},
      // The conflicting group is not a group id, but the id still names the unit.
      {"end naming a unit whose id a group repeats",
       [](qs::Screen& s) {
         s.groups.push_back(group("p2", {"p1"}));
         s.links.push_back(link("p1", "p2"));
       },
       {"组 id 重复或与设备冲突：p2"}},
      {"end naming an invalid group",
       [](qs::Screen& s) {
         // A group with an invalid id is not recorded either, so the link below fails to resolve
         // even though the group is in the list.
         s.groups.push_back(group("G1", {"p1"}));
         s.links.push_back(link("p1", "G1"));
       },
       {"groups[0].id 无效：'G1'", "links[1].to 引用无效：'G1'"}},
      {"self loop on nothing: from, to, then the loop",
       [](qs::Screen& s) { s.links.push_back(link("x", " x")); },
       {"links[1].from 引用无效：'x'", "links[1].to 引用无效：'x'", "links[1] 禁止自环连接：x"}},
      {"self loop on a unit", [](qs::Screen& s) { s.links.push_back(link("p1", "p1")); },
       {"links[1] 禁止自环连接：p1"}},
      {"empty ends: no loop message", [](qs::Screen& s) { s.links.push_back(link(" ", "")); },
       {"links[1].from 引用无效：''", "links[1].to 引用无效：''"}},
      {"medium and kind trimmed",
       [](qs::Screen& s) {
         s.links[0].medium = " water ";
         s.links[0].kind = " return ";
       },
       {}},
      {"medium and kind shown untrimmed",
       [](qs::Screen& s) {
         s.links[0].medium = "Water ";
         s.links[0].kind = "back";
       },
       {"links[0].medium 无效：'Water '", "links[0].kind 无效：'back'"}},
      {"link points: repeat of a unit point, no id, no label check",
       [](qs::Screen& s) {
         // The first id is already held by unit p1, as link points and unit points share one set.
         // The second gives only the missing id message, and the third passes with an empty label,
         // because labels are required for unit points only.
         s.links[0].points = {point("p1-FT1", "x"), point("", ""), point("l-1", "")};
       },
       {"连线测点 id 重复：p1-FT1", "links[0].points[1] 缺少 id"}},
      {"repeat of an earlier link point",
       [](qs::Screen& s) {
         s.links[0].points = {point("l-1", "a")};
         // Runs opposite to the base link, which is allowed, so the repeated point is the only
         // fault.
         s.links.push_back(link("p2", "p1"));
         s.links[1].points = {point("l-1 ", "b")};
       },
       {"连线测点 id 重复：l-1"}},
  });
}

// One message per repeat, each in constant time.
TEST(ValidateScreen, ManyRepeatsGiveOneMessageEach) {
  qs::Screen s = base_screen();
  s.units.assign(5'000, unit("dup"));
  // The units p1 and p2 are gone, so the base link would add two messages about its ends and spoil
  // the count.
  s.links.clear();
  const Messages messages = validate_screen(s);
  // The first "dup" is accepted and the other 4,999 are reported. The assertion is fatal because
  // front and back need a non-empty list.
  ASSERT_EQ(messages.size(), 4'999u);
  EXPECT_EQ(messages.front(), "设备 id 重复：dup");
  EXPECT_EQ(messages.back(), "设备 id 重复：dup");
}

// The screens a first run seeds must be saveable as they are.
TEST(ValidateScreen, TheExampleScreensAreValid) {
  const fs::path dir = fs::path(HALVANE_TESTS_DIR).parent_path() / "examples" / "screens";
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path() / "screen.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto screen = qs::read_screen_text(text.str());
    // Stops the whole test at the first unreadable screen, since the next line dereferences the
    // result. A readable screen with faults only fails its own expectation, and the loop goes on.
    ASSERT_TRUE(screen) << screen.error().text();
    EXPECT_EQ(validate_screen(*screen), Messages{});
    ++seen;
  }
  // An empty folder would otherwise pass without a single screen having been checked.
  EXPECT_GT(seen, 0u);
}

}  // namespace
