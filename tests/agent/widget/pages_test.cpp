// Drawing pages in a temporary widget folder with a hand-moved clock: ids and
// slugs, exclusive creation beside planted names, pruning to the newest 50,
// the lookups that may not leave the folder, and serving with the current
// template.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/widget/page_template.hpp"
#include "agent/widget/pages.hpp"
#include "agent/widget/widget_tools.hpp"
#include "core/json/reader.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
namespace w = quarn_agent::widget;
using namespace std::chrono_literals;

// The fragment save() uses unless told otherwise. It also goes into the golden page, so a change
// here means rewriting that file too.
constexpr std::string_view kSvg =
    R"(<svg viewBox="0 0 680 120" width="100%" role="img" xmlns="http://www.w3.org/2000/svg"><title>t</title><rect class="box" x="40" y="40" width="120" height="44"/></svg>)";

// Reads in binary, so line ends arrive unchanged. A file that cannot be opened gives an empty
// string, which then fails the comparison in the calling test.
std::string read(const fs::path& p) {
  std::string out;
  if (auto f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    // fread returns the number of bytes it got; a short last block is appended at its true length,
    // and 0 ends the loop.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// Gives each test its own widget folder path and a clock that moves only when told. The folder
// itself is not made here: save_in creates it on the first save, and one test checks that refused
// calls leave it absent.
class WidgetPages : public ::testing::Test {
 protected:
  // A failed save marks the test as failed and returns an empty SavedWidget, so the test runs on
  // to its other checks.
  w::SavedWidget save(std::string_view title, std::string_view code = kSvg) {
    auto saved = w::save_in(dir, title, code, clock);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
    return saved ? *saved : w::SavedWidget{};
  }

  // Must stay above dir, whose initializer asks it for the data folder; members are initialized in
  // the order they are declared.
  halvane_test::TempDir tmp;
  fs::path dir = tmp.data_dir() / "widgets";
  // Milliseconds since 1970, thirteen digits. Two saves without a clock move between them fall in
  // the same millisecond and compete for one name.
  halvane_test::ManualClock clock{1'767'225'600'123};
};

// A run of other characters becomes one underscore, none is left at either end, and a title with
// nothing to keep becomes "widget". The limit of 24 counts characters, not bytes: in the 冷冻站 row
// the last kept character ends at byte 25 and still stays. Number signs such as Ⅻ and ① are kept
// like letters.
TEST(WidgetSlug, KeepsLettersAndDigits) {
  const struct Row {
    std::string title;
    std::string slug;
  } rows[] = {
      {"近7日OEE对比", "近7日OEE对比"},
      {"!!  ??", "widget"},
      {"a  b!!c", "a_b_c"},
      {std::string(30, 'x'), std::string(24, 'x')},
      {"__x__", "x"},
      {"  冷冻站/工艺 架构  ", "冷冻站_工艺_架构"},
      // The first 24 characters count whether they stay or not.
      {std::string(23, '-') + "ab", "a"},
      {"Ⅻ号线 ①", "Ⅻ号线_①"},
      {"", "widget"},
  };
  for (const Row& row : rows) EXPECT_EQ(w::widget_slug(row.title), row.slug) << row.title;
}

TEST_F(WidgetPages, IdsAreTimeAndSlugAndNeverReuseAName) {
  const w::SavedWidget first = save("近7日OEE对比");
  EXPECT_EQ(first.id, "1767225600123-近7日OEE对比");
  EXPECT_EQ(first.created_ms, 1'767'225'600'123);
  EXPECT_EQ(first.path, dir / (first.id + ".html"));
  // The clock has not moved, so time and slug are the same again and the name gets a counter,
  // which starts at 2.
  EXPECT_EQ(save("近7日OEE对比").id, first.id + "-2");

  // A planted link under the next name is skipped, and what it points at stays.
  tmp.write("victim.txt", "keep");
  // If creation followed this link, the page would overwrite victim.txt; the check on its content
  // below would show that.
  fs::create_symlink(tmp.root() / "victim.txt", dir / (first.id + "-3.html"));
  // A dangling link is taken too.
  fs::create_symlink(tmp.root() / "nowhere", dir / (first.id + "-4.html"));
  // 3 and 4 are taken by links, which makes 5 the first free number.
  EXPECT_EQ(save("近7日OEE对比").id, first.id + "-5");
  EXPECT_EQ(tmp.read("victim.txt"), "keep");
  // Had the dangling link been opened for writing, its target would now exist.
  EXPECT_FALSE(fs::exists(tmp.root() / "nowhere"));

  // The time is padded with zeros to thirteen digits, so that sorting names as text also sorts
  // them by time.
  clock.set_ms(5);
  EXPECT_EQ(save("x").id, "0000000000005-x");
}

// Outer spaces go before the cut: 40 characters then hold 10 a and 30 b, where cutting first would
// leave only 28 b. The slug takes its own 24 from the front, giving 10 a and 14 b in the id.
TEST_F(WidgetPages, LongTitlesAreCutTo40Characters) {
  const std::string title = "  " + std::string(10, 'a') + std::string(40, 'b') + " ";
  const std::string cut = std::string(10, 'a') + std::string(30, 'b');
  const json::Value arguments = json::Object{{"title", title}, {"widget_code", std::string(kSvg)}};
  const auto result = w::execute_tool(dir, w::kShowWidgetTool, arguments, clock);
  ASSERT_TRUE(result && result->ok) << (result ? result->text : "");
  const std::string id = "1767225600123-" + std::string(10, 'a') + std::string(14, 'b');
  // Compared as text, so the order of the keys is fixed as well. The doubled braces are fmt's way
  // to write a single one.
  EXPECT_EQ(result->text,
            fmt::format(R"({{"note":"{}","ok":true,"summary":"已绘制「{}」","title":"{}","widget_id":"{}"}})",
                        w::kShownNote, cut, cut, id));
  // The page carries the shortened title too, not the one passed in.
  EXPECT_NE(read(dir / (id + ".html")).find("<title>" + cut + "</title>"), std::string::npos);
}

// Bad arguments come back as a result with ok false and a text, not as an error of the call. The
// title is checked first, which is why arguments that are no object are answered with the title
// message.
TEST_F(WidgetPages, ShowWidgetFailuresAreMessages) {
  const struct Row {
    std::string arguments;
    std::string message;
  } rows[] = {
      {R"({"widget_code":"<div>x</div>"})", "title 必填：给这张图起个短名字"},
      {R"({"title":7,"widget_code":"<div>x</div>"})", "title 必填：给这张图起个短名字"},
      {R"({"title":"t","widget_code":["<div>"]})", "widget_code 必填：SVG 或 HTML 片段"},
      {R"([1])", "title 必填：给这张图起个短名字"},
      {R"({"title":"t","widget_code":"<svg></svg><svg></svg>"})", "一次只交一个 <svg>"},
  };
  for (const Row& row : rows) {
    auto arguments = json::parse(row.arguments);
    ASSERT_TRUE(arguments);
    const auto result = w::execute_tool(dir, w::kShowWidgetTool, *arguments, clock);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (quarn_agent::harness::ToolCallResult{false, row.message})) << row.arguments;
  }
  // None of the refused calls may have created the folder, so this has to stand before anything
  // that saves.
  EXPECT_FALSE(fs::exists(dir));
  // A tool name that does not belong here gives no result at all, unlike the refusals above.
  EXPECT_FALSE(w::execute_tool(dir, "quarn_reference", json::Object{}, clock));

  // A widget folder that cannot be made.
  tmp.write("data/file", "x");
  // "file" is a regular file, so no directory can be made beneath it. Only the start of the
  // message is compared.
  auto blocked = w::save_in(tmp.data_dir() / "file" / "widgets", "t", kSvg, clock);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("创建画图目录失败：")) << blocked.error().message();
}

