// Manifests written for tessaly: when they are read, what they map to, which
// notes say what was dropped, and which problem is shown when neither form reads.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugins/manifest/parse.hpp"

namespace {

using quarn_plugins::manifest::Manifest;
using quarn_plugins::manifest::parse_manifest;
using quarn_plugins::manifest::RunSpec;
using quarn_plugins::manifest::TsCompat;
using quarn_plugins::manifest::TsService;

// Members not set here keep their defaults, so comparing with a parsed value also checks that
// parsing left them alone.
RunSpec run_of(std::string command, std::vector<std::string> args = {}) {
  RunSpec run;
  run.command = std::move(command);
  run.args = std::move(args);
  return run;
}

TsService service_of(std::string command, bool autostart) {
  TsService s;
  s.command = std::move(command);
  s.autostart = autostart;
  return s;
}

// The note does not depend on the value: an interval, a word and even false all give this same
// text.
const std::string kWatchNote = "定时查看（watch）：QUARN 没有语音播报，不会定时调用";

// A foreign text: id, name and run, with `extra` (starting with a comma) after them.
std::string foreign_text(const std::string& extra) {
  // The fixed part is 78 bytes long, as each of the two Chinese characters takes three. The
  // columns in the expected error messages count from there, so a change to this text shifts them.
  return R"({"id":"weather","name":"天气","run":{"command":"python3","args":["main.py"]})" + extra +
         "}";
}

// A failed parse is recorded with its text and gives an empty manifest, so the caller goes on to
// its own checks. The error is read only when there is one.
Manifest read(const std::string& text) {
  auto m = parse_manifest(text);
  EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().message());
  return m ? *m : Manifest{};
}

TEST(ManifestForeign, ThePageToolExample) {
  const Manifest m = read(foreign_text(
      R"(,"tools":["get_weather"],"ui":{"tool":"open_page","width":480},"watch":{"every":60})"));
  Manifest want;
  want.id = "weather";
  want.name = "天气";
  want.description = "插件「天气」";
  want.version = "0.0.0";
  want.run = run_of("python3", {"main.py"});
  // emplace creates the foreign extras inside `want`, and the reference fills them in place;
  // marking the manifest as foreign is part of what is compared.
  TsCompat& compat = want.compat.emplace();
  compat.tools = {"get_weather"};
  compat.notes = {kWatchNote};
  compat.ui_tool = "open_page";
  // Comparing the whole manifest also covers what the text did not give: the description is built
  // from the name and the version falls back to 0.0.0. The tool names appear under the foreign
  // extras and not in the manifest's own list.
  EXPECT_EQ(m, want);
  // The watch member adds a note but no extension point, because nothing is done with it.
  EXPECT_EQ(m.extension_points(), (std::vector<std::string>{"tools", "ui"}));
}

TEST(ManifestForeign, MappingRows) {
  struct Row {
    const char* name;
    std::string extra;
    std::vector<std::string> notes;
    // Rows that leave out the last two members expect the fallbacks for a text with neither a
    // description nor a version.
    std::string description = "插件「天气」";
    std::string version = "0.0.0";
  };
  // An empty list and a null count as absent, whereas false and an empty string count as written
  // and get a note. Notes follow a fixed order of watch, agents and minimum version; the row with
  // all three writes them the other way round to show it. A description made of blanks, the wide
  // space U+3000 included, gives way to the fallback.
  const std::vector<Row> rows = {
      {"nothing dropped", "", {}},
      {"no agents", R"(,"agents":[])", {}},
      {"two agents",
       R"(,"agents":[1,{"name":"a"}])",
       {"自带的 2 个智能体（agents）：QUARN 没有智能体，不注册"}},
      {"null watch", R"(,"watch":null)", {}},
      {"watch false", R"(,"watch":false)", {kWatchNote}},
      {"empty minimum version",
       R"(,"min_app_version":"")",
       {"最低版本要求 （min_app_version）：QUARN 不检查"}},
      {"all three, in their order",
       R"(,"min_app_version":"2.0.0","agents":["x"],"watch":"hourly")",
       {kWatchNote, "自带的 1 个智能体（agents）：QUARN 没有智能体，不注册",
        "最低版本要求 2.0.0（min_app_version）：QUARN 不检查"}},
      // A key only the foreign form knows keeps these texts from reading as our own.
      {"blank description and version",
       R"(,"description":" \u3000","version":"\t","watch":null)",
       {}},
      {"written ones stay untrimmed",
       R"(,"description":" 查天气 ","version":" 1.2 ","watch":null)",
       {},
       " 查天气 ",
       " 1.2 "},
  };
  for (const auto& row : rows) {
    const Manifest m = read(foreign_text(row.extra));
    // This must hold before the notes are read through `compat`, which is empty when a text was
    // read as our own form.
    ASSERT_TRUE(m.compat) << row.name;
    EXPECT_EQ(m.compat->notes, row.notes) << row.name;
    EXPECT_EQ(m.description, row.description) << row.name;
    EXPECT_EQ(m.version, row.version) << row.name;
    // The required version survives in its note alone; the manifest's own field stays empty.
    EXPECT_FALSE(m.min_app_version) << row.name;
  }
}

