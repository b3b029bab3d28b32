// The tool catalogue and the description routes: the whole tools/list reply
// against a checked-in file, the rules the descriptors keep, the descriptors
// of lent tools, the tool rows of the console, and the GET that asks for an
// event stream.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "server/support/mcp_fixture.hpp"
#include "plugins/host/plugin_host.hpp"
#include "server/mcp_api/builtin_tools.hpp"
#include "server/mcp_api/call_tool.hpp"
#include "server/mcp_api/mcp_describe.hpp"
#include "server/mcp_api/tool_catalog.hpp"
#include "core/net/socket_address.hpp"
#include "server/plugins_api/tool_descriptors.hpp"
#include "support/plugins/plugin_folders.hpp"
#include "support/run_awaitable.hpp"
#include "support/text_cases.hpp"

namespace {

namespace core_json = quarn_core::json;
using halvane_test::McpServer;
using quarn_plugins::host::InstalledPlugin;
using quarn_plugins::host::PluginHost;

// Reads the whole file under server/fixtures as text. The open is not checked: a missing file
// comes back as an empty string, so the caller's comparison fails with an empty expected side
// instead of an error about the file.
std::string fixture_text(std::string_view name) {
  std::ifstream in(std::filesystem::path(HALVANE_TESTS_DIR) / "server" / "fixtures" /
                   std::string(name));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using halvane_test::parsed;

using halvane_test::at;

// The catalogue is one page: the cursor sent here picks nothing out, the reply names no
// nextCursor, and the full list must match the file.
TEST(ToolCatalog, ToolsListMatchesTheCheckedInFile) {
  McpServer mcp;
  mcp.start();
  const auto r = mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_EQ(r.status, 200u);
  const core_json::Value reply = parsed(r.body);
  EXPECT_FALSE(at(reply, "result").as_object().contains("nextCursor"));
  // The comparison is on pretty-printed text, so a changed word, a reordered tool or a new key in
  // any descriptor needs the same change in mcp_tools_list.json. The added newline stands for the
  // one that ends the file.
  EXPECT_EQ(core_json::to_pretty(at(reply, "result")) + "\n", fixture_text("mcp_tools_list.json"));
}

// With no lent descriptors the catalogue holds just the fixed tools, so the counts and positions
// below are exact. Adding, removing or moving a fixed tool means changing them here, and also the
// counts in the lent-tool and route tests.
TEST(ToolCatalog, FixedDescriptorRules) {
  const auto catalog = halvane::mcp_api::tool_catalog(halvane::mcp_api::LentDescriptors{});
  // 27 is the 19 built-in tools at indexes 0 to 18 followed by the 8 plugin tools at 19 to 26. The
  // assertion stops the test before the fixed indexes below could run past the end of a shorter
  // list.
  ASSERT_EQ(catalog.size(), 27u);
  EXPECT_EQ(at(catalog.front(), "name").as_string(), "quarn_reference");
  EXPECT_EQ(at(catalog[18], "name").as_string(), "quarn_apply_plan");
  EXPECT_EQ(at(catalog[19], "name").as_string(), "quarn_plugin_spec");
  EXPECT_EQ(at(catalog.back(), "name").as_string(), "quarn_plugin_toggle");

  // Not read-only, and not idempotent; everything else is both, nothing destructive.
  const std::set<std::string> writes = {"quarn_save_screen", "quarn_patch_screen",
                                        "quarn_auto_bind", "quarn_apply_plan",
                                        "quarn_plugin_try", "quarn_plugin_toggle"};
  // A subset of the writers: saving a screen, auto-binding and toggling a plugin do write, yet are
  // declared idempotent, so the two hints have to be checked against separate sets.
  const std::set<std::string> repeats = {"quarn_patch_screen", "quarn_apply_plan",
                                         "quarn_plugin_try"};
  // The tools whose schema forbids undeclared arguments. The others must leave
  // additionalProperties out altogether, not set it to true.
  const std::set<std::string> closed = {"quarn_reference", "quarn_list_screens",
                                        "quarn_plugin_spec", "quarn_plugin_list"};
  std::set<std::string> names;
  for (const core_json::Value& d : catalog) {
    const std::string name = at(d, "name").as_string();
    EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
    std::set<std::string> keys;
    for (const auto& [k, v] : d.as_object()) keys.insert(k);
    // Comparing whole key sets catches an extra key as well as a missing one. x_category belongs
    // to the catalogue's descriptors but is not sent in tools/list, which a later test checks.
    EXPECT_EQ(keys, (std::set<std::string>{"annotations", "description", "inputSchema", "name",
                                           "title", "x_category"}))
        << name;
    const core_json::Value& hints = at(d, "annotations");
    // The count together with the three hints looked up below pins the exact set, so a fourth hint
    // would fail here.
    EXPECT_EQ(hints.as_object().size(), 3u) << name;
    EXPECT_EQ(at(hints, "readOnlyHint"), core_json::Value(!writes.contains(name))) << name;
    EXPECT_EQ(at(hints, "idempotentHint"), core_json::Value(!repeats.contains(name))) << name;
    EXPECT_EQ(at(hints, "destructiveHint"), core_json::Value(false)) << name;

    const core_json::Value& schema = at(d, "inputSchema");
    EXPECT_EQ(at(schema, "type"), core_json::Value("object")) << name;
    EXPECT_TRUE(at(schema, "properties").is_object()) << name;
    // A tool without mandatory arguments omits the key; an empty array is not accepted. Each name
    // listed must also be a declared property, or a caller would be asked for an argument the
    // schema does not describe.
    if (schema.as_object().contains("required")) {
      EXPECT_FALSE(at(schema, "required").as_array().empty()) << name;
      for (const core_json::Value& key : at(schema, "required").as_array())
        EXPECT_TRUE(at(schema, "properties").as_object().contains(key.as_string())) << name;
    }
    EXPECT_EQ(schema.as_object().contains("additionalProperties"), closed.contains(name)) << name;
    if (closed.contains(name)) {
      EXPECT_EQ(at(schema, "additionalProperties"), core_json::Value(false)) << name;
    }
    // Each property has one type given as a string, not an array of alternatives, and declares no
    // default in the schema.
    for (const auto& [key, property] : at(schema, "properties").as_object()) {
      EXPECT_TRUE(at(property, "type").is_string()) << name << "." << key;
      EXPECT_FALSE(property.as_object().contains("default")) << name << "." << key;
    }
  }
  // The shape of a tool that takes no arguments: properties is still present as an empty object,
  // while required and additionalProperties are absent.
  const core_json::Value& channels = at(catalog[11], "inputSchema");
  EXPECT_EQ(at(catalog[11], "name").as_string(), "quarn_channels");
  EXPECT_TRUE(at(channels, "properties").as_object().empty());
  EXPECT_FALSE(channels.as_object().contains("additionalProperties"));
  EXPECT_FALSE(channels.as_object().contains("required"));

  // Each call builds its own list.
  auto first = halvane::mcp_api::builtin_tools();
  // Changes the returned list in place. If builtin_tools handed out shared values, the fresh call
  // on the next line would show "changed" as the first name.
  first[0].as_object().insert_or_assign("name", "changed");
  EXPECT_EQ(at(halvane::mcp_api::builtin_tools()[0], "name").as_string(), "quarn_reference");
  EXPECT_EQ(halvane::plugins_api::tool_descriptors().size(), 8u);
}

// Covers which plugin tools enter the catalogue, in what order, and how gaps in their descriptors
// are filled. Plugins come out sorted by id although demo is installed first and b-tool before
// a-tool; within a plugin the tools keep their shown order.
TEST(ToolCatalog, LentToolDescriptors) {
  const auto host_owner = halvane_test::temp_host();
  PluginHost& host = *host_owner;
  const auto tool = [](std::string_view text) { return parsed(text); };
  InstalledPlugin demo{"demo", "D", std::nullopt, InstalledPlugin::Manifest{}};
  // One complete descriptor and five with gaps. The missing or non-object inputSchema becomes
  // {"type":"object"}, non-object annotations become {}, and outputSchema is dropped. A missing
  // title falls back to the name. A missing or numeric name counts as empty, so the last two tools
  // both end up as plugin__demo__, the second with an empty title. kept_back says it is not
  // read-only and is never lent explicitly, so it does not appear.
  demo.shown_tools = {
      tool(R"({"name":"read_x","title":"T","description":"X","inputSchema":{"type":"object","properties":{"n":{"type":"integer"}}},"annotations":{"readOnlyHint":true}})"),
      tool(R"({"name":"bare","description":"X"})"),
      tool(R"({"name":"quiet","title":"T","inputSchema":[1],"annotations":"yes"})"),
      tool(R"({"name":"kept_back","annotations":{"readOnlyHint":false}})"),
      tool(R"({"title":"T","outputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}})"),
      tool(R"({"name":5,"annotations":{"readOnlyHint":true}})"),
  };
  host.records().install(demo);
  // Tools that say nothing of themselves are lent only by an explicit choice.
  ASSERT_TRUE(host.lender().set_tool_lent("demo", "bare", true));
  // The string "yes" in place of an annotations object gives no read-only hint, so quiet needs the
  // same explicit choice as bare.
  ASSERT_TRUE(host.lender().set_tool_lent("demo", "quiet", true));
  // A tool with readOnlyHint true is lent without any set_tool_lent call, which is why the plugins
  // installed below need none.
  const auto read_only = [&](std::string_view name) {
    return tool(R"({"name":")" + std::string(name) + R"(","annotations":{"readOnlyHint":true}})");
  };
  host.records().install(
      {"b-tool", "B", std::nullopt, InstalledPlugin::Manifest{}, nullptr, {read_only("b")}});
  host.records().install(
      {"a-tool", "A", std::nullopt, InstalledPlugin::Manifest{}, nullptr, {read_only("a")}});
  // Differs from a-tool in its third field, false instead of unset, and that alone keeps its
  // read-only tool out of the expected list.
  host.records().install(
      {"off", "O", false, InstalledPlugin::Manifest{}, nullptr, {read_only("o")}});
  // Has no manifest, so its tool is left out as well, even though it is marked read-only.
  host.records().install({"raw", "R", std::nullopt, std::nullopt, nullptr, {read_only("r")}});

