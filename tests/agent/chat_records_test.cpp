// The JSON forms of the stored chat records: compact in table order for the
// columns and the chat stream, the value form with sorted keys for the
// session views, and the all-or-nothing column reader.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "agent/store/chat_records.hpp"
#include "core/json/emitter.hpp"
#include "core/record/compact_read.hpp"
#include "core/record/read.hpp"

namespace {

namespace store = quarn_agent::store;
using store::ChatMessageRecord;
using store::PlanCardRecord;
using store::SessionDetail;
using store::SessionSummary;
using store::ToolStepRecord;
using store::WidgetCardRecord;

// Sets only the plain fields; warnings, blocked, blocked_reason, result_text and target_screen_id
// keep their defaults. The first expected text below depends on those defaults: no warnings, not
// blocked, an empty result text and both optionals unset. Tests change a copy, so new values set
// here alter several expected texts at once.
PlanCardRecord plain_card() {
  PlanCardRecord c;
  c.plan_id = "plan-1";
  c.action = "save_screen";
  c.summary = "保存画面 line1";
  c.items = {"a", "b"};
  c.status = "pending";
  return c;
}

// Each row pins the exact bytes of a one-card column and then reads them back, so a change of key
// order, a dropped key or a lost value shows up. An unset blocked_reason or target_screen_id
// leaves its key out altogether, while empty warnings and an empty result_text are still written.
TEST(ChatRecords, PlanCardColumnIsCompactInTableOrder) {
  PlanCardRecord full = plain_card();
  full.blocked = true;
  full.blocked_reason = "busy";
  full.warnings = {"w"};
  full.result_text = "ok";
  full.target_screen_id = "line1";
  const struct Row {
    std::string name;
    PlanCardRecord card;
    std::string text;
  } rows[] = {
      {"without reason and target", plain_card(),
       R"([{"plan_id":"plan-1","action":"save_screen","summary":"保存画面 line1","items":["a","b"],)"
       R"("warnings":[],"blocked":false,"status":"pending","result_text":""}])"},
      {"with every key", full,
       R"([{"plan_id":"plan-1","action":"save_screen","summary":"保存画面 line1","items":["a","b"],)"
       R"("warnings":["w"],"blocked":true,"blocked_reason":"busy","status":"pending",)"
       R"("result_text":"ok","target_screen_id":"line1"}])"},
  };
  for (const Row& r : rows) {
    // A column holds a list, so a single card is wrapped in a vector and the expected texts carry
    // the outer brackets.
    const std::string text = store::encode_column(std::vector{r.card});
    EXPECT_EQ(text, r.text) << r.name;
    auto back = store::decode_plan_cards(text);
    // Stops the test before the dereference below, which needs a value, and prints the reader's
    // error instead.
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, std::vector{r.card}) << r.name;
  }
  // No cards gives an empty JSON list, not an empty string, and that text must be readable again:
  // "[]" is also a row of the quick reader test.
  EXPECT_EQ(store::encode_column(std::vector<PlanCardRecord>{}), "[]");
  EXPECT_EQ(store::to_compact(WidgetCardRecord{"w-1", "趋势"}), R"({"id":"w-1","title":"趋势"})");
  // A single record is written without list brackets. The keys follow the table, with title before
  // message_count and created_at, so this text differs from the sorted value form of the same
  // record. A count of zero is written, not left out.
  EXPECT_EQ(store::to_compact(SessionSummary{"s-1", "新对话", 0, "2026-01-01 08:00:00",
                                             "2026-01-01 08:00:01"}),
            R"({"id":"s-1","title":"新对话","message_count":0,)"
            R"("created_at":"2026-01-01 08:00:00","updated_at":"2026-01-01 08:00:01"})");
}

TEST(ChatRecords, TextEscapesAndSurvivesAWriteAndARead) {
  const struct Row {
    std::string text;
    std::string written;  // between the quotes
  } rows[] = {
      {"a\nb", R"(a\nb)"},
      {"say \"hi\"", R"(say \"hi\")"},
      {"C:\\dir", R"(C:\\dir)"},
      {"\b\f\r\t", R"(\b\f\r\t)"},
      {"\x01|\x1f|\x7f", "\\u0001|\\u001f|\x7f"},
      {"温度过高，请检查", "温度过高，请检查"},
  };
  for (const Row& r : rows) {
    // The same text fills title and summary, so it is tested both before another key and as the
    // last value of the object.
    const ToolStepRecord step{"call-1", "quarn_read", r.text, true, r.text};
    const std::string text = store::encode_column(std::vector{step});
    // The rows leave out the enclosing quotes; they are added once here for both places.
    const std::string quoted = "\"" + r.written + "\"";
    EXPECT_EQ(text, R"([{"call_id":"call-1","name":"quarn_read","title":)" + quoted +
                        R"(,"ok":true,"summary":)" + quoted + "}]");
    auto back = store::decode_tool_steps(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, std::vector{step});
  }
}

