/*
 * Checks the helpers that turn reply bodies into text fit to show: clipping, masking of the key
 * and the query, and finding the error message or the content text in parsed JSON. Each test
 * compares plain inputs with exact outputs and shares no state with the others.
 */
#include "agent/model/reply_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"
#include "support/text_cases.hpp"

namespace {

namespace json = quarn_core::json;
using quarn_agent::model::clip_body;
using quarn_agent::model::content_text;
using quarn_agent::model::error_message_of;
using quarn_agent::model::Model;
using quarn_agent::model::redact_key;

using halvane_test::parsed;

using halvane_test::repeat;

// 240 characters pass unchanged, and a longer text keeps 240 and gains an ellipsis. The last case
// would be cut far too early if bytes were counted, as "错" takes three in UTF-8.
TEST(ClipBody, CountsCharactersNotBytes) {
  EXPECT_EQ(clip_body(repeat("x", 240)), repeat("x", 240));
  EXPECT_EQ(clip_body(repeat("x", 300)), repeat("x", 240) + "…");
  EXPECT_EQ(clip_body(repeat("错", 241)), repeat("错", 240) + "…");
}

TEST(RedactKey, MasksKeyEncodedKeyAndQuery) {
  Model m;
  m.key = "sk-test/秘密+1";
  m.base_url = "https://api.example.com/v1?api_key=SECRET";
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  // The key is masked raw and percent-encoded, with hex digits in either case. The query is masked
  // together with its question mark.
  const Row rows[] = {
      {"key", "bad key sk-test/秘密+1 here", "bad key *** here"},
      {"percent-encoded key", "key=sk-test%2F%E7%A7%98%E5%AF%86%2B1&x", "key=***&x"},
      {"lower-case escapes", "sk-test%2f%e7%a7%98%e5%af%86%2b1", "***"},
      {"query echoed", "GET /v1?api_key=SECRET failed", "GET /v1*** failed"},
      {"nothing to mask", "plain", "plain"},
  };
  for (const Row& row : rows) EXPECT_EQ(redact_key(row.text, m), row.want) << row.name;

  Model no_key;
  no_key.base_url = "http://host/v1";  // no query, no key: text unchanged
  EXPECT_EQ(redact_key("a ? b", no_key), "a ? b");
  // A question mark before the scheme starts no query, so nothing is masked.
  Model query_before_scheme;
  query_before_scheme.base_url = "?x://host";
  EXPECT_EQ(redact_key("?x://host", query_before_scheme), "?x://host");
}

// An error that is not an object with a text message comes back as compact JSON; a null or missing
// error gives nothing.
TEST(ErrorMessageOf, Table) {
  struct Row {
    const char* value;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {R"({"error":{"message":"rate limited","type":"x"}})", "rate limited"},
      {R"({"error":{"message":7}})", R"({"message":7})"},
      {R"({"error":"plain"})", R"("plain")"},
      {R"({"error":null})", std::nullopt},
      {R"({"message":"top level is not an error"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(error_message_of(parsed(row.value)), row.want) << row.value;
}

// In the array row, the image and the bare string add nothing, and a text that is not a string
// falls back to content, giving "c".
TEST(ContentText, Table) {
  struct Row {
    const char* value;
    std::string want;
  };
  const Row rows[] = {
      {"null", ""},
      {R"("hi")", "hi"},
      {R"([{"type":"text","text":"a"},{"content":"b"},{"type":"image","data":"x"},"s",{"text":1,"content":"c"}])",
       "abc"},
      {"12", "12"},
      {R"({"k":true})", R"({"k":true})"},
  };
  for (const Row& row : rows) EXPECT_EQ(content_text(parsed(row.value)), row.want) << row.value;
}

}  // namespace
