// The system message of a turn: the standing rules against a checked-in
// copy, the context lines with their conditions and order, and the page
// context as the chat body carries it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/harness/page_context.hpp"
#include "agent/harness/system_prompt.hpp"
#include "core/record/record.hpp"

namespace {

namespace h = quarn_agent::harness;
using h::PageContext;

// Binary mode keeps line endings as they are in the file, so the comparison is exact. A file that
// cannot be opened gives an empty string, not an error.
std::string rules_file() {
  std::ifstream in(
      std::filesystem::path(HALVANE_TESTS_DIR) / "agent" / "fixtures" / "system_prompt_rules.txt",
      std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SystemPrompt, RulesMatchTheCheckedInText) {
  const std::string rules = rules_file();
  // Stops here when the file was not found or is empty, since the comparisons below mean nothing
  // without it.
  ASSERT_FALSE(rules.empty());
  EXPECT_EQ(h::system_prompt_rules(), rules);
  // Fixes the number of line breaks on its own, so a line added to or dropped from both the rules
  // and the copy still shows up.
  EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 21);
  // The context block follows the rules with nothing put in between, so any break before it
  // belongs to the rules text.
  EXPECT_EQ(h::build_system_prompt(PageContext{}), rules + std::string(h::kNoPageContext));
}

TEST(SystemPrompt, ContextLines) {
  PageContext all;
  all.route = " /screens/s1 ";
  all.screen_id = "s1";
  all.screen_title = "一号线";
  all.selected_unit = "泵 1";
  all.active_alarm_count = 3;
  all.extra_note = "夜班";
  // Six fields give five lines, because the screen's title and id share one. Lines are joined by a
  // break with none after the last, and when no field yields a line the block is kNoPageContext.
  const struct Row {
    std::string what;
    PageContext context;
    std::string block;
  } rows[] = {
      {"alarm count 0 alone",
       [] {
         PageContext c;
         // Zero is a real count and gets its line; only an unset count is left out.
         c.active_alarm_count = 0;
         return c;
       }(),
       "- 当前活动报警数：0 条"},
      {"id without title",
       [] {
         PageContext c;
         // The id stands in for the missing title, and its leading blank is kept in both places.
         c.screen_id = " s1";
         return c;
       }(),
       "- 当前监控画面： s1（ID:  s1）"},
      {"blank title kept",
       [] {
         PageContext c;
         c.screen_id = "s1";
         c.screen_title = " ";
         return c;
       }(),
       "- 当前监控画面： （ID: s1）"},
      {"title without id",
       [] {
         PageContext c;
         // The screen line depends on the id, so a title alone yields nothing.
         c.screen_title = "一号线";
         return c;
       }(),
       std::string(h::kNoPageContext)},
      {"blank id",
       [] {
         PageContext c;
         // An ideographic space counts as blank too, and a blank id drops the title with it.
         c.screen_id = "\u3000";
         c.screen_title = "t";
         return c;
       }(),
       std::string(h::kNoPageContext)},
      {"blank route",
       [] {
         PageContext c;
         c.route = " \t";
         return c;
       }(),
       std::string(h::kNoPageContext)},
      {"padded route",
       [] {
         PageContext c;
         // The route is the one text that is trimmed when shown; the unit and the screen id keep
         // their blanks.
         c.route = "  /alarms \n";
         return c;
       }(),
       "- 当前所在页面：/alarms"},
      {"blank unit",
       [] {
         PageContext c;
         c.selected_unit = "  ";
         return c;
       }(),
       std::string(h::kNoPageContext)},
      {"unit keeps its blank",
       [] {
         PageContext c;
         c.selected_unit = " 泵 1";
         return c;
       }(),
       "- 当前选中设备： 泵 1"},
      {"blank note",
       [] {
         PageContext c;
         c.extra_note = "\n";
         return c;
       }(),
       std::string(h::kNoPageContext)},
      {"all six", all,
       "- 当前所在页面：/screens/s1\n- 当前监控画面：一号线（ID: s1）\n- 当前选中设备：泵 1\n"
       "- 当前活动报警数：3 条\n- 现场补充上下文：夜班"},
  };
  const std::string rules = rules_file();
  for (const Row& r : rows) EXPECT_EQ(h::build_system_prompt(r.context), rules + r.block) << r.what;
}

TEST(PageContext, DecodesBodies) {
  // A null is accepted for the screen id, the screen title and the alarm count, but refused for
  // the route. An array fills the fields in order, route first and screen_id second.
  const struct Row {
    std::string body;
    PageContext expected;
    std::string error;  // a part of the refusal; empty: decodes
  } rows[] = {
      {"{}", {}, ""},
      {"[]", {}, ""},
      {R"({"screen_id":null,"screen_title":null,"active_alarm_count":null,"other":[1]})", {}, ""},
      {R"({"route":"/a","active_alarm_count":0,"extra_note":""})",
       [] {
         PageContext c;
         c.route = "/a";
         c.active_alarm_count = 0;
         c.extra_note = "";
         return c;
       }(),
       ""},
      {R"(["/a","s1"])",
       [] {
         PageContext c;
         c.route = "/a";
         c.screen_id = "s1";
         return c;
       }(),
       ""},
      {R"({"active_alarm_count":-1})", {}, "expected u64"},
      {R"({"active_alarm_count":1.5})", {}, "expected u64"},
      {R"({"route":null})", {}, "invalid type: null, expected a string"},
      {R"({"screen_id":5})", {}, "expected a string"},
      {R"({"route":"a","route":"b"})", {}, "duplicate field `route`"},
  };
  for (const Row& r : rows) {
    auto got = quarn_core::record::from_text<PageContext>(r.body);
    if (r.error.empty()) {
      ASSERT_TRUE(got.has_value()) << r.body << ": " << got.error().text();
      EXPECT_EQ(*got, r.expected) << r.body;
    } else {
      ASSERT_FALSE(got.has_value()) << r.body;
      // Only a part of the message is compared, so the position at its end is not checked here.
      EXPECT_NE(got.error().text().find(r.error), std::string::npos)
          << r.body << ": " << got.error().text();
    }
  }
}

}  // namespace
