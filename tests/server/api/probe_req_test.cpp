#include <gtest/gtest.h>

#include <string>

#include "core/record/record.hpp"
#include "server/api/probe_req.hpp"

namespace {

namespace record = quarn_core::record;
using halvane::api::ProbeReq;

// "none", the address in brackets, or the error text.
std::string from_text(std::string_view in) {
  auto r = record::from_text<ProbeReq>(in);
  if (!r) return r.error().text();
  return r->ulto_url ? "[" + *r->ulto_url + "]" : "none";
}

// The address is taken as given, empty included; absent and null are the
// configured one. No key is required, so even `[]` reads.
TEST(ProbeReqRecord, Reads) {
  const struct {
    std::string in, want;
  } rows[] = {
      {"{}", "none"},
      {"[]", "none"},
      {R"({"ulto_url":null})", "none"},
      {"[null]", "none"},
      {R"({"ulto_url":""})", "[]"},
      {R"({"ulto_url":"  "})", "[  ]"},
      {R"({"other":1,"ulto_url":"http://127.0.0.1:9"})", "[http://127.0.0.1:9]"},
      {R"(["http://127.0.0.1:9"])", "[http://127.0.0.1:9]"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"({"ulto_url":"a","ulto_url":"b"})", "duplicate field `ulto_url` at line 1 column 26"},
      {R"({"ulto_url":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"true", "invalid type: boolean `true`, expected struct ProbeReq at line 1 column 4"},
  };
  for (const auto& r : rows) EXPECT_EQ(from_text(r.in), r.want) << r.in;
}

}  // namespace
