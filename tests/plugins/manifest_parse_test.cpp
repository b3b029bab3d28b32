// Reading plugin.json texts: what our own form accepts and refuses, where each
// refusal is placed, and the message people see when neither form reads.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "plugins/manifest/parse.hpp"

namespace {

using quarn_core::ErrorKind;
using quarn_plugins::manifest::Manifest;
using quarn_plugins::manifest::parse_manifest;

// Feeds JSON texts to parse_manifest and compares either the complete message or the fields that
// come out. Rows are mostly built on this head, which lacks its closing brace so that own_text can
// append fields; outcome then reduces a reading to "ok" or its message. The expected columns count
// the 62 characters of the head, so changing it by even one character moves the positions in the
// rows that use it.
const std::string kHead = R"({"id":"demo","name":"Demo","description":"d","version":"1.0.0")";
// Opens the message when its text contains the words "unknown field"; other failures open with
// kMalformed.
const std::string kUnknown = "说明书有不认识的字段（多写或写错都不装，免得以为生效了）：";
const std::string kMalformed = "说明书格式不对：";
// Part of the expected message, so names and order must match the parser's list. A new key changes
// this text and also the "16 elements" in the row for three values.
const std::string kManifestKeys =
    "one of `id`, `name`, `description`, `version`, `icon`, `run`, `tools`, `skills`, "
    "`requires`, `min_app_version`, `tags`, `author`, `homepage`, `data_access`, `provides`, "
    "`ui`";

// The head of a valid manifest with `extra` (starting with a comma) after it.
std::string own_text(std::string_view extra) { return kHead + std::string(extra) + "}"; }

// A depth of 2 gives "[[]]".
std::string nest(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// "ok" or the message, which always comes with the invalid_input kind.
std::string outcome(std::string_view text) {
  auto m = parse_manifest(text);
  if (m) return "ok";
  // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and so do not
  // compile in a function that returns a string.
  EXPECT_EQ(m.error().kind(), ErrorKind::invalid_input) << text;
  return m.error().message();
}

TEST(ManifestParse, RefusalsAndTheirPlaces) {
  struct Row {
    const char* name;
    std::string text;
    std::string outcome;
  };
  // A position is the column of the last character read. The comma after the head is column 63, so
  // "watch" with its quotes spans 64 to 70 and the message says 70; the null after "tools" ends at
  // 75. A record may also be an array of its values in key order, where trailing optional ones can
  // be left out. For depth, the manifest and provides are two levels: 125 brackets make 127 and
  // pass, 126 make 128 and are refused at the last opening bracket, column 211.
  const std::vector<Row> rows = {
      {"minimal", kHead + "}", "ok"},
      {"no version", R"({"id":"demo","name":"Demo","description":"d"})",
       kMalformed + "missing field `version` at line 1 column 45"},
      {"foreign-only key", own_text(R"(,"watch":true)"),
       kUnknown + "unknown field `watch`, expected " + kManifestKeys + " at line 1 column 70"},
      {"page tool key", own_text(R"(,"ui":{"tool":"t"})"),
       kUnknown + "unknown field `tool`, expected `entry` at line 1 column 75"},
      {"override key", own_text(R"(,"run":{"command":"x","linux":{"command":"y","env":{}}})"),
       kUnknown + "unknown field `env`, expected `command` or `args` at line 1 column 112"},
      {"repeated name",
       R"({"id":"demo","name":"Demo","name":"Again","description":"d","version":"1"})",
       kMalformed + "duplicate field `name` at line 1 column 33"},
      {"null tools", own_text(R"(,"tools":null)"),
       kMalformed + "invalid type: null, expected a sequence at line 1 column 75"},
      {"null provides", own_text(R"(,"provides":null)"),
       kMalformed + "invalid type: null, expected struct Provides at line 1 column 78"},
      {"null icon, run and ui", own_text(R"(,"icon":null,"run":null,"ui":null)"), "ok"},
      {"number in env", own_text(R"(,"run":{"command":"x","env":{"A":5}})"),
       kMalformed + "invalid type: integer `5`, expected a string at line 1 column 96"},
      {"preset without prompt", own_text(R"(,"provides":{"ask":[{"title":"t"}]})"),
       kMalformed + "missing field `prompt` at line 1 column 95"},
      {"run of one value", own_text(R"(,"run":["x"])"), "ok"},
      {"run of six values",
       own_text(R"(,"run":["x",["a"],{"K":"v"},null,{"command":"m"},["linux-only"]])"), "ok"},
      // Placed at the first value past the record's keys.
      {"run of seven values", own_text(R"(,"run":["x",[],{},null,null,null,"extra"])"),
       kMalformed + "trailing characters at line 1 column 96"},
      {"empty page array", own_text(R"(,"ui":[])"),
       kMalformed + "invalid length 0, expected struct UiSpec with 1 element at line 1 column 70"},
      {"manifest of four values", R"(["demo","Demo","d","1.0.0"])", "ok"},
      {"manifest of three values", R"(["demo","Demo","d"])",
       kMalformed + "invalid length 3, expected struct Manifest with 16 elements at line 1 column 19"},
      {"empty text", "", kMalformed + "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF" + kHead + "}",
       kMalformed + "expected value at line 1 column 1"},
      {"a letter after the value", kHead + "}x",
       kMalformed + "trailing characters at line 1 column 64"},
      {"a second value", kHead + "}{}", kMalformed + "trailing characters at line 1 column 64"},
      {"white space after the value", kHead + "} \t\r\n\n", "ok"},
      {"on a later line", kHead + ",\n  \"tools\": 7}",
       kMalformed + "invalid type: integer `7`, expected a sequence at line 2 column 12"},
      // A list of texts refuses a nested list at its first element, whatever its depth.
      {"deep nest in tags", own_text(R"(,"tags":[)" + nest(128) + "]"),
       kMalformed + "invalid type: sequence, expected a string at line 1 column 71"},
      {"deepest value kept", own_text(R"(,"provides":{"symbols":)" + nest(125) + "}"), "ok"},
      {"one level too deep", own_text(R"(,"provides":{"symbols":)" + nest(126) + "}"),
       kMalformed + "recursion limit exceeded at line 1 column 211"},
      // Only the words are looked for, wherever they stand.
      {"the words in a value", own_text(R"(,"tags":"unknown field")"),
       kUnknown +
           R"(invalid type: string "unknown field", expected a sequence at line 1 column 85)"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(row.text), row.outcome) << row.name;
}

TEST(ManifestParse, KeepsWhatTheFileSays) {
  // The text holds the cases where a reader might tidy up: spaces around the name, a tool listed
  // twice, env keys out of order with C given twice, and presets in both object and array form.
  const std::string text = R"({"id":"demo","name":" Demo ","description":"d","version":"1.0.0",
    "icon":"web/icon.png","tools":["read","read"],"skills":["skills/a"],"requires":["python3"],
    "min_app_version":"0.5.0","tags":["x"],"author":"A","homepage":"https://example.com",
    "data_access":["tags"],
    "run":{"command":"bin/tool","args":["--a"],"env":{"B":"1","A":"2","C":"1","C":"3"},
           "macos":{"command":"bin/mac","args":[]}},
    "provides":{"ask":[{"title":"t","prompt":"p"},["t2","s2","p2"]],"symbols":[]},
    "ui":{"entry":"web/index.html"}})";
  auto m = parse_manifest(text);
  ASSERT_TRUE(m) << m.error().message();
  // Parsing does not trim or remove repeats; judging the content is left to validate_manifest,
  // which reports a repeated tool.
  EXPECT_EQ(m->name, " Demo ");
  EXPECT_EQ(m->tools, (std::vector<std::string>{"read", "read"}));
  // The member has a trailing underscore because requires is a keyword in C++20.
  EXPECT_EQ(m->requires_, std::vector<std::string>{"python3"});
  EXPECT_EQ(m->min_app_version, "0.5.0");
  ASSERT_TRUE(m->run);
  // In a free map the later of two equal keys wins, so C is "3". A repeated key of the manifest
  // itself is refused as a duplicate field.
  const std::map<std::string, std::string> env{{"A", "2"}, {"B", "1"}, {"C", "3"}};
  EXPECT_EQ(m->run->env, env);
  ASSERT_TRUE(m->run->macos);
  // An empty list stays distinct from no list: here it would clear the base arguments for macOS,
  // where an absent one would inherit them.
  EXPECT_EQ(m->run->macos->args, std::vector<std::string>{});
  EXPECT_FALSE(m->run->linux);
  // Fatal, since the lines below index both presets.
  ASSERT_EQ(m->provides.ask.size(), 2u);
  // A preset without sub reads as empty text, whereas one without prompt is refused.
  EXPECT_EQ(m->provides.ask[0].sub, "");
  // The array form fills title, sub and prompt by position.
  EXPECT_EQ(m->provides.ask[1].sub, "s2");
  // An empty list is a value the reserved key holds; null would be none.
  EXPECT_EQ(m->provides.symbols, quarn_core::json::Value(quarn_core::json::Array{}));
  EXPECT_FALSE(m->provides.templates);
  EXPECT_EQ(m->ui->entry, "web/index.html");
  // No compat means the text was read in our own form.
  EXPECT_FALSE(m->compat);
}

TEST(ManifestParse, AbsentAndNullReadTheSame) {
  auto bare = parse_manifest(kHead + "}");
  // Null stands for absence in the optional fields, including those inside provides. It does not
  // for provides itself or for tools, which refuse null in the table above.
  auto nulls = parse_manifest(
      own_text(R"(,"icon":null,"run":null,"min_app_version":null,"author":null,"homepage":null,)"
          R"("ui":null,"provides":{"driver":null,"symbols":null,"templates":null})"));
  auto empty_provides = parse_manifest(own_text(R"(,"provides":{})"));
  ASSERT_TRUE(bare && nulls && empty_provides);
  // Compares whole manifests, so a field that kept a trace of the null would show.
  EXPECT_EQ(*nulls, *bare);
  EXPECT_EQ(*empty_provides, *bare);
  EXPECT_EQ(bare->provides, quarn_plugins::manifest::Provides{});
}

}  // namespace