// Takes one valid step, removes a single key at a time and expects an error that names that key.
// The widget lines then cover other shapes the reader must refuse.
TEST(ChatRecords, EveryKeyOfStepsAndWidgetsIsRequired) {
  const std::string step = R"({"call_id":"c","name":"n","title":"t","ok":false,"summary":"s"})";
  // Shows that the step reads while complete, so the failures in the loop can come only from the
  // erased key.
  EXPECT_TRUE(store::decode_tool_steps("[" + step + "]"));
  for (const char* key : {"call_id", "name", "title", "ok", "summary"}) {
    // Parsed afresh on each pass, so exactly one key is missing at a time. dump() writes the keys
    // sorted, with ok and summary before title, so the error must name the missing key and not
    // complain about the order.
    auto parsed = nlohmann::json::parse(step);
    parsed.erase(key);
    auto got = store::decode_tool_steps("[" + parsed.dump() + "]");
    // The error may be asked for only when there is no value, hence the fatal check first.
    ASSERT_FALSE(got) << key;
    EXPECT_NE(got.error().text().find(std::string("missing field `") + key + "`"),
              std::string::npos)
        << got.error().text();
  }
  // Blanks around the list and title before id are not the written form, yet the column must still
  // be read.
  EXPECT_TRUE(store::decode_widgets(R"( [{"title":"t","id":"w"}] )"));
  EXPECT_FALSE(store::decode_widgets(R"([{"id":"w"}])"));
  // A repeated key is an error; neither the first nor the last value wins.
  EXPECT_FALSE(store::decode_widgets(R"([{"id":"w","title":"t","id":"x"}])"));
  EXPECT_FALSE(store::decode_widgets(R"([{"id":"w","title":1}])"));
  // A lone object is refused even though its keys are right: the column must be a list.
  EXPECT_FALSE(store::decode_widgets(R"({"id":"w","title":"t"})"));
}

