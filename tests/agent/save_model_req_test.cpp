/*
 * Checks how a request body becomes a SaveModelReq and what the refusals say. The table test sends
 * each body through record::from_text and compares either the whole struct, starting from
 * defaults() and applying the row's edits, or the exact error text. The next test takes the other
 * path, json::parse and then record::from_value, where the array refusal names a length instead of
 * a line and column. The last one looks only for a planted key in the error text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/model/save_model_req.hpp"
#include "core/json/reader.hpp"
#include "core/record/record.hpp"

namespace {

using quarn_agent::model::SaveModelReq;
namespace record = quarn_core::record;
namespace json = quarn_core::json;

// An empty object or array must decode to this: api has a preset value, and the other fields keep
// what a fresh SaveModelReq holds.
SaveModelReq defaults() {
  SaveModelReq r;
  r.api = "chat-completions";
  return r;
}

TEST(SaveModelReq, DecodesBodies) {
  struct Row {
    std::string body;
    std::function<void(SaveModelReq&)> set;  // empty: the body is refused
    std::string error;                       // the text reader's message
  };
  // Columns in the errors count from 1 and name the last character of the offending token. The
  // text {"context_tokens": takes 18 characters, so the ten digits of 4294967296 end at column 28.
  // A null is accepted for timeout_ms but refused for context_tokens and name.
  const Row rows[] = {
      {"{}", [](SaveModelReq&) {}, ""},
      {" [ ] \n", [](SaveModelReq&) {}, ""},
      {R"({"api":""})", [](SaveModelReq& r) { r.api.clear(); }, ""},
      {R"({"timeout_ms":null})", [](SaveModelReq&) {}, ""},
      {R"({"timeout_ms":0})", [](SaveModelReq& r) { r.timeout_ms = 0; }, ""},
      {R"({"timeout_ms":18446744073709551615})", [](SaveModelReq& r) { r.timeout_ms = UINT64_MAX; },
       ""},
      {R"({"context_tokens":4294967295})", [](SaveModelReq& r) { r.context_tokens = 4294967295u; },
       ""},
      {R"({"supports_tools":false,"allow_http":true})",
       [](SaveModelReq& r) {
         r.supports_tools = false;
         r.allow_http = true;
       },
       ""},
      {R"(["n","responses"])",
       [](SaveModelReq& r) {
         // An array fills the fields by position, name first and api second; a short one leaves
         // the rest at their defaults.
         r.name = "n";
         r.api = "responses";
       },
       ""},
      {R"(["a","b","c","d","e",true,false,7,9])",
       [](SaveModelReq& r) { r = {"a", "b", "c", "d", "e", true, false, 7, 9}; }, ""},
      // Keys are case-sensitive; other keys are skipped whatever they hold.
      {R"({"Key":"x","extra":{"a":[1,{"b":[]}],"c":null}})", [](SaveModelReq&) {}, ""},
      {R"({"context_tokens":4294967296})",
       {},
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"context_tokens":-1})",
       {},
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"context_tokens":128000.0})",
       {},
       "invalid type: floating point `128000.0`, expected u32 at line 1 column 26"},
      {R"({"context_tokens":null})", {}, "invalid type: null, expected u32 at line 1 column 22"},
      {R"({"name":null})", {}, "invalid type: null, expected a string at line 1 column 12"},
      {R"({"timeout_ms":-5})", {}, "invalid value: integer `-5`, expected u64 at line 1 column 16"},
      {R"({"allow_http":"true"})",
       {},
       R"(invalid type: string "true", expected a boolean at line 1 column 20)"},
      {R"({"key":"a","key":"a"})", {}, "duplicate field `key` at line 1 column 16"},
      {R"(["","","","","",false,true,1,null,5])", {}, "trailing characters at line 1 column 35"},
      {"{} x", {}, "trailing characters at line 1 column 4"},
      {"", {}, "EOF while parsing a value at line 1 column 0"},
      {R"("x")",
       {},
       R"(invalid type: string "x", expected struct SaveModelReq at line 1 column 3)"},
      {"5", {}, "invalid type: integer `5`, expected struct SaveModelReq at line 1 column 1"},
  };
  for (const auto& r : rows) {
    auto got = record::from_text<SaveModelReq>(r.body);
    if (r.set) {
      SaveModelReq want = defaults();
      r.set(want);
      ASSERT_TRUE(got) << r.body << ": " << got.error().text();
      EXPECT_EQ(*got, want) << r.body;
    } else {
      ASSERT_FALSE(got) << r.body;
      EXPECT_EQ(got.error().text(), r.error) << r.body;
    }
  }
}

TEST(SaveModelReq, ValueReaderAgrees) {
  auto v = json::parse(R"({"api":"","timeout_ms":null,"name":"m"})");
  ASSERT_TRUE(v);
  auto got = record::from_value<SaveModelReq>(std::move(*v));
  ASSERT_TRUE(got) << got.error().text();
  SaveModelReq want = defaults();
  want.api.clear();
  want.name = "m";
  EXPECT_EQ(*got, want);

  // The text reader stops at the tenth element and calls it trailing characters. Here the array is
  // already parsed, so its full length of 10 is known.
  auto ten = json::parse(R"(["","","","","",false,true,1,null,5])");
  ASSERT_TRUE(ten);
  EXPECT_EQ(record::from_value<SaveModelReq>(std::move(*ten)).error().text(),
            "invalid length 10, expected fewer elements in array");
}

// The key is the user's secret: no refusal quotes it, wherever the fault is.
TEST(SaveModelReq, RefusalsNeverShowTheKey) {
  // Each body holds the marker and then fails for a different cause: a bad number, a wrong type, a
  // repeated key, trailing text, a missing brace. In the array the sixth element, 1, stands where
  // a boolean belongs.
  const std::string bodies[] = {
      R"({"key":"sk-secret","context_tokens":-1})", R"({"key":"sk-secret","name":5})",
      R"({"key":"sk-secret","key":"sk-secret"})",   R"({"key":"sk-secret","api":"x"} trailing)",
      R"(["n","a","u","sk-secret","m",1])",         R"({"key":"sk-secret")",
      R"({"extra":"sk-secret","allow_http":null})",
  };
  for (const auto& b : bodies) {
    auto got = record::from_text<SaveModelReq>(b);
    ASSERT_FALSE(got) << b;
    EXPECT_EQ(got.error().text().find("sk-secret"), std::string::npos) << got.error().text();
  }
}

}  // namespace
