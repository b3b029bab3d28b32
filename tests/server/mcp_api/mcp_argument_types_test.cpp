// Tool arguments against each tool's declared input schema, through the real
// tools on a project: every declared argument of every tool in the catalogue
// with each JSON type it does not take, each required argument left out, and
// names the catalogue does not hold. Each must answer -32602 naming the
// argument and its type, and leave every file of the data folder as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "server/mcp_api/tool_catalog.hpp"
#include "server/mcp_api/tool_schema.hpp"
#include "server/support/mcp_tools_fixture.hpp"
#include "support/project_dir.hpp"

namespace {

namespace core_json = quarn_core::json;
namespace fs = std::filesystem;

constexpr std::string_view kScreen = "cooling-water";

// Every file below the folder with its bytes.
const core_json::Value* member(const core_json::Value& v, std::string_view key) {
  const core_json::Object* o = v.if_object();
  return o ? o->find(key) : nullptr;
}

std::string type_of(const core_json::Value& property) {
  const core_json::Value* t = member(property, "type");
  return t && t->is_string() ? t->as_string() : std::string();
}

// A value the type takes, shaped so that a tool reached with it would work on
// the project's screen.
core_json::Value fitting(const core_json::Value& property) {
  const std::string type = type_of(property);
  if (type == "string") {
    const core_json::Value* words = member(property, "enum");
    if (words && words->is_array() && !words->as_array().empty()) return words->as_array()[0];
    return std::string(kScreen);
  }
  if (type == "boolean") return false;
  if (type == "integer") return 60;
  if (type == "number") return 1.0;
  if (type == "array") return core_json::Array{};
  return core_json::Object{};
}

struct Wrong {
  const char* text;
  core_json::Value value;
  const char* type;  // the type word it is of
};

const std::vector<Wrong>& wrong_values() {
  static const std::vector<Wrong> values = {
      {"\"true\"", core_json::Value("true"), "string"}, {"true", core_json::Value(true), "boolean"},
      {"1", core_json::Value(1), "integer"},           {"1.5", core_json::Value(1.5), "number"},
      {"{}", core_json::Value(core_json::Object{}), "object"}, {"[]", core_json::Value(core_json::Array{}), "array"},
      {"null", core_json::Value(nullptr), "null"},
  };
  return values;
}

bool takes(std::string_view declared, std::string_view given) {
  return declared == given || (declared == "number" && given == "integer");
}

struct Call {
  std::string tool;
  std::string what;  // the case, for the failure text
  core_json::Value arguments;
  std::vector<std::string> named;  // the message holds each
};

// The required arguments of a tool, each with a fitting value.
core_json::Object required_of(const core_json::Value& schema) {
  core_json::Object out;
  const core_json::Value* props = member(schema, "properties");
  const core_json::Value* required = member(schema, "required");
  if (!props || !required || !required->is_array()) return out;
  for (const core_json::Value& key : required->as_array()) {
    if (const core_json::Value* p = props->as_object().find(key.as_string()))
      out.insert_or_assign(key.as_string(), fitting(*p));
  }
  return out;
}

std::vector<Call> wrong_calls() {
  std::vector<Call> calls;
  for (const core_json::Value& tool : halvane::mcp_api::tool_catalog(halvane::mcp_api::LentDescriptors{})) {
    const std::string name = member(tool, "name")->as_string();
    const core_json::Value& schema = *member(tool, "inputSchema");
    const core_json::Object base = required_of(schema);
    const core_json::Value* props = member(schema, "properties");
    if (props) {
      for (const auto& [key, property] : props->as_object()) {
        const std::string declared = type_of(property);
        EXPECT_FALSE(declared.empty()) << name << "." << key;
        for (const Wrong& w : wrong_values()) {
          if (takes(declared, w.type)) continue;
          core_json::Object args = base;
          args.insert_or_assign(key, w.value);
          calls.push_back({name, key + "=" + w.text, args, {key, declared}});
        }
        // An array whose items are of the wrong type.
        const core_json::Value* items = member(property, "items");
        if (declared == "array" && items) {
          const std::string item_type = type_of(*items);
          for (const Wrong& w : wrong_values()) {
            if (takes(item_type, w.type)) continue;
            core_json::Object args = base;
            args.insert_or_assign(key, core_json::Array{w.value});
            calls.push_back({name, key + "=[" + w.text + "]", args, {key + "[0]", item_type}});
            break;  // one per array is enough: the item check is the same for every type
          }
        }
      }
    }
    for (const auto& [key, value] : base) {
      core_json::Object args = base;
      args.erase(key);
      calls.push_back({name, "without " + key, args, {key, type_of(*props->as_object().find(key))}});
    }
    for (const Wrong& w : wrong_values()) {
      if (w.value.is_object() || w.value.is_null()) continue;  // null stands for no arguments
      calls.push_back({name, std::string("arguments=") + w.text, w.value, {"arguments", "object"}});
    }
  }
  for (std::string_view unknown : {"quarn_no_such_tool", "plugin__absent__tool", "quarn_plugin_"}) {
    calls.push_back({std::string(unknown), "unknown tool", core_json::Object{}, {std::string(unknown)}});
  }
  return calls;
}

TEST(McpArgumentTypes, RefusedBeforeAnyWork) {
  halvane_test::ToolServer server;
  server.project.screen(halvane_test::ScreenBuilder(std::string(kScreen), "冷却水")
                            .unit("P1", "循环泵", {"P1_FLOW"})
                            .build());
  const auto before = halvane_test::ProjectDir::files_below(server.data_dir());
  ASSERT_FALSE(before.empty());

  const std::vector<Call> calls = wrong_calls();
  ASSERT_FALSE(calls.empty());
  for (const Call& c : calls) {
    const core_json::Value body = core_json::Object{
        {"jsonrpc", "2.0"},
        {"id", 9},
        {"method", "tools/call"},
        {"params", core_json::Object{{"name", c.tool}, {"arguments", c.arguments}}}};
    const auto reply = server.post(core_json::to_compact(body));
    const std::string label = c.tool + " " + c.what;
    ASSERT_EQ(reply.status, 200u) << label;
    const auto envelope = core_json::parse(reply.body);
    ASSERT_TRUE(envelope.has_value()) << label << ": " << reply.body;
    const core_json::Value* error = member(*envelope, "error");
    ASSERT_NE(error, nullptr) << label << ": " << reply.body;
    EXPECT_EQ(*member(*error, "code"), core_json::Value(-32602)) << label;
    EXPECT_EQ(*member(*envelope, "id"), core_json::Value(9)) << label;
    const std::string message = member(*error, "message")->as_string();
    for (const std::string& word : c.named)
      EXPECT_NE(message.find(word), std::string::npos) << label << ": " << message;
  }
  EXPECT_EQ(halvane_test::ProjectDir::files_below(server.data_dir()), before);
}

// What callers legitimately send still reaches the tools: integers where a
// number is declared, an omitted or null `arguments`, undeclared extras.
TEST(McpArgumentTypes, FittingArgumentsReachTheTool) {
  halvane_test::ToolServer server;
  server.project.screen(halvane_test::ScreenBuilder(std::string(kScreen)).build());
  const std::pair<std::string, std::string> calls[] = {
      {"quarn_history_query", R"({"tags":["P1_FLOW"],"hours":2})"},
      {"quarn_history_query", R"({"tags":["P1_FLOW"],"hours":2.5,"start_ms":-5})"},
      {"quarn_get_screen", R"({"id":"cooling-water","extra":[1]})"},
      {"quarn_list_screens", R"({"extra":true})"},
      {"quarn_list_screens", "null"},
  };
  for (const auto& [tool, arguments] : calls) {
    const auto reply = server.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                                   tool + R"(","arguments":)" + arguments + "}}");
    ASSERT_EQ(reply.status, 200u) << tool;
    EXPECT_NE(reply.body.find(R"("result":)"), std::string::npos) << tool << arguments << ": " << reply.body;
  }
  const auto bare = server.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quarn_list_screens"}})");
  EXPECT_NE(bare.body.find(R"("result":)"), std::string::npos) << bare.body;
}

