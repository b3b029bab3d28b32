// The tool dispatcher's routing, the shared argument readers, the text of a
// tool result and the local-request rule.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/record/read.hpp"
#include "design/reference/reference.hpp"
#include "server/support/mcp_fixture.hpp"
#include "server/http/headers.hpp"
#include "server/mcp_api/call_tool.hpp"
#include "server/mcp_api/tool_args.hpp"
#include "server/mcp_api/tool_error.hpp"
#include "server/peer/peer.hpp"
#include "server/peer/local_request.hpp"
#include "server/plugins_api/tool_result.hpp"
#include "support/app/make_app_state.hpp"
#include "support/run_awaitable.hpp"
#include "support/text_cases.hpp"

namespace {

namespace core_json = quarn_core::json;
namespace mcp = halvane::mcp_api;
using halvane_test::recorded_calls;

using halvane_test::parsed;

// Takes the text of the first content block only. No step is checked, so the value must already
// have the shape of a tool result: an object whose content array holds at least one block with a
// text string.
std::string result_text(const core_json::Value& result) {
  return result.as_object().find("content")->as_array()[0].as_object().find("text")->as_string();
}

// Reads the flag's value and does not test for its presence, so isError has to be written on
// successes too; TextOfTheBlock pins it as false there.
bool result_failed(const core_json::Value& result) {
  return result.as_object().find("isError")->as_bool();
}

// The recording routes stand in for the real branches and note each call in the shared list behind
// recorded_calls(), so a row can tell which branch was reached, or that none was.
TEST(CallTool, RoutesByName) {
  halvane_test::TempDir tmp;
  const auto state = halvane_test::make_app_state(tmp);
  struct Case {
    std::string name;
    std::string reached;  // the recorded name; empty for an unknown tool
  };
  // Two prefixes lead to the plugin branch, and they count with their closing underscores:
  // "quarn_plugin_" alone is enough, "quarn_plugin" is not. The other names must match exactly, so
  // a capital letter, a trailing digit or a leading space makes the tool unknown.
  const Case cases[] = {
      {"quarn_plugin_list", "plugins:quarn_plugin_list"},
      {"quarn_plugin_", "plugins:quarn_plugin_"},
      {"quarn_plugin_x", "plugins:quarn_plugin_x"},
      {"plugin__a__b", "plugins:plugin__a__b"},
      {"plugin__", "plugins:plugin__"},
      {"quarn_check", "quarn_check"},
      {"quarn_reference", "quarn_reference"},
      {"quarn_plugin", ""},
      {"plugin_", ""},
      {"Quarn_check", ""},
      {"quarn_check2", ""},
      {" quarn_check", ""},
      {"quarn_get_screen", ""},  // a built-in name whose branch is not there
      {"", ""},
  };
  for (const Case& c : cases) {
    // The list outlives a single call. Without this the size check below would also count the
    // calls of earlier rows.
    recorded_calls().clear();
    const core_json::Value result = halvane_test::run_awaitable(
        mcp::call_tool(halvane_test::recording_routes(), *state, c.name, core_json::Object{}, true));
    if (c.reached.empty()) {
      EXPECT_TRUE(recorded_calls().empty()) << c.name;
      EXPECT_TRUE(result_failed(result)) << c.name;
      // The name is echoed as it was sent, leading space included, and an empty name ends the
      // message right after the colon. The text itself is JSON indented by two spaces.
      EXPECT_EQ(result_text(result), "{\n  \"error\": \"未知的 MCP 工具：" + c.name + "\"\n}")
          << c.name;
    } else {
      // Must stop the test on failure, because the next lines index element 0.
      ASSERT_EQ(recorded_calls().size(), 1u) << c.name;
      EXPECT_EQ(recorded_calls()[0].name, c.reached);
      // The dispatcher was called with local set to true, and the branch has to receive that same
      // answer to decide on local-only work.
      EXPECT_TRUE(recorded_calls()[0].local);
    }
  }
}

// A value that is no object acts like an object without keys: nothing is thrown, and each reader
// gives its own answer for an absent argument. For arg_unless_false that answer is true.
TEST(CallTool, ArgumentsThatAreNoObjectLeaveEveryArgumentAbsent) {
  for (const std::string args : {"[1,2]", "5", "null", "\"id\""}) {
    const core_json::Value v = parsed(args);
    EXPECT_EQ(mcp::arg_value(v, "id"), nullptr) << args;
    EXPECT_FALSE(mcp::arg_text(v, "id")) << args;
    EXPECT_TRUE(mcp::arg_names(v, "tags").empty()) << args;
    EXPECT_TRUE(mcp::arg_unless_false(v, "sync_tags")) << args;
  }
}

// Uses the overload without a routes argument. The name still decides the wording: each plugin
// prefix has its own message, and other names get the general one for an unknown tool.
TEST(CallTool, TheRealDispatcherAnswersWithoutBranchesOrPlugins) {
  halvane_test::TempDir tmp;
  const auto state = halvane_test::make_app_state(tmp);
  const std::pair<std::string, std::string> cases[] = {
      {"quarn_plugin_x", "未知的插件工具：quarn_plugin_x"},
      {"plugin__a__b",
       "插件工具 plugin__a__b 没有借给 AI（插件没装、已停用、没运行，或用户没在插件页勾选借出）"},
      {"no_such_tool", "未知的 MCP 工具：no_such_tool"},
  };
  for (const auto& [name, message] : cases) {
    const core_json::Value result =
        halvane_test::run_awaitable(mcp::call_tool(*state, name, core_json::Value(), false));
    // Comparing the whole result in compact form covers the isError flag and the block layout as
    // well as the message.
    EXPECT_EQ(core_json::to_compact(result),
              core_json::to_compact(halvane::plugins_api::tool_error(message)))
        << name;
  }
}

// The reference branch answers the catalogue itself, whatever the arguments.
TEST(CallTool, TheReferenceToolAnswersTheCatalogue) {
  halvane_test::TempDir tmp;
  const auto state = halvane_test::make_app_state(tmp);
  // The last form parses to null and not to an object, so the branch must not depend on receiving
  // one.
  for (const std::string args : {"{}", R"({"x":1})", "null"}) {
    const core_json::Value result = halvane_test::run_awaitable(
        mcp::call_tool(*state, "quarn_reference", parsed(args), false));
    EXPECT_EQ(core_json::to_compact(result),
              core_json::to_compact(halvane::plugins_api::tool_result(
                  quarn_design::reference::reference_catalog(), false)))
        << args;
    EXPECT_FALSE(result_failed(result));
  }
}

TEST(ToolArgs, Readers) {
  // The numbers sit on the borders between readers: "two" and "exp" are whole in value but written
  // as floating point, "big" is the largest unsigned 64-bit value, and "max" and "min" are the
  // signed limits.
  const core_json::Value args = parsed(R"({
    "s": "  a b  ", "blank": " ", "n": 3, "neg": -1, "frac": 2.5, "exp": 1e2, "two": 2.0,
    "big": 18446744073709551615, "max": 9223372036854775807, "min": -9223372036854775808,
    "t": true, "f": false, "str_true": "true", "nul": null,
    "names": [" A ", "", "  ", 5, null, "B", ["C"]], "arr": [1], "obj": {"k": 1}
  })");
  // Text.
  EXPECT_EQ(mcp::arg_text(args, "s"), "  a b  ");
  EXPECT_EQ(mcp::arg_trimmed(args, "s"), "a b");
  // A blank string is present but empty after trimming, which differs from the absent result that
  // a number or null gives.
  EXPECT_EQ(mcp::arg_trimmed(args, "blank"), "");
  for (const char* absent : {"n", "t", "nul", "arr", "missing"}) {
    EXPECT_FALSE(mcp::arg_text(args, absent)) << absent;
    EXPECT_FALSE(mcp::arg_trimmed(args, absent)) << absent;
  }
  // Booleans.
  EXPECT_EQ(mcp::arg_bool(args, "t"), true);
  EXPECT_EQ(mcp::arg_bool(args, "f"), false);
  // The text "true" is not converted. arg_bool reports it as absent, and arg_unless_false
  // therefore stays true, since only a real false switches it off.
  for (const char* absent : {"str_true", "n", "nul", "missing"}) {
    EXPECT_FALSE(mcp::arg_bool(args, absent)) << absent;
    EXPECT_TRUE(mcp::arg_unless_false(args, absent)) << absent;
  }
  EXPECT_FALSE(mcp::arg_unless_false(args, "f"));
  EXPECT_TRUE(mcp::arg_unless_false(args, "t"));
  // Counts.
  EXPECT_EQ(mcp::arg_count(args, "n"), 3u);
  EXPECT_EQ(mcp::arg_count(args, "big"), UINT64_MAX);
  // A count must be written as a non-negative integer: 2.0 and 1e2 are refused for their form
  // although their values are whole.
  for (const char* absent : {"neg", "frac", "exp", "two", "s", "t", "nul", "missing"})
    EXPECT_FALSE(mcp::arg_count(args, absent)) << absent;
  // Times.
  EXPECT_EQ(mcp::arg_time_ms(args, "n"), 3);
  EXPECT_EQ(mcp::arg_time_ms(args, "neg"), -1);
  EXPECT_EQ(mcp::arg_time_ms(args, "max"), INT64_MAX);
  EXPECT_EQ(mcp::arg_time_ms(args, "min"), INT64_MIN);
  // "big" is a valid count but exceeds the signed range, so here it is absent instead of wrapping
  // to a negative time.
  for (const char* absent : {"big", "frac", "two", "s", "missing"})
    EXPECT_FALSE(mcp::arg_time_ms(args, absent)) << absent;
  // Numbers.
  EXPECT_EQ(mcp::arg_number(args, "frac"), 2.5);
  EXPECT_EQ(mcp::arg_number(args, "neg"), -1.0);
  // Unlike the integer readers, this one takes any JSON number, with a fraction, exponent or sign.
  EXPECT_EQ(mcp::arg_number(args, "exp"), 100.0);
  for (const char* absent : {"s", "t", "nul", "missing"})
    EXPECT_FALSE(mcp::arg_number(args, absent)) << absent;
  // Name lists.
  EXPECT_EQ(mcp::arg_names(args, "names"), (std::vector<std::string>{"A", "B"}));
  // A lone string is not read as a list of one name.
  EXPECT_TRUE(mcp::arg_names(args, "s").empty());
  EXPECT_TRUE(mcp::arg_names(args, "missing").empty());
  // Any value.
  ASSERT_NE(mcp::arg_value(args, "nul"), nullptr);
  // arg_value keeps an explicit null apart from a missing key; the typed readers above treat both
  // as absent.
  EXPECT_TRUE(mcp::arg_value(args, "nul")->is_null());
  EXPECT_EQ(*mcp::arg_value(args, "obj"), parsed(R"({"k":1})"));
  EXPECT_EQ(mcp::arg_value(args, "missing"), nullptr);
}

