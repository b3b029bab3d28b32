// Reading a change request from text and from a JSON value: every action with
// its defaults, the rules of the `action` word, the fields' own rules, the
// array form, and the nested records' own messages.

#include "server/plans/plan_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/json/reader.hpp"
#include "core/record/read.hpp"

namespace {

namespace core_json = quarn_core::json;
namespace record = quarn_core::record;
namespace q = halvane::plans::request;
using halvane::plans::PlanRequest;
using halvane::plans::read_plan_request;
using halvane::plans::read_plan_request_text;

// Row messages are compared whole, so the order, the backticks and the commas here must match the
// reader's list exactly. A new action needs its word added at the same position as in that list,
// or both unknown-variant rows fail.
const std::string kFourteenWords =
    "`save_screen`, `patch_screen`, `delete_screen`, `auto_bind`, `rename_tag`, `delete_tag`, "
    "`upsert_alarm_rule`, `upsert_channel`, `delete_channel`, `upsert_tags`, `install_plugin`, "
    "`rollback_plugin`, `uninstall_plugin`, `push_project`";

// Builds an expected JSON value, such as the two entries of `ops` in the patch_screen row.
core_json::Value value_of(std::string_view text) {
  auto out = core_json::parse(text);
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so
  // cannot stand in a function that returns one. After a failure the caller gets a default value,
  // and the test is already marked as failed.
  EXPECT_TRUE(out) << text;
  return out ? std::move(*out) : core_json::Value();
}

// Reads a nested record on its own, to serve as the expected member of a request. T must be
// default-constructible, since an unreadable text is reported and then replaced by `T{}`.
template <class T>
T read_as(std::string_view text) {
  auto out = record::from_text<T>(text);
  EXPECT_TRUE(out) << text << ": " << out.error().text();
  return out ? *out : T{};
}

// The message of the nested record's own reader, for the same members.
template <class T>
std::string own_message(std::string_view text) {
  // Lets the refusal rows for nested records follow the record's own wording instead of a copy of
  // it. If the record accepted the text, the result would be the bare word "read", which is no
  // refusal message, so the row would fail rather than pass unnoticed.
  auto out = record::from_text<T>(text);
  return out ? "read" : out.error().message();
}

// One input and its expected outcome. The alternative held in `want` decides whether `check`
// demands a successful read or a refusal.
struct Row {
  std::string in;
  // The request, or the error message (without position), or a part of it.
  std::variant<PlanRequest, std::string> want;
  // Parsing `{"id":"a","id":"b"}` into a value leaves one `id`, so the duplicate can be refused
  // only while reading text. Such rows skip the second road.
  bool text_only = false;    // a JSON value holds one of two equal keys only
  // Has no effect when `want` holds a request, since `check` returns before looking at it. Being
  // the last member, it is set in the table as `false, true`, with `text_only` spelled out first.
  bool message_part = false;  // `want` is a part of the message
};

// Uses `message()` and not `text()`, so that one expected string fits both roads.
std::string outcome_message(const record::DecodeResult<PlanRequest>& got) {
  return got ? "read " + std::string(halvane::plans::action_word(*got)) : got.error().message();
}

// Compares one result with its row. The ASSERT macros here leave only this function, so after a
// mismatch the caller still goes on to the other road and the later rows.
void check(const Row& row, const record::DecodeResult<PlanRequest>& got, const char* road) {
  SCOPED_TRACE(road);
  if (const auto* want = std::get_if<PlanRequest>(&row.want)) {
    // The streamed part is evaluated only on failure, so `error()` is not touched on a successful
    // read; the `*got` streamed after ASSERT_FALSE relies on the same rule.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *want);
    return;
  }
  const std::string& want = std::get<std::string>(row.want);
  ASSERT_FALSE(got) << "read " << halvane::plans::action_word(*got);
  if (row.message_part)
    EXPECT_NE(outcome_message(got).find(want), std::string::npos) << outcome_message(got);
  else
    EXPECT_EQ(outcome_message(got), want);
}

TEST(PlanRequestRead, ActionsDefaultsAndRefusalsFromTextAndFromValues) {
  // These four texts are both spliced into a request and read alone through `read_as`. Their rows
  // therefore prove that the nested record arrives unchanged, not that its own defaults are right.
  const std::string screen = R"({"id":"s1","title":"泵房","archetype":"process"})";
  const std::string rule = R"({"id":"","name":"高","tag":"T1","threshold":1})";
  const std::string channel = R"({"id":"plc-1","name":"一号","kind":"sim"})";
  const std::string tag = R"({"name":"T1"})";
  const Row rows[] = {
      // Each action with its defaults; texts are kept untrimmed.
      {R"({"action":"save_screen","screen":)" + screen + "}",
       PlanRequest(q::SaveScreen{read_as<quarn_core::screen::Screen>(screen), false})},
      {R"({"action":"patch_screen","id":" s1 ","ops":[{"op":"x"},1],"sync_tags":true})",
       PlanRequest(q::PatchScreen{" s1 ", {value_of(R"({"op":"x"})"), value_of("1")},
                                  true})},
      {R"({"action":"delete_screen","id":"s1"})", PlanRequest(q::DeleteScreen{"s1", false})},
      {R"({"action":"auto_bind","id":"s1"})",
       PlanRequest(q::AutoBind{"s1", 60, false, false, std::nullopt})},
      {R"({"action":"auto_bind","id":"s1","ulto_url":null,"min_score":20})",
       PlanRequest(q::AutoBind{"s1", 20, false, false, std::nullopt})},
      {R"({"action":"auto_bind","id":"s1","ulto_url":"http://127.0.0.1:1","overwrite":true,)"
       R"("include_ulto":true,"min_score":95})",
       PlanRequest(q::AutoBind{"s1", 95, true, true, "http://127.0.0.1:1"})},
      {R"({"from":"A","to":"B","action":"rename_tag"})", PlanRequest(q::RenameTag{"A", "B"})},
      {R"({"action":"delete_tag","name":"T1","id":"ignored"})", PlanRequest(q::DeleteTag{"T1"})},
      {R"({"action":"upsert_alarm_rule","rule":)" + rule + "}",
       PlanRequest(q::UpsertAlarmRule{read_as<quarn_core::alarm::AlarmRule>(rule)})},
      {R"({"action":"upsert_channel","channel":)" + channel + "}",
       PlanRequest(q::UpsertChannel{read_as<quarn_core::channel::ChannelConfig>(channel)})},
      {R"({"action":"delete_channel","id":"plc-1"})", PlanRequest(q::DeleteChannel{"plc-1", false})},
      {R"({"action":"upsert_tags","tags":[)" + tag + "]}",
       PlanRequest(q::UpsertTags{{read_as<quarn_core::tag_table::TagDef>(tag)}})},
      {R"({"action":"install_plugin","path":"/opt/p"})", PlanRequest(q::InstallPlugin{"/opt/p"})},
      {R"({"action":"rollback_plugin","id":"p1"})", PlanRequest(q::RollbackPlugin{"p1"})},
      {R"({"action":"uninstall_plugin","id":"p1"})", PlanRequest(q::UninstallPlugin{"p1"})},
      {R"({"action":"push_project","target":"line-2"})",
       PlanRequest(q::PushProject{"line-2", true})},
      // The array form: the word, then the fields by position; defaults fill a short tail.
      {R"(["delete_tag","T1"])", PlanRequest(q::DeleteTag{"T1"})},
      {R"(["push_project","line-2"])", PlanRequest(q::PushProject{"line-2", true})},
      {R"(["auto_bind"])",
       "invalid length 0, expected struct variant PlanRequest::AutoBind with 5 elements"},
      {R"(["rename_tag","A"])",
       "invalid length 1, expected struct variant PlanRequest::RenameTag with 2 elements"},
      // The action word.
      {R"({"name":"T1"})", "missing field `action`"},
      {R"({"action":"Delete_Tag","name":"T1"})",
       "unknown variant `Delete_Tag`, expected one of " + kFourteenWords},
      {R"({"action":"delete_tag ","name":"T1"})",
       "unknown variant `delete_tag `, expected one of " + kFourteenWords},
      {R"({"action":5,"name":"T1"})", "expected", false, true},
      {R"({"action":"delete_tag","action":"delete_tag","name":"T1"})",
       "duplicate field `action`", true},
      {"5", "expected internally tagged enum PlanRequest", false, true},
      {R"("delete_tag")", "expected internally tagged enum PlanRequest", false, true},
      // The fields.
      {R"({"action":"patch_screen","id":"s1"})", "missing field `ops`"},
      {R"({"action":"delete_channel","id":"a","id":"b"})", "duplicate field `id`", true},
      {R"({"action":"auto_bind","id":"s1","min_score":-5})", "expected u32", false, true},
      {R"({"action":"auto_bind","id":"s1","min_score":1.5})", "expected u32", false, true},
      {R"({"action":"delete_screen","id":"s1","cleanup_related":null})", "expected a boolean",
       false, true},
      {R"({"action":"upsert_tags","tags":[{"desc":"x"}]})",
       own_message<quarn_core::tag_table::TagDef>(R"({"desc":"x"})")},
      {R"({"action":"upsert_alarm_rule","rule":{}})",
       own_message<quarn_core::alarm::AlarmRule>("{}")},
      {R"({"action":"save_screen","screen":{"id":"s1"}})",
       own_message<quarn_core::screen::Screen>(R"({"id":"s1"})")},
  };
  // Each row goes through the text reader first and then, unless it is text-only, through a parsed
  // value, with the same expectation for both.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    check(row, read_plan_request_text(row.in), "text");
    if (row.text_only) continue;
    auto value = core_json::parse(row.in);
    // Unlike a failure inside `check`, this one ends the whole test, because there would be no
    // value to move from. Every row that is not text-only must therefore be well-formed JSON, even
    // when the request itself is refused.
    ASSERT_TRUE(value) << row.in;
    check(row, read_plan_request(std::move(*value)), "value");
  }
}

// A value keeps the last of two equal keys, so it reads where the text is refused.
TEST(PlanRequestRead, AValueHoldsTheLastOfTwoEqualKeys) {
  // The same input is refused as text in the table above, with "duplicate field `id`".
  auto value = core_json::parse(R"({"action":"delete_channel","id":"a","id":"b"})");
  ASSERT_TRUE(value);
  auto got = read_plan_request(std::move(*value));
  ASSERT_TRUE(got) << got.error().text();
  // The later `b` wins over `a`, and the flag that the input leaves out takes its default, false.
  EXPECT_EQ(*got, PlanRequest(q::DeleteChannel{"b", false}));
}

}  // namespace
