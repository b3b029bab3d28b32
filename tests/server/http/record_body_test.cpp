// The tag, channel, data-source, batch-rename and probe records as request
// bodies, through the extraction the router runs before the handler.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "server/support/beast_request.hpp"
#include "collect/realtime/collect_config.hpp"
#include "core/channel/config.hpp"
#include "core/record/record.hpp"
#include "core/tag_table/batch_rename.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/api/probe_req.hpp"
#include "support/run_awaitable.hpp"
#include "server/support/body_refusals.hpp"

namespace {

namespace record = quarn_core::record;
namespace api = halvane::api;
using halvane_test::BeastRequest;
using halvane_test::raw_request;

using halvane_test::kJsonHeader;
using halvane_test::k400;
using halvane_test::k422;

// Renders a refusal and checks its content type on the way, so each refused row in this file also
// proves that the answer is plain text. The check is an EXPECT, so a wrong header fails the test
// but the text is still returned and compared.
std::string answer(const halvane::http::Response& r) {
  EXPECT_EQ(r.headers().first("Content-Type"), "text/plain; charset=utf-8");
  return std::to_string(r.status()) + " " + std::string(r.body_text());
}

// "ok {compact record}" or "{status} {body}" of the refusal.
template <class T>
std::string extract(std::string_view body) {
  // The request is built on this io_context, which therefore has to be declared first and
  // destroyed last.
  boost::asio::io_context ioc;
  BeastRequest req(ioc, raw_request(kJsonHeader, body));
  auto r = halvane_test::run_awaitable(ioc, halvane::http::extract_json<T>(req.request()));
  // The record is read only after this test, because a refused extraction holds a response and no
  // value.
  if (!r) return answer(r.error());
  return "ok " + record::to_compact(*r);
}

using quarn_collect::realtime::CollectConfig;
using quarn_core::channel::ChannelConfig;
using quarn_core::tag_table::BatchRenameRequest;
using quarn_core::tag_table::TagDef;

TEST(RecordBodies, StatusPathAndPosition) {
  // Shared wording for a wrong channel kind. The list is part of the expected text, so the order
  // of the names counts.
  const std::string kinds = "one of `sim`, `ulto`, `plugin_driver`";
  // One table covers four record types because each row carries the `extract` instantiation it
  // needs as a function pointer. To test another record, add a row with its own instantiation.
  const struct {
    std::string (*run)(std::string_view);
    // Columns count bytes: in `{"desc":"泵"}` the character takes three, which puts the closing
    // brace at 14. 256 is one past the largest u8, and 1e999 overflows a double, which is a 400
    // and not a 422. Null for `kind`, a variant, is 400, while null for `prefix`, a string, is
    // 422. A repeated record field is refused, but inside the free-form `params` a repeated key is
    // accepted and the last value wins, so `"a"` ends as `"x"`.
    std::string body, want;
  } rows[] = {
      // Tag bodies: the record's own faults carry no path.
      {extract<TagDef>, R"({"desc":"泵"})", k422 + "missing field `name` at line 1 column 14"},
      {extract<TagDef>, "[]",
       k422 + "invalid length 0, expected struct TagDef with 20 elements at line 1 column 2"},
      {extract<TagDef>, R"({"name":"T1"} x)", k400 + "trailing characters at line 1 column 15"},
      {extract<TagDef>, R"({"name":"T1","kind":null})",
       k400 + "kind: expected value at line 1 column 21"},
      {extract<TagDef>, R"({"name":"T1","kind":"Calc"})",
       k422 + "kind: unknown variant `Calc`, expected one of `io`, `internal`, `calc`, `system` "
              "at line 1 column 26"},
      {extract<TagDef>, R"({"name":"T1","decimals":256})",
       k422 + "decimals: invalid value: integer `256`, expected u8 at line 1 column 27"},
      {extract<TagDef>, R"({"name":"T1","initial_value":{"v":1}})",
       k422 + "initial_value: data did not match any variant of untagged enum PointValue "
              "at line 1 column 36"},
      {extract<TagDef>, R"({"name":"T1","lo":1e999})",
       k400 + "lo: number out of range at line 1 column 23"},
      // The data-source body: a failing channel is named by its position.
      {extract<CollectConfig>,
       R"({"mode":"ulto","channels":[{"id":"gw1","kind":"ulto"},{"id":"s1","kind":"Sim"}]})",
       k422 + "channels[1].kind: unknown variant `Sim`, expected " + kinds +
           " at line 1 column 77"},
      {extract<CollectConfig>, R"({"channels":[{"id":"a"},{"id":"b","timeout_ms":-5}]})",
       k422 + "channels[1].timeout_ms: invalid value: integer `-5`, expected u64 "
              "at line 1 column 49"},
      {extract<CollectConfig>, R"({"mode":"Ulto"})",
       k422 + "mode: unknown variant `Ulto`, expected `sim` or `ulto` at line 1 column 14"},
      {extract<CollectConfig>, R"({"poll_interval_ms":1000,"poll_interval_ms":500})",
       k422 + "duplicate field `poll_interval_ms` at line 1 column 43"},
      // Channel bodies.
      {extract<ChannelConfig>, R"({"name":"c"})", k422 + "missing field `id` at line 1 column 12"},
      {extract<ChannelConfig>, R"({"id":"c1","kind":5})",
       k400 + "kind: expected value at line 1 column 19"},
      {extract<ChannelConfig>, R"({"id":"c1","params":{"a":[1,{"b":2}],"a":"x"}})",
       R"(ok {"id":"c1","name":"","kind":"sim","protocol":"","enabled":true,)"
       R"("default_poll_ms":2000,"timeout_ms":2500,"params":{"a":"x"}})"},
      // Batch rename.
      {extract<BatchRenameRequest>, R"({"names":"T1"})",
       k422 + R"(names: invalid type: string "T1", expected a sequence at line 1 column 13)"},
      {extract<BatchRenameRequest>, R"({"names":["T1"],"prefix":null})",
       k422 + "prefix: invalid type: null, expected a string at line 1 column 29"},
  };
  // The body is printed on a mismatch, since the rows have no labels.
  for (const auto& r : rows) EXPECT_EQ(r.run(r.body), r.want) << r.body;
}

// The probe body is optional: without a Content-Type header there is none,
// whatever is sent; with it, the body is read like any JSON body.
TEST(RecordBodies, ProbeBodyIsOptional) {
  // The return type is spelled out because the returns mix string literals and `std::string`,
  // which a lambda cannot deduce to one type.
  const auto probe = [](std::string_view header, std::string_view body) -> std::string {
    boost::asio::io_context ioc;
    BeastRequest req(ioc, raw_request(header, body, "/api/datasource/probe"));
    auto r =
        halvane_test::run_awaitable(ioc, halvane::http::extract_optional_json<api::ProbeReq>(req.request()));
    // Three layers are opened in turn: a refusal, then an absent body, then an absent address
    // inside a body that was read. Each has its own text, so a row can tell them apart.
    if (!r) return answer(r.error());
    if (!*r) return "no body";
    // The brackets make an empty address visible: `{"ulto_url":""}` gives "address []", which
    // differs from "no address".
    return (*r)->ulto_url ? "address [" + *(*r)->ulto_url + "]" : "no address";
  };
  // An empty array and an explicit null both count as a body without an address, so null is
  // allowed here although the rename `prefix` refuses it. A number is still a type error, at
  // column 13 where it stands. Only the extraction runs, so the addresses in the rows are never
  // contacted.
  const struct {
    std::string_view header;
    std::string body, want;
  } rows[] = {
      {"", R"({"ulto_url":"http://127.0.0.1:9"})", "no body"},
      {"", "", "no body"},
      {kJsonHeader, "", k400 + "EOF while parsing a value at line 1 column 0"},
      {kJsonHeader, "{}", "no address"},
      {kJsonHeader, "[]", "no address"},
      {kJsonHeader, R"({"ulto_url":null})", "no address"},
      {kJsonHeader, R"({"ulto_url":""})", "address []"},
      {kJsonHeader, R"({"ulto_url":"http://127.0.0.1:9"})", "address [http://127.0.0.1:9]"},
      {kJsonHeader, R"({"ulto_url":5})",
       k422 + "ulto_url: invalid type: integer `5`, expected a string at line 1 column 13"},
      {"Content-Type: text/plain\r\n", "{}",
       "415 Expected request with `Content-Type: application/json`"},
  };
  // Header and body are both printed, because the same body appears under different headers with
  // different answers.
  for (const auto& r : rows) EXPECT_EQ(probe(r.header, r.body), r.want) << r.header << r.body;
}

}  // namespace