  // The same memo serves both catalogues in this test, so the second one also proves that a list
  // it has already prepared is not reused after the plugin is disabled.
  halvane::mcp_api::LentDescriptorMemo memo;
  const auto catalog = halvane::mcp_api::tool_catalog(*memo.of(&host));
  std::vector<std::string> lent;
  // Lent tools follow the 27 fixed ones, so index 27 is the first of them.
  for (std::size_t i = 27; i < catalog.size(); ++i) lent.push_back(core_json::to_compact(catalog[i]));
  const std::vector<std::string> expected = {
      R"({"annotations":{"readOnlyHint":true},"description":"【插件：A】","inputSchema":{"type":"object"},"name":"plugin__a-tool__a","title":"a","x_category":"插件：A"})",
      R"({"annotations":{"readOnlyHint":true},"description":"【插件：B】","inputSchema":{"type":"object"},"name":"plugin__b-tool__b","title":"b","x_category":"插件：B"})",
      R"({"annotations":{"readOnlyHint":true},"description":"【插件：D】X","inputSchema":{"properties":{"n":{"type":"integer"}},"type":"object"},"name":"plugin__demo__read_x","title":"T","x_category":"插件：D"})",
      R"({"annotations":{},"description":"【插件：D】X","inputSchema":{"type":"object"},"name":"plugin__demo__bare","title":"bare","x_category":"插件：D"})",
      R"({"annotations":{},"description":"【插件：D】","inputSchema":{"type":"object"},"name":"plugin__demo__quiet","title":"T","x_category":"插件：D"})",
      R"({"annotations":{"readOnlyHint":true},"description":"【插件：D】","inputSchema":{"type":"object"},"name":"plugin__demo__","title":"T","x_category":"插件：D"})",
      R"({"annotations":{"readOnlyHint":true},"description":"【插件：D】","inputSchema":{"type":"object"},"name":"plugin__demo__","title":"","x_category":"插件：D"})",
  };
  EXPECT_EQ(lent, expected);

