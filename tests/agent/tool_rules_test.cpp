// The rules around each tool call: previews forced, the plan apply and the
// plugin switches refused, the model's tool list, the console's one-line
// summary and the character clip.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/harness/tool_rules.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "support/text_cases.hpp"

namespace {

namespace json = quarn_core::json;
namespace h = quarn_agent::harness;

using halvane_test::parsed;

// The flag is set whatever the model sent: "apply" becomes false for the auto bind, "dry_run"
// becomes true for saving and patching a screen, and a missing flag is added. This holds for exact
// tool names and object arguments. An array or null passes unchanged, and so do the same flags on
// another tool.
TEST(ToolRules, SafeArguments) {
  const struct Row {
    std::string name;
    std::string arguments;
    std::string expected;
  } rows[] = {
      {"quarn_auto_bind", "{}", R"({"apply":false})"},
      {"quarn_auto_bind", R"({"apply":true,"screen":"s1","min":0.5})",
       R"({"apply":false,"min":0.5,"screen":"s1"})"},
      {"quarn_save_screen", R"({"screen":{"id":"a"}})", R"({"dry_run":true,"screen":{"id":"a"}})"},
      {"quarn_patch_screen", R"({"dry_run":false})", R"({"dry_run":true})"},
      {"quarn_patch_screen", R"([{"dry_run":false}])", R"([{"dry_run":false}])"},
      {"quarn_auto_bind", "null", "null"},
      {"quarn_get_screen", R"({"apply":true,"dry_run":false})",
       R"({"apply":true,"dry_run":false})"},
      {"Quarn_auto_bind", R"({"apply":true})", R"({"apply":true})"},
  };
  // Expected texts list their keys in sorted order, because that is how the result comes out:
  // "screen" is sent before "min" in one row and follows it in the output.
  for (const Row& r : rows)
    EXPECT_EQ(json::to_compact(h::enforce_safe_tool_args(r.name, parsed(r.arguments))), r.expected)
        << r.name << " " << r.arguments;
}

// The plan apply and the plugin try are refused by name alone, even with null arguments. The
// toggle depends on "op", which must be a string member of an object and is trimmed, U+3000
// included, before an exact match with "enable" or "disable". So " disable " is refused, while
// "Enable" and "rollback" go on.
TEST(ToolRules, RefusedCalls) {
  const std::string apply(h::kApplyPlanRefusal);
  const std::string plugin(h::kPluginSwitchRefusal);
  const std::string trial(h::kPluginTryRefusal);
  const struct Row {
    std::string name;
    std::string arguments;
    std::string refusal;  // empty: the call goes on
  } rows[] = {
      {"quarn_plugin_toggle", R"({"id":"p","op":"enable"})", plugin},
      {"quarn_plugin_toggle", R"({"id":"p","op":" disable "})", plugin},
      {"quarn_plugin_toggle", "{\"op\":\"\\u3000enable\\n\"}", plugin},
      {"quarn_plugin_toggle", R"({"id":"p","op":"rollback"})", ""},
      {"quarn_plugin_toggle", R"({"id":"p","op":"Enable"})", ""},
      {"quarn_plugin_toggle", R"({"id":"p"})", ""},
      {"quarn_plugin_toggle", R"({"op":["enable"]})", ""},
      {"quarn_plugin_toggle", R"(["enable"])", ""},
      {"quarn_plugin_toggle", R"("enable")", ""},
      {"quarn_apply_plan", R"({"plan_id":"p1"})", apply},
      {"quarn_apply_plan", "null", apply},
      {"Quarn_apply_plan", R"({"plan_id":"p1"})", ""},
      {"quarn_plugin_install", R"({"op":"enable"})", ""},
      {"quarn_plugin_try", R"({"path":"/home/u/dev/p"})", trial},
      {"quarn_plugin_try", "null", trial},
      {"Quarn_plugin_try", R"({"path":"/home/u/dev/p"})", ""},
      {"quarn_plugin_validate", R"({"path":"/home/u/dev/p"})", ""},
  };
  for (const Row& r : rows) {
    const auto got = h::refused_tool_call(r.name, parsed(r.arguments));
    EXPECT_EQ(got.value_or(""), r.refusal) << r.name << " " << r.arguments;
  }
}

// The second field, the title, is not sent to the model. Order is kept, an empty description stays
// as an empty string, and the parameters are passed on as they are, even when they are not an
// object.
TEST(ToolRules, WireToolsLeaveOutThePlanApply) {
  const std::vector<h::ToolSpec> specs = {
      {"quarn_tags_list", "变量", "列出变量", parsed(R"({"type":"object"})")},
      {"quarn_apply_plan", "执行", "执行计划", parsed(R"({"type":"object"})")},
      {"show_widget", "画图", "", parsed("[1]")},
  };
  EXPECT_EQ(
      json::to_compact(h::to_wire_tools(specs)),
      R"([{"function":{"description":"列出变量","name":"quarn_tags_list","parameters":{"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"","name":"show_widget","parameters":[1]},"type":"function"}])");
  EXPECT_EQ(json::to_compact(h::to_wire_tools({})), "[]");
}

// {"tags":[1],"x":[[…]]} with `levels` lists under "x".
std::string nested_member(std::size_t levels) {
  // The outer object is a nesting level too: 126 lists make 127 levels, which are still read, and
  // 127 lists make 128, which are not.
  return R"({"tags":[1],"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}