// Age is judged by name. In "letters sort last" zz.html comes after names that begin with a digit,
// so it counts as the newest of 51 pages and the first save goes. Names such as ".html", "a.txt"
// and "b.HTML" are neither counted nor removed.
TEST_F(WidgetPages, PruningKeepsTheNewest50) {
  const struct Row {
    std::string label;
    int saves;
    std::vector<std::string> extra;     // placed before the saves
    bool oldest_gone;
    std::size_t pages_left;
  } rows[] = {
      {"exactly 50", 50, {}, false, 50},
      {"a 51st", 51, {}, true, 50},
      {"letters sort last", 50, {"zz.html"}, true, 50},
      {"no extension is no page", 50, {".html", "a.txt", "b.HTML"}, false, 50},
  };
  for (const Row& row : rows) {
    // Each row starts from an empty folder; pages left by the row before would shift the counts.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string& name : row.extra) tmp.write(fs::path("data/widgets") / name, "x");
    clock.set_ms(1'767'225'600'000);
    std::vector<std::string> ids;
    for (int i = 0; i < row.saves; ++i) {
      ids.push_back(save("p").id);
      // One millisecond per save keeps the ids distinct and in the order they were saved, without
      // counters at the end.
      clock.advance(1ms);
    }
    EXPECT_EQ(w::list_widget_files(dir).size(), row.pages_left) << row.label;
    for (const std::string& name : row.extra) {
      EXPECT_TRUE(fs::exists(dir / name)) << row.label << ": " << name;
    }
    EXPECT_EQ(!fs::exists(dir / (ids.front() + ".html")), row.oldest_gone) << row.label;
    // At most one page may go in these rows, so the second oldest is still there, as is the one
    // saved last.
    EXPECT_TRUE(fs::exists(dir / (ids[1] + ".html"))) << row.label;
    EXPECT_TRUE(fs::exists(dir / (ids.back() + ".html"))) << row.label;
  }
}