  // Disabling takes the plugin's tools out of the next catalogue.
  ASSERT_TRUE(host.records().store_enabled("demo", false));
  // The first catalogue had 27 + 7 = 34 entries. Taking away the five from demo leaves the 27
  // fixed tools and one each from a-tool and b-tool.
  EXPECT_EQ(halvane::mcp_api::tool_catalog(*memo.of(&host)).size(), 29u);
}

// POST /mcp writes tools/list straight to text with the lent part prepared;
// the envelope answer_request builds, written compact, is what it must equal.
TEST(ToolCatalog, ToolsListTextIsTheEnvelopesCompactForm) {
  McpServer mcp;
  auto host = halvane_test::temp_host();
  // The plugin's name goes into the description prefix of its tools, so a quote and a backslash
  // here, with the control character, quote and line break in the tool below, exercise the
  // escaping of text written without a JSON tree.
  InstalledPlugin quoting{"esc", "引号\"与\\反斜杠", std::nullopt, InstalledPlugin::Manifest{}};
  quoting.shown_tools = {
      parsed(R"({"name":"t\u0001","title":"a\"b","description":"行\n二","inputSchema":{"type":"object","properties":{"z":{"type":"string"},"a":{"type":"number","minimum":-1.5}}},"annotations":{"readOnlyHint":true},"x_category":"own"})"),
      parsed(R"({"name":"u","annotations":{"readOnlyHint":true}})"),
  };
  host->records().install(quoting);
  mcp.state->plugins = host;
  mcp.start();
  // Gives the expected text for a request: reads it, has answer_request build the reply as a tree,
  // and writes that compact. An empty string means the request could not be read or is owed no
  // reply.
  const auto tree_text = [&](std::string_view text) {
    std::string message;
    auto request = halvane::mcp_api::read_request(text, message);
    EXPECT_TRUE(request.has_value()) << message;
    if (!request) return std::string();
    auto reply = halvane_test::run_awaitable(halvane::mcp_api::answer_request(
        halvane::mcp_api::default_tool_routes(), *mcp.state, std::move(*request), true));
    return reply ? core_json::to_compact(*reply) : std::string();
  };
  // The id is echoed by both paths, so it is tried as an integer, a string that needs escaping,
  // null, a negative number and a fraction.
  for (const std::string id : {"1", R"("a\"b\\c")", "null", "-3", "2.5"}) {
    const std::string text = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/list","params":{"cursor":"x"}})";
    const auto r = mcp.post(text);
    EXPECT_EQ(r.status, 200u) << id;
    EXPECT_EQ(r.body, tree_text(text)) << id;
    // Equality alone would also hold if both paths left the lent tools out, so their presence is
    // checked separately.
    EXPECT_NE(r.body.find("plugin__esc__u"), std::string::npos) << id;
    // The first tool of esc brings an x_category of its own, so this covers a key supplied by the
    // plugin as well as the one the catalogue adds.
    EXPECT_EQ(r.body.find("x_category"), std::string::npos) << id;
  }
  // Not listed: parameters by position are refused, a notification owes nothing.
  const std::string positional = R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":[]})";
  EXPECT_EQ(mcp.post(positional).body, tree_text(positional));
  EXPECT_EQ(mcp.post(R"({"jsonrpc":"2.0","method":"tools/list"})").status, 202u);

  const std::string listing = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  const std::string ping = R"({"jsonrpc":"2.0","id":8,"method":"ping"})";
  // Inside a batch the listing must have the same text as when sent alone. The replies keep the
  // order of the requests and are joined by bare commas, with the refused one in its place between
  // the others.
  const auto batch = mcp.post("[" + listing + "," + positional + "," + ping + "]");
  EXPECT_EQ(batch.body,
            "[" + tree_text(listing) + "," + tree_text(positional) + "," + tree_text(ping) + "]");
}

