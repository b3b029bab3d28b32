// The small operations the plugin code shares on manifests.

#include <gtest/gtest.h>

#include <compare>
#include <filesystem>
#include <string>
#include <vector>

#include "plugins/manifest/parse.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quarn_plugins::manifest;

// Checks the helpers that plugin code calls on manifests, through tables of inputs and expected
// results that a loop runs with the row named on failure. Some tests hand literals straight to a
// helper; the bundled-command test needs real files in a temporary folder, and the start-command
// and home-page tests also go through parse_manifest. Each test builds its own data, so their
// order does not matter.
const char* order_word(std::strong_ordering o) {
  if (o == std::strong_ordering::less) return "less";
  if (o == std::strong_ordering::greater) return "greater";
  return "equal";
}

// Leaves env and the per-system overrides at their defaults; the rows for a run without override
// depend on that.
RunSpec function_run_of(std::string command, std::vector<std::string> args = {}) {
  RunSpec run;
  run.command = std::move(command);
  run.args = std::move(args);
  return run;
}

TEST(ManifestFunctions, VersionComparison) {
  struct Row {
    const char* a;
    const char* b;
    const char* order;
  };
  // Parts are compared as numbers, so 1.10 is above 1.9. The shorter of two otherwise equal lists
  // is less, with no padding by zeros: {1,2} comes before {1,2,0}. Text from a dash or plus sign
  // on is dropped, and a part that is not a plain number counts as 0, which covers "x", an empty
  // part, a leading space and a value one past the 64-bit maximum.
  const Row rows[] = {
      {"1.2", "1.2.0", "less"},
      {"1.2.3-beta", "1.2.3", "equal"},
      {"1.2.3-rc.1", "1.2.3-rc.2", "equal"},
      {"1+build.7", "1", "equal"},
      {"1.10", "1.9", "greater"},
      {"0.2.0", "0.10.0", "less"},
      {"2", "1.9.9", "greater"},
      {"1.x", "1.0", "equal"},
      {"1..2", "1.0.2", "equal"},
      {"rc2", "1", "less"},
      {"", "0", "equal"},
      {"01.002", "1.2", "equal"},
      {" 1", "0", "equal"},
      {"18446744073709551615", "1", "greater"},
      {"18446744073709551616", "0", "equal"},
  };
  for (const auto& r : rows) {
    // STREQ compares the characters; EXPECT_EQ on two const char pointers would compare addresses.
    EXPECT_STREQ(order_word(version_cmp(r.a, r.b)), r.order) << r.a << " vs " << r.b;
    // The same pair the other way round gives the opposite answer.
    EXPECT_STREQ(order_word(0 <=> version_cmp(r.a, r.b)), order_word(version_cmp(r.b, r.a)))
        << r.a << " vs " << r.b;
  }
  // Empty text gives one zero part rather than an empty list, which is why "" equals "0" above.
  EXPECT_EQ(version_parts(""), std::vector<std::uint64_t>{0});
  EXPECT_EQ(version_parts("1.2-3.4"), (std::vector<std::uint64_t>{1, 2}));
}

TEST(ManifestFunctions, SafeRelativePaths) {
  struct Row {
    const char* path;
    bool safe;
  };
  // The path is trimmed as a whole, the wide space U+3000 included, but its parts are not: "web/..
  // /x" passes because the part is two dots and a space. Two dots are refused as a complete part,
  // with either slash, so "..." and "..x" pass. A colon is refused in second place, as after a
  // drive letter, and accepted in "ab:c".
  const Row rows[] = {
      {"", false},       {"  ", false},       {".", true},         {" web/index.html ", true},
      {"a/../b", false}, {"a\\..\\b", false}, {"..", false},       {"...", true},
      {"..x", true},     {"a//b", true},      {"/etc", false},     {"~/x", false},
      {"\\x", false},    {"C:x", false},      {"a:b", false},      {"ab:c", true},
      {"web/..", false}, {"\u3000..", false}, {"web/.. /x", true},
  };
  for (const auto& r : rows) EXPECT_EQ(is_safe_rel_path(r.path), r.safe) << '"' << r.path << '"';
}

