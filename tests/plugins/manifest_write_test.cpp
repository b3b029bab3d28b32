// The manifest parts as the folder report writes them: which keys appear,
// which are left out, and that empty-but-set values survive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/write.hpp"
#include "plugins/manifest/parse.hpp"

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using namespace quarn_plugins::manifest;

// The report parts of a manifest read from `extra` after a valid head, as text.
std::string report_of(const std::string& extra) {
  // The head is left open, so `extra` must be empty or begin with a comma; the last brace then
  // closes the object. With `,"ui":{...}` the page becomes the fifth member, after `version`.
  auto m = parse_manifest(R"({"id":"a","name":"b","description":"c","version":"1")" + extra + "}");
  // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(m) << extra << ": " << (m ? "" : m.error().message());
  json::Object report;
  // After a failed parse the report stays empty and the text is `{}`. That matches no row, since
  // even the shortest expected text holds `provides`.
  if (m) add_report_parts(report, *m);
  return record::to_compact(json::Value(std::move(report)));
}

// Compares compact text, so key order counts too: an environment given as B, A must come out as A,
// B.
TEST(ManifestWrite, ReportParts) {
  struct Row {
    const char* name;
    std::string extra;
    std::string written;
  };
  // An empty `args` or `env` directly under `run` is dropped, yet `"args":[]` under `linux` is
  // kept, while `windows`, which gave none, gets none. Fields missing from a preset,
  // `protocol_meta` or an address rule are written with their defaults, such as `"sub":""`, but a
  // missing `browse` or `address_rule` adds no key.
  const std::vector<Row> rows = {
      {"no run and no page", "", R"({"provides":{}})"},
      {"run without arguments or environment", R"(,"run":{"command":"x","args":[],"env":{}})",
       R"({"provides":{},"run":{"command":"x"}})"},
      {"full run",
       R"(,"run":{"command":"x","args":["-v"],"env":{"B":"2","A":"1"},)"
       R"("linux":{"command":"l","args":[]},"windows":{"command":"w"}})",
       R"({"provides":{},"run":{"args":["-v"],"command":"x","env":{"A":"1","B":"2"},)"
       R"("linux":{"args":[],"command":"l"},"windows":{"command":"w"}}})"},
      {"page", R"(,"ui":{"entry":"web/index.html"})",
       R"({"provides":{},"ui":{"entry":"web/index.html"}})"},
      {"presets and reserved values",
       R"(,"provides":{"ask":[{"title":"t","prompt":"p"}],"symbols":{"z":1,"a":[]},"templates":0})",
       R"({"provides":{"ask":[{"prompt":"p","sub":"","title":"t"}],)"
       R"("symbols":{"a":[],"z":1},"templates":0}})"},
      {"driver without browse or address rule",
       R"(,"provides":{"driver":{"protocol":"m","probe":"p","read":"r",)"
       R"("protocol_meta":{"protocol":"m","display_name":"M"}}})",
       R"({"provides":{"driver":{"probe":"p","protocol":"m","protocol_meta":{"conn_params":[],)"
       R"("data_types":[],"description":"","display_name":"M","protocol":"m",)"
       R"("supports_browse":false},"read":"r"}}})"},
      {"driver with browse and address rule",
       R"(,"provides":{"driver":{"protocol":"m","probe":"p","read":"r","browse":"b",)"
       R"("protocol_meta":{"protocol":"m","display_name":"M","address_rule":{}}}})",
       R"({"provides":{"driver":{"browse":"b","probe":"p","protocol":"m","protocol_meta":)"
       R"({"address_rule":{"hint":"","pattern":"","required":false},"conn_params":[],)"
       R"("data_types":[],"description":"","display_name":"M","protocol":"m",)"
       R"("supports_browse":false},"read":"r"}}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(report_of(row.extra), row.written) << row.name;
}

}  // namespace