// The lent part is prepared once per loan list: every change of lending shows
// in the next tools/list, and two hosts never see each other's tools.
TEST(ToolCatalog, ToolsListFollowsLendingChanges) {
  const auto read_only = [](std::string_view name) {
    return parsed(R"({"name":")" + std::string(name) + R"(","annotations":{"readOnlyHint":true}})");
  };
  // Asks the running server over HTTP and keeps the names with the plugin__ prefix, in listed
  // order, so the fixed tools play no part in the comparisons.
  const auto lent_names = [](McpServer& mcp) {
    std::vector<std::string> names;
    const auto r = mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(r.status, 200u) << r.body;
    const core_json::Value reply = parsed(r.body);
    for (const core_json::Value& t : at(at(reply, "result"), "tools").as_array())
      if (at(t, "name").as_string().starts_with("plugin__")) names.push_back(at(t, "name").as_string());
    return names;
  };
  using Names = std::vector<std::string>;
  McpServer first;
  auto host = halvane_test::temp_host();
  host->records().install({"demo",
                           "D",
                           std::nullopt,
                           InstalledPlugin::Manifest{},
                           nullptr,
                           {read_only("a"), read_only("b")}});
  // The server and the test share this host, so the changes made through it below reach the server
  // while it runs, with no restart.
  first.state->plugins = host;
  first.start();
  McpServer second;
  auto other = halvane_test::temp_host();
  other->records().install(
      {"other", "O", std::nullopt, InstalledPlugin::Manifest{}, nullptr, {read_only("x")}});
  second.state->plugins = other;
  second.start();

  // Asking first, second and then first again would expose a prepared list that is shared between
  // hosts or overwritten by the last one to ask.
  EXPECT_EQ(lent_names(first), (Names{"plugin__demo__a", "plugin__demo__b"}));
  EXPECT_EQ(lent_names(second), (Names{"plugin__other__x"}));
  EXPECT_EQ(lent_names(first), (Names{"plugin__demo__a", "plugin__demo__b"}));
  // An explicit false withdraws a tool that its read-only hint would otherwise lend.
  ASSERT_TRUE(host->lender().set_tool_lent("demo", "a", false));
  EXPECT_EQ(lent_names(first), (Names{"plugin__demo__b"}));
  ASSERT_TRUE(host->records().store_enabled("demo", false));
  EXPECT_EQ(lent_names(first), Names{});
  ASSERT_TRUE(host->records().store_enabled("demo", true));
  // Enabling the plugin again does not bring back tool a: the choice not to lend it outlives the
  // time the plugin was disabled.
  EXPECT_EQ(lent_names(first), (Names{"plugin__demo__b"}));
  // Installing under an id already in use replaces that plugin's tools, so b goes and c appears.
  host->records().install(
      {"demo", "D", std::nullopt, InstalledPlugin::Manifest{}, nullptr, {read_only("c")}});
  EXPECT_EQ(lent_names(first), (Names{"plugin__demo__c"}));
  EXPECT_EQ(lent_names(second), (Names{"plugin__other__x"}));
}