struct Probe {
  std::string id;
  std::int64_t n = 0;
};
// Only "id" is required, so leaving it out gives the missing-field message below, while "n" can
// fail only through a value of the wrong type.
constexpr auto record_table(std::type_identity<Probe>) {
  namespace r = quarn_core::record;
  return r::table<Probe>("Probe", r::required("id", &Probe::id), r::defaulted("n", &Probe::n));
}

TEST(ToolArgs, MessageForms) {
  const quarn_core::Error failed =
      quarn_core::Error("磁盘已满").context("写入失败").context("保存画面失败");
  // Contexts print from the outermost to the root cause, the reverse of the order in which they
  // were added.
  EXPECT_EQ(mcp::long_error(failed), "保存画面失败: 写入失败: 磁盘已满");

  // The text spans two lines, yet the expected message carries no line or column.
  const auto missing = quarn_core::record::from_text<Probe>("{\n\"n\": 1}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(mcp::reader_message(missing.error()), "missing field `id`");
  const auto wrong = quarn_core::record::from_value<Probe>(parsed(R"({"id":"a","n":"x"})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(mcp::reader_message(wrong.error()), "invalid type: string \"x\", expected i64");
}

TEST(ToolResult, TextOfTheBlock) {
  // A string becomes the block's text unchanged. Other values are printed as indented JSON with
  // sorted keys, so "a" comes before "b" although the input has them the other way round, and an
  // empty object stays "{}".
  const std::pair<core_json::Value, std::string> cases[] = {
      {core_json::Value("纯文本 \"q\""), "纯文本 \"q\""},
      {parsed(R"({"b":1,"a":{"y":[true,null],"x":{}}})"),
       "{\n  \"a\": {\n    \"x\": {},\n    \"y\": [\n      true,\n      null\n    ]\n  },\n  \"b\": 1\n}"},
      {core_json::Object{}, "{}"},
      {core_json::Value(3), "3"},
  };
  for (const auto& [value, text] : cases) {
    const core_json::Value result = halvane::plugins_api::tool_result(value, false);
    // The block's text is itself encoded as a JSON string inside the result, so the expected value
    // encodes it once more.
    EXPECT_EQ(core_json::to_compact(result),
              R"({"content":[{"text":)" + core_json::to_compact(core_json::Value(text)) +
                  R"(,"type":"text"}],"isError":false})");
  }
  const std::string error = "{\n  \"error\": \"读取画面失败：\\\"x\\\"\"\n}";
  EXPECT_EQ(result_text(halvane::plugins_api::tool_error("读取画面失败：\"x\"")), error);
  EXPECT_EQ(halvane::plugins_api::tool_error("读取画面失败：\"x\""),
            mcp::tool_error("读取画面失败：\"x\""));
  EXPECT_TRUE(result_failed(mcp::tool_error("x")));
}

TEST(LocalRequest, PeerAndHostBothDecide) {
  struct Case {
    std::optional<std::string> peer;  // the stamped address
    std::optional<std::string> host;
    bool local;
  };
  // With a loopback peer, the Host must be a loopback name or address; port, letter case and
  // surrounding spaces do not matter. The short form 127.1 and a name that merely starts with
  // "127." do not count. A loopback Host cannot make up for a missing, unreadable or remote peer.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8620", true},
      {"127.0.0.1", "localhost:8620", true},
      {"::1", "[::1]:8620", true},
      {"127.0.0.1", " LOCALHOST ", true},
      {"127.0.0.1", "127.1:8620", false},
      {"127.0.0.1", "192.168.1.20:8620", false},
      {"127.0.0.1", "plant-pc:8620", false},
      {"127.0.0.1", "evil.example", false},
      {"127.0.0.1", "127.evil.example", false},
      {"127.0.0.1", std::nullopt, false},
      {"127.0.0.1", "", false},
      {"10.0.0.5", "127.0.0.1:8620", false},
      {std::nullopt, "127.0.0.1:8620", false},
      {"not an address", "127.0.0.1:8620", false},
  };
  for (const Case& c : cases) {
    halvane::http::HeaderMap headers;
    // An unset optional adds no header at all, while an empty Host string still adds one; the
    // table has a row for both, and neither is local.
    if (c.peer) headers.add(halvane::peer::kPeerIpHeader, *c.peer);
    if (c.host) headers.add("Host", *c.host);
    EXPECT_EQ(halvane::peer::is_local_request(headers), c.local)
        << c.peer.value_or("<none>") << " " << c.host.value_or("<none>");
  }
}

}  // namespace