TEST(ManifestFunctions, BundledCommands) {
  halvane_test::TempDir temp;
  const std::filesystem::path plugin = temp.write("plugin/python3", "#!/bin/sh\n").parent_path();
  // Makes lib a real folder, so that the "lib" row tests a folder against a file and the plugin /
  // "lib" row searches a folder that exists.
  temp.write("plugin/lib/readme.txt", "");
  struct Row {
    const char* command;
    std::filesystem::path folder;
    bool bundled;
  };
  // A slash of either kind makes the command a path, and a path counts as bundled whether or not
  // the file exists. A bare name needs a file of that name directly in the given folder.
  const std::vector<Row> rows = {
      {"bin/report", plugin, true},  // no such file: a path names the plugin's own program
      {"bin\\report", plugin, true}, {"/usr/bin/env", plugin, true},
      {"python3", plugin, true},     {"python3", plugin / "lib", false},
      {" python3", plugin, false},  // tested as written
      {"lib", plugin, false},       // a folder is no program
      {"", plugin, false},           {"python3", plugin / "missing", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(command_is_bundled(r.command, r.folder), r.bundled)
        << '"' << r.command << "\" in " << r.folder;
}

TEST(ManifestFunctions, PageEntrySplit) {
  struct Row {
    const char* entry;
    std::optional<UiSplit> split;
  };
  // The entry is trimmed, backslashes become slashes, outer and doubled slashes fall away, and the
  // cut is at the last slash: "app/web/index.html" gives "app/web" and "index.html". If either
  // half would be empty there is no split.
  const Row rows[] = {
      {"web/index.html", UiSplit{"web", "index.html"}},
      {"/web/index.html", UiSplit{"web", "index.html"}},
      {"web\\index.html", UiSplit{"web", "index.html"}},
      {"app/web/index.html", UiSplit{"app/web", "index.html"}},
      {" web//index.html ", UiSplit{"web", "index.html"}},
      {"index.html", std::nullopt},
      {"web/", std::nullopt},
      {"//index.html", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(UiSpec{r.entry}.split(), r.split) << r.entry;
}

TEST(ManifestFunctions, StartCommandPerSystem) {
  const RunSpec plain = function_run_of("bin/tool", {"--serve"});
  RunSpec overridden = plain;
  // The three overrides differ in their arguments: a list of its own, none given, and an empty
  // list. None given inherits {"--serve"} from the base run, while an empty list replaces it with
  // nothing.
  overridden.windows = RunOverride{"bin/tool.exe", std::vector<std::string>{"/serve"}};
  overridden.macos = RunOverride{"bin/tool-mac", std::nullopt};
  overridden.linux = RunOverride{"bin/tool-linux", std::vector<std::string>{}};
  struct Row {
    const char* name;
    const RunSpec& run;
    Os os;
    StartCommand start;
  };
  const std::vector<Row> rows = {
      {"macOS without override", plain, Os::macos, {"bin/tool", {"--serve"}}},
      {"macOS override keeps the arguments", overridden, Os::macos, {"bin/tool-mac", {"--serve"}}},
      {"Linux override with none", overridden, Os::linux, {"bin/tool-linux", {}}},
      {"Windows override with its own", overridden, Os::windows, {"bin/tool.exe", {"/serve"}}},
      {"Linux without override", plain, Os::linux, {"bin/tool", {"--serve"}}},
  };
  // The system is passed in, so all three are tested on whichever machine runs this.
  for (const auto& r : rows) EXPECT_EQ(r.run.for_current_os(r.os), r.start) << r.name;

  // An override whose arguments are null reads as one without them.
  auto m = parse_manifest(
      R"({"id":"a","name":"b","description":"c","version":"1","run":{"command":"x","args":["y"],)"
      R"("macos":{"command":"m","args":null},"windows":{"command":"w"}}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->run->for_current_os(Os::macos), (StartCommand{"m", {"y"}}));
  EXPECT_EQ(m->run->for_current_os(Os::linux), (StartCommand{"x", {"y"}}));
}

TEST(ManifestFunctions, ExtensionPoints) {
  Manifest full;
  full.tools = {"a", "b"};
  full.skills = {"skills/x"};
  full.provides.ask = {AskPreset{"t", "", "p"}};
  full.provides.driver = DriverSpec{};
  full.ui = UiSpec{"web/index.html"};

  Manifest own_tools_skills_ui;
  own_tools_skills_ui.tools = {"a", "b"};
  own_tools_skills_ui.skills = {"s"};
  own_tools_skills_ui.ui = UiSpec{"web/index.html"};

  Manifest run_only;
  run_only.run = function_run_of("x");

  // The foreign extras count only on a manifest that has them.
  Manifest foreign_all = run_only;
  TsCompat& extras = foreign_all.compat.emplace();
  extras.ui_tool = "page";
  extras.service.emplace().command = "svc";

  Manifest foreign_bare;
  foreign_bare.compat = TsCompat{};

  struct Row {
    const char* name;
    const Manifest& manifest;
    std::vector<std::string> points;
  };
  // Points come in a fixed order and once per kind, so two tools give one "tools". A run by itself
  // adds nothing in our own form; with compat set it counts as "tools", even though both tool
  // lists of foreign_all are empty.
  const std::vector<Row> rows = {
      {"everything of our own", full, {"tools", "skills", "ask", "driver", "ui"}},
      {"tools, skills and a page", own_tools_skills_ui, {"tools", "skills", "ui"}},
      {"only a run", run_only, {}},
      {"foreign with run, page tool and service", foreign_all, {"tools", "ui", "service"}},
      {"foreign without run", foreign_bare, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(r.manifest.extension_points(), r.points) << r.name;

  std::vector<std::string> issues{"first"};
  push_issue(issues, "second");
  EXPECT_EQ(issues, (std::vector<std::string>{"first", "second"}));
}

}  // namespace

// The home page becomes a link in the console: only what a browser reads as
// an http or https address survives the reading of either manifest form.
TEST(ManifestFunctions, HomePageOnlyAsAWebAddress) {
  struct Row {
    const char* homepage;
    bool kept;
  };
  const Row rows[] = {
      {"https://example.com/plugin", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://Example.com", true},
      {"javascript:alert(document.domain)", false},
      {" javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"vbscript:msgbox", false},
      {"file:///etc/passwd", false},
      {"//example.com/x", false},
      {"example.com", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.homepage);
    const std::string own = std::string(R"({"id":"p","name":"n","description":"d","version":"1.0.0",)") +
                            R"("homepage":")" + row.homepage + R"("})";
    // The key "watch" and the absent description and version keep our own form from reading this
    // text, so it must go through the foreign one. The address is pasted in unescaped: a row must
    // not contain a quote or a backslash.
    const std::string foreign =
        std::string(R"({"id":"p","name":"n","run":{"command":"x"},"watch":true,"homepage":")") +
        row.homepage + R"("})";
    for (const std::string& text : {own, foreign}) {
      auto m = parse_manifest(text);
      // A refused address is dropped and the manifest still reads; it is not a parse error.
      ASSERT_TRUE(m) << m.error().message();
      if (row.kept) {
        EXPECT_EQ(m->homepage, std::optional<std::string>(row.homepage));
      } else {
        EXPECT_EQ(m->homepage, std::nullopt);
      }
    }
  }
  EXPECT_EQ(web_homepage(std::nullopt), std::nullopt);
}