TEST(McpDescription, ToolRows) {
  using halvane::mcp_api::McpToolRow;
  using halvane::mcp_api::tool_row;
  const auto catalog = halvane::mcp_api::tool_catalog(halvane::mcp_api::LentDescriptors{});
  // An unknown name records a failure and returns an empty row, so the loop below goes on to the
  // remaining tools.
  const auto row_of = [&](std::string_view name) {
    for (const auto& d : catalog)
      if (at(d, "name").as_string() == name) return tool_row(d);
    ADD_FAILURE() << name;
    return McpToolRow{};
  };
  struct Flags {
    std::string name;
    bool requires_plan, read_only;
  };
  // The two flags are independent. Planning a change and installing a plugin are marked as needing
  // a plan and yet read-only, while saving a screen writes without needing one.
  for (const Flags& f : {Flags{"quarn_plan_change", true, true}, Flags{"quarn_apply_plan", true, false},
                         Flags{"quarn_save_screen", false, false},
                         Flags{"quarn_list_screens", false, true},
                         Flags{"quarn_plugin_install", true, true},
                         Flags{"quarn_plugin_try", false, false},
                         Flags{"quarn_plugin_toggle", true, false}}) {
    const McpToolRow row = row_of(f.name);
    EXPECT_EQ(row.requires_plan, f.requires_plan) << f.name;
    EXPECT_EQ(row.read_only, f.read_only) << f.name;
  }
  EXPECT_EQ(row_of("quarn_apply_plan").category, "影响范围与计划确认");
  EXPECT_EQ(row_of("quarn_apply_plan").title, "确认执行已预检的变更计划");

  // Row fields in order: category, description, name, read_only, requires_plan, title.
  // requires_plan follows from the exact, case-sensitive name, so quarn_apply_plan has it without
  // annotations and Quarn_apply_plan does not. read_only needs a boolean true, not the text
  // "true". A category that is missing or not a string becomes 其他, a missing title takes the name,
  // and a descriptor that is not an object gives empty texts.
  const std::pair<std::string, McpToolRow> cases[] = {
      {R"({"name":"n","title":"T","description":"D","annotations":{"readOnlyHint":true}})",
       {"其他", "D", "n", true, false, "T"}},
      {R"({"name":"n","description":"D","x_category":"C"})", {"C", "D", "n", false, false, "n"}},
      {R"({"name":"quarn_apply_plan","title":"T","x_category":5})",
       {"其他", "", "quarn_apply_plan", false, true, "T"}},
      {R"({"name":"n","annotations":{"readOnlyHint":"true"}})", {"其他", "", "n", false, false, "n"}},
      {R"({"name":"Quarn_apply_plan","annotations":[true]})",
       {"其他", "", "Quarn_apply_plan", false, false, "Quarn_apply_plan"}},
      {R"(["quarn_apply_plan"])", {"其他", "", "", false, false, ""}},
  };
  for (const auto& [descriptor, row] : cases) EXPECT_EQ(tool_row(parsed(descriptor)), row) << descriptor;
}

