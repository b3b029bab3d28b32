// The alarm, acknowledgement, history and OEE records as request bodies and
// the history query string: what the extraction answers before a handler runs.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "server/support/beast_request.hpp"
#include "core/alarm/ack_req.hpp"
#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/history/query.hpp"
#include "core/oee/config.hpp"
#include "core/record/record.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/extract/query.hpp"
#include "support/run_awaitable.hpp"
#include "server/support/body_refusals.hpp"

namespace {

namespace record = quarn_core::record;
using halvane_test::BeastRequest;
using halvane_test::raw_request;
using quarn_core::alarm::AckReq;
using quarn_core::alarm::AlarmRule;
using quarn_core::history::HistoryGroup;
using quarn_core::history::HistoryQuery;
using quarn_core::oee::OeeProjectConfig;

using halvane_test::kJsonHeader;
using halvane_test::k400;
using halvane_test::k415;
using halvane_test::k422;
// Both rows with a wrong severity quote this list, so the order of the four names is part of the
// expected answer.
const std::string kSeverities = "one of `low`, `medium`, `high`, `critical`";

// Folds the outcomes of an extraction into one string a table row can hold: the compact record
// after "ok ", "no body", or the status and body of the refusal. `if constexpr` is needed because
// an optional T has to be unwrapped twice, once from the result and once from the optional, while
// a plain record has no second layer and would not compile in that branch.
template <class T>
std::string answer(const halvane::http::Extracted<T>& r) {
  if (r) {
    if constexpr (record::is_optional_v<T>) {
      return *r ? "ok " + record::to_compact(**r) : "no body";
    } else {
      return "ok " + record::to_compact(*r);
    }
  }
  return std::to_string(r.error().status()) + " " + std::string(r.error().body_text());
}

// A request parsed in-process by Beast, its body extracted as T.
template <class T>
std::string body(std::string_view body_text, std::string_view header = kJsonHeader) {
  // Declared before the request built on it, so it is destroyed after it.
  boost::asio::io_context ioc;
  BeastRequest req(ioc, raw_request(header, body_text));
  // Drives the extraction coroutine to its end on this io_context, so the caller gets a plain
  // string and no handler is involved.
  return answer(halvane_test::run_awaitable(ioc, halvane::http::extract_json<T>(req.request())));
}

// Takes the header first and the body second, the reverse of `body`. Both are string views, so
// swapped arguments would still compile.
std::string optional_body(std::string_view header, std::string_view body_text) {
  boost::asio::io_context ioc;
  BeastRequest req(ioc, raw_request(header, body_text));
  return answer(
      halvane_test::run_awaitable(ioc, halvane::http::extract_optional_json<AckReq>(req.request())));
}

// Puts the field under test first, so its column depends on the row alone: the brace is column 1
// and `extra` starts at column 2. With `"severity":"urgent"` the key fills columns 2 to 11, the
// colon is 12 and the value ends at 20, the column the row expects. `extra` must not be empty,
// since a comma follows it.
std::string rule(std::string_view extra) {
  return "{" + std::string(extra) + R"(,"id":"r","name":"n","tag":"t","threshold":1})";
}

TEST(RecordBodies, AlarmRule) {
  struct Row {
    std::string in, answer;
  };
  // Only the four fields the JSON row sends are set. The expected text is then serialised from
  // this record, so the row also checks that the fields left out of the body take the struct's own
  // defaults.
  AlarmRule minimal;
  minimal.id = "r";
  minimal.name = "n";
  minimal.tag = "t";
  minimal.threshold = 80;
  // A string that names no variant is 422, but a bare number where a variant name belongs is 400,
  // at the number's own column 13. 4294967296 is 2^32, one past the largest u32. In the array row
  // the reported length is 4 although three elements are sent, so that number is not a count of
  // the input. The duplicate `tag` is reported where the second key ends, column 36, before its
  // value is read.
  const Row rows[] = {
      {R"({"id":"r","name":"n","tag":"t","threshold":80})", "ok " + record::to_compact(minimal)},
      {rule(R"("severity":"urgent")"), k422 + "severity: unknown variant `urgent`, expected " +
                                           kSeverities + " at line 1 column 20"},
      {rule(R"("severity":"High")"),
       k422 + "severity: unknown variant `High`, expected " + kSeverities + " at line 1 column 18"},
      {rule(R"("condition":"gt")"),
       k422 + "condition: unknown variant `gt`, expected one of `high`, `low`, `equal`, "
              "`not_equal` at line 1 column 17"},
      {rule(R"("severity":5)"), k400 + "severity: expected value at line 1 column 13"},
      {rule(R"("suppress_statuses":["a","b",null])"),
       k422 + "suppress_statuses[2]: invalid type: null, expected a string at line 1 column 34"},
      {rule(R"("delay_sec":4294967296)"),
       k422 + "delay_sec: invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {rule(R"("device_name":null)"),
       k422 + "device_name: invalid type: null, expected a string at line 1 column 19"},
      // Failures of the body's own record carry no path.
      {R"({"id":"r","name":"n","tag":"t"})",
       k422 + "missing field `threshold` at line 1 column 31"},
      {R"(["a","b","c"])",
       k422 + "invalid length 4, expected struct AlarmRule with 18 elements at line 1 column 13"},
      {rule(R"("tag":"x")"), k422 + "duplicate field `tag` at line 1 column 36"},
  };
  for (const auto& r : rows) EXPECT_EQ(body<AlarmRule>(r.in), r.answer) << r.in;
}

// Without a Content-Type header the request has no body and the handler uses
// two empty texts; with one, the body must be JSON.
TEST(RecordBodies, OptionalAcknowledgement) {
  // All three are strings, so the order matters: header, body sent, expected answer.
  struct Row {
    std::string header, in, answer;
  };
  // An empty object is still a body: it gives a record with both texts empty, which is a different
  // result from "no body".
  const std::string empty = R"(ok {"ack_by":"","note":""})";
  // An array fills the fields in order, name then note. A third element is refused with 400 at
  // column 10, where `"c"` begins, whereas the arrays that are too short in the other tables get
  // 422. An empty body with the JSON header is an error too, not an absent body.
  const Row rows[] = {
      {"", "", "no body"},
      {"", R"({"ack_by":"张三"})", "no body"},
      {std::string(kJsonHeader), "{}", empty},
      {std::string(kJsonHeader), "", k400 + "EOF while parsing a value at line 1 column 0"},
      {std::string(kJsonHeader), R"(["张三","已处理"])", R"(ok {"ack_by":"张三","note":"已处理"})"},
      {std::string(kJsonHeader), R"({"note":null})",
       k422 + "note: invalid type: null, expected a string at line 1 column 12"},
      {std::string(kJsonHeader), R"(["a","b","c"])", k400 + "trailing characters at line 1 column 10"},
      {"Content-Type: text/plain\r\n", "{}", k415},
  };
  for (const auto& r : rows) EXPECT_EQ(optional_body(r.header, r.in), r.answer) << r.header << r.in;
}

TEST(RecordBodies, HistoryGroup) {
  struct Row {
    std::string in, answer;
  };
  // Variant names are case-sensitive, so `Periodic` is refused. With two choices the message reads
  // "`a` or `b`", without the "one of" used for longer lists. A null list is a type error, while a
  // list left out becomes empty, as the first row shows.
  const Row rows[] = {
      {R"({"id":"g","name":"n"})",
       "ok " + record::to_compact(HistoryGroup{.id = "g", .name = "n", .tags = {}})},
      {R"({"id":"g","name":"n","mode":"Periodic"})",
       k422 + "mode: unknown variant `Periodic`, expected `on_change` or `periodic` at line 1 "
              "column 38"},
      {R"({"id":"g","name":"n","interval_sec":60.5})",
       k422 +
           "interval_sec: invalid type: floating point `60.5`, expected u32 at line 1 column 40"},
      {R"({"id":"g","name":"n","tags":null})",
       k422 + "tags: invalid type: null, expected a sequence at line 1 column 32"},
      {R"(["g"])",
       k422 + "invalid length 1, expected struct HistoryGroup with 10 elements at line 1 column 5"},
      {R"({"id":"g","name":"n","enabled":true,"enabled":true})",
       k422 + "duplicate field `enabled` at line 1 column 45"},
  };
  for (const auto& r : rows) EXPECT_EQ(body<HistoryGroup>(r.in), r.answer) << r.in;
}

TEST(RecordBodies, OeeConfiguration) {
  struct Row {
    std::string in, answer;
  };
  // Paths count from 0, so `shifts[1]` is the second shift. A missing field is reported against
  // its element, a wrong type against the field itself. Columns count bytes, not characters: each
  // Chinese character here takes three, so the closing brace of the night shift is column 131,
  // where counting characters would give 123.
  const Row rows[] = {
      {"{}", "ok " + record::to_compact(OeeProjectConfig{})},
      // Nothing is saved: the answer comes before the handler, naming the second shift.
      {R"({"shifts":[{"id":"day","name":"白班","start_time":"08:00","end_time":"20:00"},)"
       R"({"id":"night","name":"夜班","start_time":"20:00"}],"retention_days":180})",
       k422 + "shifts[1]: missing field `end_time` at line 1 column 131"},
      {R"({"equipments":[{"id":"e","screen_id":"s","unit_id":"u","device_name":"d",)"
       R"("ideal_cycle_sec":"12"}]})",
       k422 +
           R"(equipments[0].ideal_cycle_sec: invalid type: string "12", expected f64 at line 1 column 95)"},
      {R"({"shifts":null})",
       k422 + "shifts: invalid type: null, expected a sequence at line 1 column 14"},
  };
  for (const auto& r : rows) EXPECT_EQ(body<OeeProjectConfig>(r.in), r.answer) << r.in;
}

TEST(RecordBodies, HistoryQueryString) {
  struct Row {
    // `nullopt` is a request with no query string at all, and it must still give the defaults.
    std::optional<std::string> query;
    std::string answer;
  };
  // Each query failure is a 400 with this prefix and no line or column, unlike the body failures,
  // which are mostly 422.
  const std::string fail = "400 Failed to deserialize query string: ";
  // Unset times are left out of the record, while `tags` and `max_points` are written with their
  // defaults. The unknown key `from` is ignored. A negative `start_ms` is accepted, but
  // `max_points=-1` fails on its minus sign. A key with nothing after the equals sign is an error,
  // not an unset value.
  const Row rows[] = {
      {std::nullopt, R"(ok {"tags":"","max_points":600})"},
      {"tags=a,b&max_points=50", R"(ok {"tags":"a,b","max_points":50})"},
      {"from=1&start_ms=-5&end_ms=7",
       R"(ok {"tags":"","start_ms":-5,"end_ms":7,"max_points":600})"},
      {"max_points=-1", fail + "max_points: invalid digit found in string"},
      {"start_ms=", fail + "start_ms: cannot parse integer from empty string"},
      {"end_ms=1.5", fail + "end_ms: invalid digit found in string"},
      {"tags=a&tags=b", fail + "duplicate field `tags`"},
  };
  for (const auto& r : rows) {
    // The query is extracted from a string without a coroutine, so no io_context or request is
    // built here.
    auto q = halvane::http::extract_query<HistoryQuery>(r.query);
    EXPECT_EQ(answer(q), r.answer) << r.query.value_or("(none)");
  }
}

}  // namespace