// The columns are read by the quick reader when they are in the written form
// and by the full reader otherwise: either way a text gives what the full
// reader gives, value or error.
TEST(ChatRecords, QuickColumnReadAgreesWithTheFullReader) {
  // The head stops after the comma behind items and the tail starts at status, so most rows supply
  // just the keys in between, with a comma at their end. The head opens the list and the tail
  // closes it.
  const std::string head = R"([{"plan_id":"p","action":"a","summary":"保存画面","items":["x","y"],)";
  const std::string tail = R"("status":"pending","result_text":""}])";
  // One card without the list brackets: substr(1) drops the leading "[" and the shortened tail
  // drops the final "]". The rows with two and five cards join copies of it with commas.
  const std::string card = head.substr(1) + R"("warnings":[],"blocked":false,)" +
                           tail.substr(0, tail.size() - 1);
  std::string many_items;
  // Builds "0号","1号" and so on up to "69号", with a comma before each element but the first. Having
  // no comma at the end, it can stand alone in a list or be followed by ",7" to make the last
  // element bad.
  for (int i = 0; i < 70; ++i) many_items += (i ? ",\"" : "\"") + std::to_string(i) + "号\"";
  const struct Row {
    std::string name;
    std::string text;
    // Speaks of the quick reader alone. False does not mean that the text is invalid: the row with
    // white space after a colon is good JSON and is merely not in the written form.
    bool quick;  // taken by the quick reader
  } rows[] = {
      {"written, no optionals", head + R"("warnings":[],"blocked":false,)" + tail, true},
      {"written, every key",
       head + R"("warnings":["w"],"blocked":true,"blocked_reason":"忙","status":"applied",)"
              R"("result_text":"ok","target_screen_id":"line1"}])",
       true},
      {"empty list", "[]", true},
      {"two cards", "[" + card + "," + card + "]", true},
      {"five cards", "[" + card + "," + card + "," + card + "," + card + "," + card + "]", true},
      {"five items, the last bad",
       R"([{"plan_id":"p","action":"a","summary":"s","items":["1","2","3","4",5],)"
       R"("warnings":[],"blocked":false,)" + tail,
       false},
      {"optional written as null", head + R"("warnings":[],"blocked":false,"blocked_reason":null,)" + tail,
       true},
      {"result text left out",
       head + R"("warnings":[],"blocked":false,"status":"pending"}])", true},
      {"keys in another order", head + R"("blocked":false,"warnings":[],)" + tail, false},
      {"undeclared key", head + R"("warnings":[],"extra":{"a":[1,2]},"blocked":false,)" + tail,
       false},
      {"white space", head + R"("warnings": [],"blocked":false,)" + tail, false},
      {"white space around the list", " " + head + R"("warnings":[],"blocked":false,)" + tail + "\n",
       false},
      {"escaped quote", head + R"("warnings":["say \"hi\""],"blocked":false,)" + tail, false},
      {"unicode escape", head + R"("warnings":["\u4fdd"],"blocked":false,)" + tail, false},
      {"invalid UTF-8", head + "\"warnings\":[\"\xff\"],\"blocked\":false," + tail, false},
      {"cut UTF-8 sequence", head + "\"warnings\":[\"\xe4\xbf\"],\"blocked\":false," + tail, false},
      {"raw control character", head + "\"warnings\":[\"a\x01\"],\"blocked\":false," + tail, false},
      {"repeated key", head + R"("warnings":[],"blocked":false,"blocked":true,)" + tail, false},
      {"required key missing", head + R"("warnings":[],"blocked":false}])", false},
      {"boolean of the wrong kind", head + R"("warnings":[],"blocked":"no",)" + tail, false},
      {"trailing comma", head + R"("warnings":[],"blocked":false,)" + tail.substr(0, tail.size() - 1) + ",]",
       false},
      {"text after the list", head + R"("warnings":[],"blocked":false,)" + tail + "x", false},
      {"cut short", head + R"("warnings":[],"blocked":fal)", false},
      {"card in array form", R"([["p","a","s",[],[],false,null,"pending","",null]])", false},
      // The quick reader checks UTF-8 as it scans each string, eight bytes at
      // a time between the characters it checks one by one: every kind of
      // sequence, next to ASCII and CJK, inside and outside the strings.
      {"two-, three- and four-byte characters",
       head + "\"warnings\":[\"\xc3\xa9\xe0\xa4\x85\xed\x9f\xbf\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"],"
              "\"blocked\":false," + tail,
       true},
      {"long mixed text", head + R"("warnings":["泵 P-101 未绑定状态点，阀 V-12 已绑定 line1"],"blocked":false,)" + tail,
       true},
      {"overlong form", head + "\"warnings\":[\"\xc0\xaf\"],\"blocked\":false," + tail, false},
      {"surrogate", head + "\"warnings\":[\"\xed\xa0\x80\"],\"blocked\":false," + tail, false},
      {"above U+10FFFF", head + "\"warnings\":[\"\xf4\x90\x80\x80\"],\"blocked\":false," + tail, false},
      {"E0 with a low second byte", head + "\"warnings\":[\"\xe0\x80\x80\"],\"blocked\":false," + tail,
       false},
      {"lone continuation byte after CJK",
       head + "\"warnings\":[\"保存画面\x80\"],\"blocked\":false," + tail, false},
      {"sequence cut by the closing quote", head + "\"warnings\":[\"保存\xe4\"],\"blocked\":false," + tail,
       false},
      {"invalid byte outside the strings", head + "\"warnings\":[]\xff,\"blocked\":false," + tail, false},
      {"escape after an eight-byte step", head + R"("warnings":["保存画面 li\ne1"],"blocked":false,)" + tail,
       false},
      {"control after CJK", head + "\"warnings\":[\"保存画面 line1\x1f\"],\"blocked\":false," + tail,
       false},
      {"DEL is no control", head + "\"warnings\":[\"a\x7f\"],\"blocked\":false," + tail, true},
      {"string cut at the end", head + R"("warnings":["保存画面 line1)", false},
      {"seventy elements", head + R"("warnings":[)" + many_items + R"(],"blocked":false,)" + tail,
       true},
      {"seventy elements, the last bad",
       head + R"("warnings":[)" + many_items + R"(,7],"blocked":false,)" + tail, false},
  };
  namespace record = quarn_core::record;
  for (const Row& r : rows) {
    // The full reader's result is the reference; no row states by hand whether its text is valid.
    const auto full = record::from_text<std::vector<PlanCardRecord>>(r.text);
    const auto got = store::decode_plan_cards(r.text);
    // The quick reader is called directly, because the result of decode_plan_cards does not show
    // which reader produced it. A quick reader that refused every text would otherwise go
    // unnoticed.
    EXPECT_EQ(record::from_written_compact<std::vector<PlanCardRecord>>(r.text).has_value(),
              r.quick)
        << r.name;
    // Both must succeed or both must fail before either side is opened below; a mismatch ends the
    // test at that row.
    ASSERT_EQ(got.has_value(), full.has_value()) << r.name;
    // Errors are compared by their text too, so a refusal by the quick reader must not leak its
    // own message.
    if (full)
      EXPECT_EQ(*got, *full) << r.name;
    else
      EXPECT_EQ(got.error().text(), full.error().text()) << r.name;
  }
}