TEST(McpDescription, RoutesNameTheBoundAddress) {
  struct Case {
    std::optional<std::string> bound;
    std::string endpoint, listen;
  };
  const Case cases[] = {
      {std::nullopt, "/mcp", "127.0.0.1:8620"},
      {"127.0.0.1:8620", "http://127.0.0.1:8620/mcp", "127.0.0.1:8620"},
      {"0.0.0.0:8620", "http://0.0.0.0:8620/mcp", "0.0.0.0:8620"},
      {"[::1]:8620", "http://[::1]:8620/mcp", "[::1]:8620"},
  };
  for (const Case& c : cases) {
    McpServer mcp;
    if (c.bound) {
      auto address = quarn_core::net::SocketAddress::parse(*c.bound);
      ASSERT_TRUE(address.has_value()) << *c.bound;
      mcp.state->bound_addr->set(*address);
    }
    mcp.start();
    const auto list = mcp.post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    // The count comes from the real tools/list reply, so the two description routes are held to
    // what a client would actually be given.
    const std::size_t listed = at(at(parsed(list.body), "result"), "tools").as_array().size();

    const auto get = mcp.get("/mcp");
    ASSERT_EQ(get.status, 200u);
    EXPECT_EQ(get.header("Content-Type"), "application/json");
    EXPECT_EQ(get.body,
              R"({"endpoint":")" + c.endpoint +
                  R"j(","method":"POST","name":"halvane","protocol":"MCP Streamable HTTP (JSON-RPC 2.0)","protocolVersion":"2025-03-26","read_only_device":true,"tool_count":)j" +
                  std::to_string(listed) + R"(,"version":"0.2.0"})");

    const auto info = mcp.get("/api/mcp/info");
    ASSERT_EQ(info.status, 200u);
    const core_json::Value v = parsed(info.body);
    EXPECT_EQ(at(v, "default_listen").as_string(), c.listen);
    EXPECT_EQ(at(v, "tool_count"), core_json::Value(listed));
    EXPECT_EQ(at(v, "tools").as_array().size(), listed);
    // 27 tools less the six writers named in FixedDescriptorRules.
    EXPECT_EQ(at(v, "read_only_tool_count"), core_json::Value(21));
    // Only the start and the end of the text are compared, which fixes the key order and the first
    // row's opening. The rows in between are covered by the count above and by the ToolRows test.
    EXPECT_TRUE(info.body.starts_with(
        R"({"default_listen":")" + c.listen +
        R"(","path":"/mcp","protocol_version":"2025-03-26","read_only_device":true,"read_only_tool_count":21,"server_name":"halvane","tool_count":27,"tools":[{"category":"规范与资产","description":"返回 Halvane 完整建模规范)"))
        << info.body;
    EXPECT_TRUE(info.body.ends_with(R"(],"transport":"streamable-http","version":"0.2.0"})"));
  }
}