// The size bounds of any schema, a lent tool's as much as a built-in one's:
// counted in items and in characters, nested ones included; a bound that is
// no count bounds nothing.
TEST(McpArgumentTypes, SizeBoundsOfAnySchema) {
  const core_json::Value schema = *core_json::parse(R"({"type":"object","properties":{
      "names":{"type":"array","maxItems":2,"items":{"type":"string","maxLength":3}},
      "note":{"type":"string","maxLength":2},
      "loose":{"type":"array","maxItems":1.5},
      "odd":{"type":"string","maxLength":-1},
      "deep":{"type":"object","properties":{"list":{"type":"array","maxItems":0}}}}})");
  const struct {
    const char* arguments;
    const char* message;  // empty: accepted
  } rows[] = {
      {R"({"names":["abc","d"]})", ""},
      {R"({"names":["a","b","c"]})", "参数 names 最多 2 项，收到的是 3 项"},
      {R"({"names":["abcd"]})", "参数 names[0] 最长 3 个字符，收到的是 4 个字符"},
      {R"({"names":["班组长"],"note":"ab"})", ""},
      {R"({"note":"班组长"})", "参数 note 最长 2 个字符，收到的是 3 个字符"},
      {R"({"note":"éé"})", ""},
      {R"({"loose":[1,2,3],"odd":"long text"})", ""},
      {R"({"deep":{"list":[]}})", ""},
      {R"({"deep":{"list":[1]}})", "参数 deep.list 最多 0 项，收到的是 1 项"},
  };
  for (const auto& row : rows) {
    const auto st = halvane::mcp_api::check_arguments(schema, *core_json::parse(row.arguments));
    EXPECT_EQ(st ? std::string() : st.error().message(), row.message) << row.arguments;
  }
}

}  // namespace