TEST(ChatRecords, MessageListsAreLeftOutWhenEmpty) {
  ChatMessageRecord bare{7, "user", "你好", {}, {}, {}, "2026-01-01 08:00:00"};
  const auto value = store::to_value(bare);
  // as_object() below needs an object, so any other kind ends the test here.
  ASSERT_TRUE(value.is_object());
  for (const char* key : {"tool_steps", "plan_cards", "widgets"})
    EXPECT_FALSE(value.as_object().contains(key)) << key;
  // Keys come out sorted, with content first and role last, although the record is filled starting
  // with id and role.
  EXPECT_EQ(quarn_core::json::to_compact(value),
            R"({"content":"你好","created_at":"2026-01-01 08:00:00","id":7,"role":"user"})");

  // One entry in each list is enough to bring its key back, and everything else stays as in the
  // bare message.
  ChatMessageRecord full = bare;
  full.tool_steps = {{"c", "n", "t", true, "s"}};
  full.plan_cards = {plain_card()};
  full.widgets = {{"w", "t"}};
  const auto with_lists = store::to_value(full);
  for (const char* key : {"tool_steps", "plan_cards", "widgets"})
    EXPECT_TRUE(with_lists.as_object().contains(key)) << key;

  // A session without messages still writes its list.
  const SessionDetail empty{"s-1", "新对话", "a", "b", {}};
  // The lists of a message vanish when empty, but messages stays as []. The values "a" and "b" are
  // the two times, in the order created_at, updated_at.
  EXPECT_EQ(quarn_core::json::to_compact(store::to_value(empty)),
            R"({"created_at":"a","id":"s-1","messages":[],"title":"新对话","updated_at":"b"})");
}

// nlohmann-json keeps object keys in a std::map, which orders them by their
// bytes: its dump of our value form must be our text, at every depth.
TEST(ChatRecords, ValueFormSortsKeysAtEveryDepth) {
  PlanCardRecord card = plain_card();
  card.blocked_reason = "原因\n\x01";
  card.target_screen_id = "line1";
  ChatMessageRecord message{42, "assistant", "已完成 \"ok\"", {{"c", "n", "t", true, "s"}},
                            {card},  {{"w-1", "图"}},       "2026-01-01 08:00:00"};
  const SessionDetail detail{"s-1", "标题", "2026-01-01 08:00:00", "2026-01-01 08:00:05",
                             {message, message}};
  const std::string ours = quarn_core::json::to_compact(store::to_value(detail));
  // Parsing loses the key order of our text and dump() writes it back sorted and without blanks.
  // The two texts are equal only if ours was sorted already: an id written before created_at would
  // come back swapped. Differences in escaping or spacing fail here too.
  EXPECT_EQ(nlohmann::json::parse(ours).dump(), ours);
  EXPECT_TRUE(ours.starts_with(R"({"created_at":)")) << ours;

  const SessionSummary summary{"s-2", "t", 3, "a", "b"};
  const std::string listed = quarn_core::json::to_compact(store::to_value(summary));
  // Sorted, message_count stands between id and title; the compact form of the same record puts
  // title before it.
  EXPECT_EQ(listed, R"({"created_at":"a","id":"s-2","message_count":3,"title":"t","updated_at":"b"})");
}

}  // namespace
