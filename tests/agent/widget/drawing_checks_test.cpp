// The checks a drawing passes before it is saved: each row is a drawing and
// the message of the first check it fails, or nothing when it may be saved.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/widget/drawing_checks.hpp"

namespace {

using quarn_agent::widget::find_tag;
using quarn_agent::widget::has_viewbox;
using quarn_agent::widget::validate;

constexpr const char* kNoTitle = "title 必填：给这张图起个短名字";
constexpr const char* kNoCode = "widget_code 必填：SVG 或 HTML 片段";
// Only opening tags count, in any case: a lone </body> passes, while an unfinished <html at the
// very end of the text is refused.
constexpr const char* kDocument = "widget_code 只交片段，不要 <!DOCTYPE>、<html>、<head>、<body>";
constexpr const char* kForm = "不能用 <form>，直接写控件并用 addEventListener 处理";
// Matched with exact case, unlike the tags and position: fixed, so LOCALSTORAGE in plain text
// passes.
constexpr const char* kStorage = "画图卡片里不能用 localStorage 或 sessionStorage";
constexpr const char* kFixed = "不能用 position: fixed：卡片高度按正常流式排版计算";
constexpr const char* kOffline =
    "画图卡片全离线：不能加载外链脚本、样式、图片、字体，也不能 fetch。Chart.js "
    "已内置，直接用；图片仅允许 data: 地址";
constexpr const char* kOneSvg = "一次只交一个 <svg>";
// Asked only of an svg that is the root; one inside a div may go without. The value needs four
// numbers, the third being 680 and the last above zero, and 1e2 is a valid height.
constexpr const char* kViewBox = "SVG 根节点要写 viewBox=\"0 0 680 H\"（宽 680 固定，H 按内容算）";

std::string svg(std::string_view attributes) {
  return "<svg " + std::string(attributes) + "><rect x=\"40\" y=\"40\"/></svg>";
}

// A drawing of exactly `bytes` bytes, white space around it.
std::string sized(std::size_t bytes) {
  // The two tags take 11 bytes, so sized(262'144) holds 262'133 letters. A value of bytes below 11
  // would wrap round, as the type is unsigned.
  std::string body = "<div>" + std::string(bytes - 11, 'a') + "</div>";
  // These five extra bytes are not counted by the limit: the 256 KiB row passes only if the size
  // is taken after trimming.
  return "  \n" + body + "\n\t";
}

// Rows that break two rules fix the order of the checks: size comes before the document tags, and
// form before offline. The size in the message is rounded down to whole KiB, so 262'145 bytes
// reads as 256 and about 300'000 as 292.
TEST(DrawingChecks, FirstFailingCheckGivesTheMessage) {
  const struct Row {
    std::string label;
    std::string title;
    std::string code;
    std::optional<std::string> expected;
  } rows[] = {
      {"blank title", " \t", "<div>x</div>", kNoTitle},
      {"blank drawing", "t", " \n ", kNoCode},
      {"256 KiB exactly", "t", sized(262'144), std::nullopt},
      {"one byte more", "t", sized(262'145), "widget_code 太长了（256 KiB），请控制在 256 KiB 以内"},
      // Too long is told before anything else, even a document tag.
      {"too long and a document", "t", "<html>" + sized(300'000), "widget_code 太长了（292 KiB），请控制在 256 KiB 以内"},
      {"doctype", "t", "<!DOCTYPE html><div>x</div>", kDocument},
      {"head with a blank", "t", "<div><HEAD ></div>", kDocument},
      {"html at the end", "t", "<div>x</div><html", kDocument},
      {"closing body only", "t", "<div>x</div></body>", std::nullopt},
      {"bodyx is no body", "t", "<bodyx>x</bodyx>", std::nullopt},
      {"form", "t", "<div><form action=\"\"></div>", kForm},
      {"local storage", "t", "<script>localStorage.x=1</script>", kStorage},
      {"session storage", "t", "<script>sessionStorage.x=1</script>", kStorage},
      {"storage in capitals", "t", "<p>LOCALSTORAGE</p>", std::nullopt},
      {"fixed with spaces and case", "t", "<div style=\"position : FIXED\">x</div>", kFixed},
      {"https image with spaces", "t", "<img src = \"https://x\">", kOffline},
      {"bare http src", "t", "<img src=http://x/a.png>", kOffline},
      {"single-quoted href", "t", "<a href='http://x'>x</a>", kOffline},
      {"data image", "t", "<img src=\"data:image/png;base64,AAAA\">", std::nullopt},
      {"css url", "t", "<div style=\"background:url('http://x/a.png')\">x</div>", kOffline},
      {"import", "t", "<style>@import 'a.css';</style>", kOffline},
      {"fetch", "t", "<script>fetch('/api')</script>", kOffline},
      {"link tag", "t", "<link rel=stylesheet>", kOffline},
      // Check 8 misses a protocol-relative address; the page's header policy blocks it.
      {"protocol-relative src", "t", "<script src=//host/x.js></script>", std::nullopt},
      {"two svgs", "t", svg("viewBox=\"0 0 680 100\"") + svg("viewBox=\"0 0 680 100\""), kOneSvg},
      {"commas", "t", svg("viewBox=\"0,0,680,420\""), std::nullopt},
      {"lower-case name, exponent", "t", svg("viewbox='0 0 680 1e2'"), std::nullopt},
      {"another width", "t", svg("viewBox=\"0 0 600 400\""), kViewBox},
      {"zero height", "t", svg("viewBox=\"0 0 680 0\""), kViewBox},
      {"three numbers", "t", svg("viewBox=\"0 0 680\""), kViewBox},
      {"width only", "t", svg("width=\"680\""), kViewBox},
      {"upper-case root", "t", "<SVG VIEWBOX=\"0 0 680 90\"></SVG>", std::nullopt},
      {"svg inside a div", "t", "<div><svg width=\"10\"></svg></div>", std::nullopt},
      {"form before offline", "t", "<form><img src=\"http://x\"></form>", kForm},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the label tells which row failed.
  for (const Row& row : rows) EXPECT_EQ(validate(row.title, row.code), row.expected) << row.label;
}

// find_tag returns a number of opening tags. A name is whole when followed by >, /, white space or
// the end of the text, so the first row counts four, while <svgx>, <svg-a> and </svg> count none.
TEST(DrawingChecks, TagsCountOnlyWholeNames) {
  const struct Row {
    std::string text;
    std::string name;
    std::size_t count;
  } rows[] = {
      {"<svg><svg viewbox=''><svg/><svg", "svg", 4},
      {"<svgx><svg-a></svg>", "svg", 0},
      {"<svg\n<svg\t", "svg", 2},
      {"", "svg", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(find_tag(row.text, row.name), row.count) << row.text;
}

// has_viewbox returns the parsed numbers, however many there are; requiring four is left to
// validate. The attribute is written in lower case throughout these rows, so other spellings are
// exercised only through validate.
TEST(DrawingChecks, ViewBoxNumbers) {
  using Numbers = std::optional<std::vector<double>>;
  const struct Row {
    std::string text;
    // An empty list and nullopt differ: viewbox='' is present but holds no numbers, whereas
    // nullopt stands for a missing, unquoted, wrongly closed or non-numeric value. One bad item
    // spoils the whole list, as with 0x10.
    Numbers expected;
  } rows[] = {
      {"<svg viewbox = \" 0, 0  680,420 \">", std::vector<double>{0, 0, 680, 420}},
      {"<svg viewbox='1.5 -2'>", std::vector<double>{1.5, -2}},
      {"<svg viewbox=''>", std::vector<double>{}},
      {"<svg viewbox=\"0 0 680 h\">", std::nullopt},
      {"<svg viewbox=\"0 0 0x10 1\">", std::nullopt},
      {"<svg viewbox=\"0 0 680 90'>", std::nullopt},
      {"<svg viewbox=0 0 680 90>", std::nullopt},
      {"<svg viewbox>", std::nullopt},
      {"<svg width='1'>", std::nullopt},
      // Only the first viewbox counts.
      {"<svg viewbox=x><g viewbox='0 0 1 1'>", std::nullopt},
  };
  // The doubles are compared exactly, which works because values such as 1.5 and 680 have exact
  // binary forms.
  for (const Row& row : rows) EXPECT_EQ(has_viewbox(row.text), row.expected) << row.text;
}

}  // namespace