// {"tags":[[[…]]]} with `levels` lists as the one element of "tags".
std::string nested_element(std::size_t levels) {
  // The object and the "tags" array already take two levels, so the same limit is met one list
  // earlier than above: 125 are read and 126 are not.
  return R"({"tags":[)" + std::string(levels, '[') + std::string(levels, ']') + "]}";
}
// Counts bytes, which equals characters here because the nested texts are plain ASCII.
std::string clip_of(const std::string& text, std::size_t n) {
  return text.substr(0, n) + (text.size() > n ? "…" : "");
}

// A "summary" string comes first, then the counted lists and the plan id; a member of the wrong
// type is passed over, so a numeric summary lets "tags" speak. When nothing fits, the text itself
// is shown with white space runs joined and the ends trimmed. A failed result is shown as text
// even if it holds a summary.
TEST(ToolRules, Summaries) {
  const std::string long_text(200, 'x');
  // The cut is at 100 characters for a summary, 80 for other successful text and 120 for a
  // failure. It works on the joined text: 79 letters and one space from a run of 5000 fill the 80,
  // and the "b" after them brings the ellipsis. Trailing newlines after 80 letters are dropped, so
  // that row has none. Of repeated keys the last one counts, even if its type is wrong.
  const struct Row {
    std::string text;
    bool ok;
    std::string expected;
  } rows[] = {
      {R"({"summary":"已保存","screens":[1,2]})", true, "已保存"},
      {R"({"summary":7,"screens":"a","tags":[1,2,3]})", true, "读取到 3 个变量"},
      {R"({"screens":[{}],"tags":[]})", true, "读取到 1 张画面"},
      {R"({"channels":[1,2]})", true, "读取到 2 条通道状态"},
      {R"({"active":[]})", true, "当前活动报警 0 条"},
      {R"({"active_alarms":[1]})", true, R"({"active_alarms":[1]})"},
      {R"({"plan_id":"p-9"})", true, "已生成待确认计划（p-9）"},
      {R"({"plan_id":5})", true, R"({"plan_id":5})"},
      {"{}", true, "{}"},
      {"[1, 2]", true, "[1, 2]"},
      {" \n \t\n", true, "已完成"},
      {"", true, "已完成"},
      {"no  json\nhere ", true, "no json here"},
      {"甲\u3000乙", true, "甲 乙"},
      {long_text, false, std::string(120, 'x') + "…"},
      {R"({"summary":"x"})", false, R"({"summary":"x"})"},
      {std::string(90, 'y'), true, std::string(80, 'y') + "…"},
      {R"({"summary":")" + std::string(101, 's') + "\"}", true, std::string(100, 's') + "…"},
      // Long white space runs still count once, wherever the cut falls.
      {std::string(79, 'a') + std::string(5000, ' ') + "b" + std::string(5000, '\n') + "c", true,
       std::string(79, 'a') + " …"},
      {std::string(80, 'a') + std::string(3000, '\n'), true, std::string(80, 'a')},
      {std::string(3000, '\t') + std::string(80, 'a') + " z", true, std::string(80, 'a') + "…"},
      // Only a whole, well-formed object is read by its members.
      {R"({"summary":"x")", true, R"({"summary":"x")"},
      {R"({"summary":"x"} y)", true, R"({"summary":"x"} y)"},
      {R"({"tags":[1],"x":[1,]})", true, R"({"tags":[1],"x":[1,]})"},
      {R"({"summary":"a","summary":"b"})", true, "b"},
      {R"({"summary":"a","summary":1,"tags":[1]})", true, "读取到 1 个变量"},
      {R"({"tags":[1],"tags":"x"})", true, R"({"tags":[1],"tags":"x"})"},
      {R"({"t\u0061gs":[1,[2]]})", true, "读取到 2 个变量"},
      // Nesting past the reader's limit makes the text no JSON at all.
      {nested_member(126), true, "读取到 1 个变量"},
      {nested_member(127), true, clip_of(nested_member(127), 80)},
      {nested_element(125), true, "读取到 1 个变量"},
      {nested_element(126), true, clip_of(nested_element(126), 80)},
  };
  for (const Row& r : rows) EXPECT_EQ(h::summarize_tool_result(r.text, r.ok), r.expected) << r.text;
}

// The ellipsis comes on top of the n characters and appears when something was cut, so "a" with 0
// becomes the ellipsis alone. A byte that is not valid UTF-8 counts as one character: "ab\xff\xfe"
// cut at 3 keeps \xff and drops \xfe.
TEST(ToolRules, ClipCountsCharacters) {
  const struct Row {
    std::string text;
    std::size_t n;
    std::string expected;
  } rows[] = {
      {"甲乙丙丁戊", 5, "甲乙丙丁戊"},
      {"甲乙丙丁戊", 4, "甲乙丙丁…"},
      {"", 0, ""},
      {"a", 0, "…"},
      {"甲乙", 3, "甲乙"},  // more bytes than n, fewer characters
      {"ab\xff\xfe", 3, "ab\xff…"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(h::clip_chars(r.text, r.n), r.expected) << r.text;
    // Passes a temporary this time, so that clipping a named string and an expiring one must
    // agree.
    EXPECT_EQ(h::clip_chars(std::string(r.text), r.n), r.expected) << r.text;
  }
}

}  // namespace