// A GET is refused only when Accept names text/event-stream itself with a weight above zero;
// otherwise it gets the ordinary description.
TEST(McpDescription, EventStreamGetIsRefused) {
  McpServer mcp;
  mcp.start();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Wildcards do not count as asking for a stream, nor does a longer type that merely begins with
  // the same letters. A weight of 0 or 0.000 means "not acceptable" in HTTP, so those requests get
  // the description. The type is matched without regard to case, other parameters such as charset
  // are ignored, and a second Accept header counts as much as the first.
  const std::pair<Headers, unsigned> cases[] = {
      {{}, 200},
      {{{"Accept", "application/json"}}, 200},
      {{{"Accept", "*/*"}}, 200},
      {{{"Accept", "text/*"}}, 200},
      {{{"Accept", "text/event-stream;q=0"}}, 200},
      {{{"Accept", "text/event-stream; Q=0.000, application/json"}}, 200},
      {{{"Accept", "text/event-streams"}}, 200},
      {{{"Accept", "text/event-stream"}}, 405},
      {{{"Accept", "application/json, text/event-stream"}}, 405},
      {{{"Accept", "TEXT/Event-Stream; charset=utf-8"}}, 405},
      {{{"Accept", "text/event-stream;q=0.5"}}, 405},
      {{{"Accept", "application/json"}, {"Accept", "text/event-stream"}}, 405},
  };
  for (const auto& [headers, status] : cases) {
    const std::string what = headers.empty() ? "<none>" : headers.back().second;
    const auto r = mcp.get("/mcp", headers);
    EXPECT_EQ(r.status, status) << what;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << what;
    if (status == 405) {
      EXPECT_EQ(r.header("Allow"), "POST") << what;
      EXPECT_EQ(r.body, R"({"error":"此端点不提供事件流，请用 POST 发送 JSON-RPC 请求"})") << what;
    } else {
      EXPECT_TRUE(r.body.starts_with(R"({"endpoint":)")) << what;
    }
  }
  halvane_test::TestClient client(mcp.port());
  // HEAD gets the same status and Allow header as the GET would, but no body. Allow names just
  // POST here, since it is the Accept header that rules out GET; the DELETE below is refused for
  // its method and so is told all three.
  const auto head = client.request("HEAD", "/mcp", {{"Accept", "text/event-stream"}});
  EXPECT_EQ(head.status, 405u);
  EXPECT_EQ(head.header("Allow"), "POST");
  EXPECT_TRUE(head.body.empty());
  // The router's own refusal keeps every method.
  const auto del = client.request("DELETE", "/mcp", {{"Accept", "text/event-stream"}});
  EXPECT_EQ(del.status, 405u);
  EXPECT_EQ(del.header("Allow"), "GET, HEAD, POST");
}

}  // namespace
