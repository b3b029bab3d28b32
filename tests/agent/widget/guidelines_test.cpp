// Which guideline sections a "modules" argument gives, in which order, the
// refusals, and the fixed items each section must carry whatever its wording.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/widget/guidelines.hpp"
#include "agent/widget/widget_tools.hpp"
#include "core/json/reader.hpp"
#include "support/text_cases.hpp"

namespace {

namespace json = quarn_core::json;
namespace w = quarn_agent::widget;

// The refusal when no module name is left to look up: a missing key, a bare number, an empty
// array, nothing but separators, or arguments that are no object. It is compared character for
// character.
constexpr const char* kEmpty = "modules 至少写一个，可选：diagram、art、mockup、chart、interactive";

using halvane_test::parsed;

// The level-one headings of a guideline text, in order.
std::vector<std::string> headings(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // A last line without a newline has no end, so the count becomes npos and substr takes the
    // rest of the text.
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The space is part of the marker: "## x" has a second # in that place and is passed over.
    // Dropping two characters leaves the bare heading.
    if (line.starts_with("# ")) out.push_back(line.substr(2));
    // Leaving here matters: npos + 1 wraps to 0, and the loop would start over at the top of the
    // text.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The text of the section under `heading`, up to the next heading.
std::string section(const std::string& text, const std::string& heading) {
  // The newline after the heading rules out a match on a mere beginning: asking for "图表" does not
  // find "# 图表（Chart.js 4）". An unknown heading gives an empty string, which the caller takes as a
  // missing section.
  const std::size_t at = text.find("# " + heading + "\n");
  if (at == std::string::npos) return {};
  // Cutting at next + 1 keeps the newline before the following heading, which the blank-line check
  // below depends on. In "# A\nx\n\n# B\n" the next heading is found at 6, so 7 characters stay:
  // "# A\nx\n\n".
  const std::size_t next = text.find("\n# ", at + 1);
  return text.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
}

// Runs the tool as a caller would, from JSON text to result. The folder does not exist, so an
// answer cannot depend on it. A refusal is still a value, with ok false; an absent value fails the
// test here and yields a default result so the remaining rows still run.
quarn_agent::harness::ToolCallResult guidelines_call(std::string_view arguments) {
  auto r = w::execute_tool("/nonexistent", w::kGuidelinesTool, parsed(arguments));
  EXPECT_TRUE(r.has_value());
  return r.value_or(quarn_agent::harness::ToolCallResult{});
}

// Shared sections come first, then the modules' own in the order asked for, here chart before
// diagram. Three spellings of the same request must give this list.
const std::vector<std::string> kChartThenDiagram = {"画图通则", "色系",    "SVG 规矩",
                                                    "网页部件", "图表（Chart.js 4）", "示意图"};

// The rows vary how the names are written: a plain list, a JSON array inside a string, a real
// array, a full-width comma, a tab. Case and outer spaces do not count, a repeated name gives its
// section once, and the number 7 is skipped. Shared sections follow from the modules: art alone
// brings the SVG rules but not the web part rules, while interactive with mockup does the reverse.
TEST(WidgetGuidelines, ModulesGiveTheirSectionsInOrder) {
  const struct Row {
    std::string arguments;
    std::vector<std::string> sections;
  } rows[] = {
      {R"({"modules":"chart, diagram"})", kChartThenDiagram},
      {R"({"modules":" [\"chart\",\"diagram\"] \n"})", kChartThenDiagram},
      {R"({"modules":[" Chart ","diagram","chart",7]})", kChartThenDiagram},
      {R"({"modules":"chart，art"})", {"画图通则", "色系", "SVG 规矩", "网页部件", "图表（Chart.js 4）", "插画"}},
      {R"({"modules":["art"]})", {"画图通则", "色系", "SVG 规矩", "插画"}},
      {R"({"modules":"interactive\tmockup"})", {"画图通则", "色系", "网页部件", "交互部件", "界面原型"}},
  };
  for (const Row& row : rows) {
    const auto got = guidelines_call(row.arguments);
    EXPECT_TRUE(got.ok) << row.arguments << ": " << got.text;
    EXPECT_EQ(headings(got.text), row.sections) << row.arguments;
  }
}

// An unknown name is repeated in lower case, so "Map" is reported as 「map」. The last two rows hold
// a valid name, but outside an object, and count as naming nothing.
TEST(WidgetGuidelines, RefusalsNameTheChoices) {
  const struct Row {
    std::string arguments;
    std::string message;
  } rows[] = {
      {R"({"modules":"map"})", "没有「map」这个模块，可选：diagram、art、mockup、chart、interactive"},
      // One unknown name fails the whole request; the first is named.
      {R"({"modules":["chart","Map","pie"]})", "没有「map」这个模块，可选：diagram、art、mockup、chart、interactive"},
      {R"({"modules":[]})", kEmpty},
      {R"({"modules":" , ，"})", kEmpty},
      {R"({"modules":7})", kEmpty},
      {R"({})", kEmpty},
      {R"(["chart"])", kEmpty},
      {R"("chart")", kEmpty},
  };
  for (const Row& row : rows) {
    const auto got = guidelines_call(row.arguments);
    EXPECT_FALSE(got.ok) << row.arguments;
    EXPECT_EQ(got.text, row.message) << row.arguments;
  }
}

// Calls guidelines() directly with the five names, so argument parsing plays no part. Items are
// matched as exact text, which lets the prose around them be reworded freely while sizes, class
// names and variables stay put.
TEST(WidgetGuidelines, SectionsCarryTheirFixedItems) {
  auto all = w::guidelines({"diagram", "art", "mockup", "chart", "interactive"});
  ASSERT_TRUE(all) << all.error().message();
  const struct Row {
    std::string heading;
    std::vector<std::string> items;
  } rows[] = {
      {"画图通则",
       {"680", "11px", "400", "500", "15 行", "4 个框", "8 个字", "<!DOCTYPE>", "<form>",
        "position: fixed", "localStorage", "sessionStorage", "data:", "role=\"img\"", "sr-only",
        "--color-background-primary", "--color-background-secondary", "--color-background-tertiary",
        "--color-background-info", "--color-background-success", "--color-background-warning",
        "--color-background-danger", "--color-text-primary", "--color-text-secondary",
        "--color-text-tertiary", "--color-text-info", "--color-text-success", "--color-text-warning",
        "--color-text-danger", "--color-border-tertiary", "--color-border-secondary",
        "--color-border-primary", "--color-border-info", "--color-border-success",
        "--color-border-warning", "--color-border-danger", "--color-accent", "--font-sans",
        "--font-mono", "--border-radius-md", "--border-radius-lg", "8px", "12px"}},
      {"色系",
       {"c-purple", "c-teal", "c-coral", "c-pink", "c-gray", "c-blue", "c-green", "c-amber", "c-red",
        "`th`", "`t`", "`ts`", "`box`", "#378ADD", "#1D9E75", "#D85A30", "#BA7517", "#7F77DD",
        "#639922", "#D4537E", "#888780", "#E24B4A"}},
      {"SVG 规矩",
       {"viewBox=\"0 0 680 H\"", "40", "H-40", "`t`", "`ts`", "`th`", "`box`", "`node`", "`arr`",
        "`leader`", "id=\"arrow\"", "viewBox=\"0 0 10 10\"", "refX=\"8\"", "refY=\"5\"",
        "markerWidth=\"6\"", "markerHeight=\"6\"", "orient=\"auto-start-reverse\"",
        "M2 1L8 5L2 9", "stroke=\"#888780\"", "stroke-width=\"1.5\"", "round", "0.5px", "+ 24"}},
      {"网页部件",
       {"0.5px solid var(--color-border-tertiary)", "var(--border-radius-md)", "1rem 1.25rem",
        "Math.round()", ".toFixed(n)", "Intl.NumberFormat('zh-CN')", "24px", "13px", "12px",
        "repeat(auto-fit, minmax(160px, 1fr))", "minmax(0, 1fr)"}},
      {"示意图", {"60px", "24px", "12px", "44px", "56px", "node c-blue", "200", "rx 20 到 24",
                  "leader", "<linearGradient>", "@keyframes", "2 秒", "prefers-reduced-motion"}},
      {"图表（Chart.js 4）", {"role=\"img\"", "aria-label", "柱数 × 40 + 80", "responsive: true",
                              "maintainAspectRatio: false", "10×10",
                              "ticks: { autoSkip: false, maxRotation: 45 }", "10%", "-5 万"}},
      {"交互部件", {"sendPrompt", "● ○ ○", "addEventListener", "<form>"}},
      {"界面原型", {"var(--color-background-secondary)", "320 到 375",
                    "border: 2px solid var(--color-border-info)", "var(--color-background-info)",
                    "var(--color-text-info)", "44px"}},
      {"插画", {"prefers-color-scheme: dark", "<path>", "<ellipse>", "<circle>",
                "<g transform=\"rotate()\">"}},
  };
  for (const Row& row : rows) {
    const std::string text = section(*all, row.heading);
    // Stops the test at a missing section instead of reporting each of its items as lacking.
    ASSERT_FALSE(text.empty()) << row.heading;
    // Every section ends with a blank line.
    EXPECT_TRUE(text.ends_with("\n\n")) << row.heading;
    // The search covers this section alone. "44px" is listed for both 示意图 and 界面原型, and finding it
    // in one does not satisfy the other.
    for (const std::string& item : row.items)
      EXPECT_NE(text.find(item), std::string::npos) << row.heading << " lacks " << item;
  }
}

}  // namespace