TEST_F(WidgetPages, LookupsStayInsideTheFolder) {
  // A directory with a page's name, and real files behind "a..b" and ".x", so that those rows are
  // refused for what they are and not because nothing is there. The suffix is added even to an id
  // that already ends in it: "x.html" leads to x.html.html.
  fs::create_directories(dir / "folder.html");
  tmp.write("data/widgets/x.html", "x");
  tmp.write("data/widgets/x.html.html", "xx");
  tmp.write("data/widgets/a..b.html", "x");
  tmp.write("data/widgets/.x.html", "x");
  const struct Row {
    std::string id;
    std::optional<fs::path> path;
  } rows[] = {
      {"", std::nullopt},        {".x", std::nullopt},      {"a/b", std::nullopt},
      {"a:b", std::nullopt},     {"a\\b", std::nullopt},    {"a..b", std::nullopt},
      {"folder", std::nullopt},  {"missing", std::nullopt}, {"x", dir / "x.html"},
      {"x.html", dir / "x.html.html"},
  };
  for (const Row& row : rows) EXPECT_EQ(w::path_in(dir, row.id), row.path) << row.id;
  // The file a..b.html exists, yet reading it answers not_found with the text for a missing page.
  auto refused = w::read_in(dir, "a..b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), quarn_core::ErrorKind::not_found);
  EXPECT_EQ(refused.error().message(), w::kMissingPage);
}

TEST_F(WidgetPages, ServingRebuildsWithTheCurrentTemplate) {
  // Written by an older version: another style sheet and script, same markers.
  tmp.write("data/widgets/old.html",
            "<!doctype html><html><head><title>旧 &amp; 新</title><style>.old{}</style>"
            "</head><body>\n<div>内容</div>\n<script>old()</script></body></html>");
  auto old = w::read_in(dir, "old");
  ASSERT_TRUE(old);
  // Title and content are taken out of the stored page, the title unescaped to "旧 & 新", and put
  // into a fresh document. The old style and script do not survive.
  EXPECT_EQ(*old, w::document("旧 & 新", "<div>内容</div>"));

  // Placed by hand: no markers, served byte for byte.
  const std::string hand = "<html><body><p>手写</p>\r\n</body></html>\n";
  tmp.write("data/widgets/hand.html", hand);
  auto served = w::read_in(dir, "hand");
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, hand);

  // Not UTF-8: not served.
  tmp.write("data/widgets/bad.html", "\xff\xfe");
  EXPECT_FALSE(w::read_in(dir, "bad"));

  // An escaped title comes back unchanged, however often it is served.
  const w::SavedWidget saved = save(R"(<a & "b">)");
  const std::string stored = read(saved.path);
  EXPECT_NE(stored.find("<title>&lt;a &amp; &quot;b&quot;&gt;</title>"), std::string::npos);
  auto once = w::read_in(dir, saved.id);
  ASSERT_TRUE(once);
  // Saved with the same template that serves it, the page must come back exactly as stored.
  EXPECT_EQ(*once, stored);
  // The served page is stored again under a second name and served once more. Escaping a title
  // that was not unescaped first would turn &amp; into &amp;amp; on this round.
  tmp.write(fs::path("data/widgets") / (saved.id + "-again.html"), *once);
  auto twice = w::read_in(dir, saved.id + "-again");
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, stored);
}

TEST(WidgetDocument, SmallSvgPageMatchesTheGoldenFile) {
  const fs::path golden = fs::path(HALVANE_TESTS_DIR) / "agent" / "fixtures" / "widget_svg_page.html";
  // Title and fragment are padded with spaces and newlines, so the golden page also fixes what
  // becomes of them.
  const std::string page = w::document("  车间 A 流程  ", std::string("\n") + std::string(kSvg) + "\n  ");
  // After a deliberate change of the template: HALVANE_UPDATE_GOLDEN=1 rewrites the file.
  if (std::getenv("HALVANE_UPDATE_GOLDEN") != nullptr) {
    // Binary again, to write the page byte for byte. The comparison below then reads the file just
    // written.
    if (auto f = std::fopen(golden.c_str(), "wb")) {
      std::fwrite(page.data(), 1, page.size(), f);
      std::fclose(f);
    }
  }
  EXPECT_EQ(page, read(golden));
}

// The match is on the word "Chart" in the fragment, capital letter included. Plain text containing
// it is enough to bring in the library, while a canvas and a call to chart() in lower case are
// not.
TEST(WidgetDocument, ChartLibraryOnlyForChartAsWritten) {
  const std::string with = w::document("c", "<div>Chart 说明</div>");
  const std::string without = w::document("c", "<canvas id=chart></canvas><script>chart()</script>");
  EXPECT_EQ(without.find("__quarnSyncChartTheme=sync"), std::string::npos);
  EXPECT_EQ(without.find("Chart.js v4"), std::string::npos);
  // The checks on the page without the library stand above this line, so they run in a build that
  // has none.
  if (!w::chart_library_embedded()) GTEST_SKIP() << "built without Node: no chart library";
  // Library first, then the theme script, both at the end of the head: inline scripts run in
  // document order, so Chart is defined before a script in the body uses it.
  EXPECT_NE(with.find("<script>" + std::string(w::chart_library()) + "</script><script>" +
                      std::string(w::chart_theme_script()) + "</script></head><body>\n"),
            std::string::npos);
  EXPECT_TRUE(w::chart_library().starts_with("/*!\n * Chart.js v4.6.2")) << "the MIT banner stays";
}

}  // namespace