TEST(ManifestForeign, CarriedMembers) {
  const Manifest m = read(
      R"({"id":"w","name":"  ","icon":"i.png","skills":["s"],"tags":["t"],"author":"A",)"
      R"("homepage":"https://h.example/","tools":["a","b"],"run":{"command":"node"},)"
      R"("service":{"command":"svc"},)"
      R"("requires":[{"command":"python3","label":"Python","hint":"装 3.10"},{"command":"git"}]})");
  // The name of two blanks is trimmed before it goes into the made-up description, which leaves
  // the brackets empty.
  EXPECT_EQ(m.description, "插件「」");
  EXPECT_EQ(m.icon, "i.png");
  EXPECT_EQ(m.skills, std::vector<std::string>{"s"});
  EXPECT_EQ(m.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(m.author, "A");
  EXPECT_EQ(m.homepage, "https://h.example/");
  // Each requirement shrinks to its command; the label and the hint are dropped, and no note is
  // asked for.
  EXPECT_EQ(m.requires_, (std::vector<std::string>{"python3", "git"}));
  // Tool names stay with the foreign extras; our list stays empty.
  EXPECT_TRUE(m.tools.empty());
  ASSERT_TRUE(m.run);
  EXPECT_EQ(*m.run, run_of("node"));
  EXPECT_FALSE(m.ui);
  ASSERT_TRUE(m.compat);
  EXPECT_EQ(m.compat->tools, (std::vector<std::string>{"a", "b"}));
  // The text says nothing about autostart, and the default is true; the second manifest below
  // shows that a written false is kept.
  EXPECT_EQ(m.compat->service, service_of("svc", true));
  EXPECT_EQ(m.extension_points(), (std::vector<std::string>{"tools", "skills", "service"}));

  const Manifest off = read(foreign_text(R"(,"service":{"command":"svc","autostart":false})"));
  ASSERT_TRUE(off.compat && off.compat->service);
  EXPECT_FALSE(off.compat->service->autostart);
}

TEST(ManifestForeign, OwnFormWinsAndItsProblemIsShown) {
  // Both forms read this text; ours is taken.
  auto both = parse_manifest(
      R"({"id":"a","name":"b","description":"c","version":"1","run":{"command":"x"}})");
  ASSERT_TRUE(both);
  EXPECT_FALSE(both->compat);
  EXPECT_EQ(both->extension_points(), std::vector<std::string>{});

  struct Row {
    const char* name;
    std::string text;
    std::string message;
  };
  // None of these reads in either form, and the message is the one from our own. It may therefore
  // complain about a field the foreign form knows: `agents` is fine there as a list but not as an
  // object. Columns count bytes: 78 for the fixed part and 9 for the comma and the quoted key make
  // 87.
  const std::vector<Row> rows = {
      {"only id and name", R"({"id":"a","name":"b"})",
       "说明书格式不对：missing field `description` at line 1 column 21"},
      {"agents as an object", foreign_text(R"(,"agents":{})"),
       "说明书有不认识的字段（多写或写错都不装，免得以为生效了）：unknown field `agents`, expected "
       "one of `id`, `name`, `description`, `version`, `icon`, `run`, `tools`, `skills`, "
       "`requires`, `min_app_version`, `tags`, `author`, `homepage`, `data_access`, "
       "`provides`, `ui` at line 1 column 87"},
      {"a requirement without its command", foreign_text(R"(,"requires":[{"label":"x"}])"),
       "说明书格式不对：invalid type: map, expected a string at line 1 column 91"},
      {"a page size that is not a u32", foreign_text(R"(,"ui":{"tool":"t","width":-1})"),
       "说明书有不认识的字段（多写或写错都不装，免得以为生效了）：unknown field `tool`, expected "
       "`entry` at line 1 column 91"},
  };
  for (const auto& row : rows) {
    auto m = parse_manifest(row.text);
    // The error may only be read when parsing failed, so a text that parses after all ends the
    // test here.
    ASSERT_FALSE(m) << row.name;
    EXPECT_EQ(m.error().message(), row.message) << row.name;
  }
}

}  // namespace
