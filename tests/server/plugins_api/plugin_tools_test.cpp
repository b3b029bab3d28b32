// The plugin-management tools and the lent plugin tools through POST /mcp on
// the real router over loopback, with the real host over a temporary data
// folder; the dispatcher is also called directly where the endpoint's
// argument check would refuse a call before it reaches the tools (the
// built-in agent calls it that way).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/spec/spec.hpp"
#include "server/plugins_api/dispatch_tool.hpp"
#include "server/plugins_api/remote_change.hpp"
#include "server/plugins_api/tool_result.hpp"
#include "server/support/mcp_tools_fixture.hpp"
#include "support/plugins/scripted_tools.hpp"
#include "support/raw_zip.hpp"
#include "support/run_awaitable.hpp"
#include "support/text_cases.hpp"
#include "server/support/request_headers.hpp"

namespace {

namespace fs = std::filesystem;
namespace core_json = quarn_core::json;
using halvane_test::ToolAnswer;
using halvane_test::ToolOutcome;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Ordered = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

using halvane_test::kRemote;
// Taken from the program's own constant, so the tests follow a change of its wording instead of
// repeating the text.
const std::string kRefusal(halvane::plugins_api::kRemoteChangeRefusal);

// The manifest offers one `ask` entry and no `run` command, so a plugin made from it has no
// program to start. The id and version are spliced in without JSON escaping and must hold no
// quotes or backslashes. The id is not checked here, which lets a test pass "Bad Id" to get a
// manifest that fails validation.
std::string manifest(std::string_view id, std::string_view version = "1.0.0") {
  return R"({"id":")" + std::string(id) + R"(","name":"演示","description":"d","version":")" +
         std::string(version) + R"(","provides":{"ask":[{"title":"问","prompt":"p"}]}})";
}

// Creates the parent folders first, since an ofstream does not create them. Binary mode keeps the
// bytes as given, and the temporary stream closes at the end of its statement, so the file is
// complete when the function returns.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using halvane_test::parsed;

// Brings a raw tool result into the same shape as an answer read over HTTP, so both paths can go
// through the same checks. It needs `isError` and a first content item with a `text`; further
// content items are not looked at.
ToolAnswer answer_of(const core_json::Value& result) {
  ToolAnswer out;
  out.is_error = result.as_object().find("isError")->as_bool();
  out.text =
      result.as_object().find("content")->as_array().at(0).as_object().find("text")->as_string();
  // Plain text such as 纯文本 is no JSON; then `value` keeps its default and only `text` carries the
  // answer.
  if (auto v = core_json::parse(out.text)) out.value = std::move(*v);
  return out;
}

using halvane_test::at;

// The keys of a result text in their written order.
Strings written_keys(const std::string& text) {
  // `ordered_json` keeps the members in the order of the text. The plain nlohmann type would sort
  // them and so hide a wrong order.
  Strings out;
  const Ordered object = Ordered::parse(text);
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Works on its own copy, so a caller can compare the sorted keys with the order it still holds.
Strings sorted(Strings keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// GoogleTest builds a new fixture for each test, so plugins switched off or installed by one test
// are not seen by the next.
class PluginTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed: the declarative "demo" 1.0.0, without a previous version.
    write_file(plugins_dir() / "demo" / "plugin.json", manifest("demo"));
    // Writing the folder does not make the plugin known: the records have to read it from disk. If
    // the check on the next line fails, GoogleTest skips the test body.
    server_.state->plugins->records().reload_one("demo");
    ASSERT_TRUE(server_.state->plugins->records().is_installed("demo"));
    // A development folder beside the data folder.
    write_file(dev() / "plugin.json", manifest("fresh"));
  }

  fs::path plugins_dir() const { return server_.data_dir() / "plugins"; }
  // "fresh" lies outside the plugins folder and is not installed, so it can serve as the source
  // for validate, try and install.
  fs::path dev() const { return server_.work() / "dev" / "fresh"; }

  // Takes the full way through the endpoint, its argument check included. The headers decide
  // whether the caller counts as local: `kRemote` makes it a remote one.
  ToolAnswer call(std::string_view name, std::string_view arguments, Headers headers = {}) {
    return server_.call(name, arguments, std::move(headers));
  }

  // The dispatcher itself, as the built-in agent reaches it.
  ToolAnswer direct(std::string_view name, std::string_view arguments, bool local = true) {
    // Here `local` is handed over as a flag instead of being worked out from request headers. The
    // arguments still have to be valid JSON text, but need not be an object: `null` and `[1]`
    // reach the tool too.
    return answer_of(halvane_test::run_awaitable(halvane::plugins_api::dispatch_tool(
        *server_.state, name, parsed(arguments), local)));
  }

  // The JSON-RPC reply's result or error, compact with keys in byte order.
  core_json::Value rpc(std::string_view name, std::string_view arguments) {
    // The arguments go in as raw JSON, not as a quoted string. The whole reply is kept because a
    // protocol error has a `code` and no tool result, which a `ToolAnswer` could not show.
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(name) +
        R"(","arguments":)" + std::string(arguments) + "}}";
    const auto reply = server_.post(body);
    // Errors of the JSON-RPC layer are also expected under HTTP status 200, so this check holds
    // for refused names as well.
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return parsed(reply.body);
  }

  // What is left under the plugins folder's staging area.
  std::size_t staged_entries() const {
    // The `error_code` forms do not throw: a staging folder that does not exist counts as 0
    // entries. The loop tests `ec` before it uses the iterator again, and only direct children are
    // counted.
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(plugins_dir() / ".staging", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

  halvane_test::ToolServer server_;
};

// Calls the dispatcher with names that differ from valid ones by a blank, by letter case or by a
// part left out, and expects the exact text for each. The last check sends one of these names
// through the endpoint instead.
TEST_F(PluginTools, NamesAreRoutedExactly) {
  // One wording covers a plugin that is not installed and one that is installed but lends no such
  // tool: both the empty id and "demo" end with it.
  const std::string not_lent =
      "没有借给 AI（插件没装、已停用、没运行，或用户没在插件页勾选借出）";
  // After the prefix `plugin__` a second `__` must separate the plugin id from the tool.
  // `plugin__x` has none and is malformed; `plugin____t` splits into an empty id and `t`, so it
  // passes the name check and fails at the lookup. Names without that prefix are compared whole,
  // so `quarn_plugin_list ` with its trailing blank is unknown.
  const std::pair<std::string, std::string> cases[] = {
      {"plugin__x", "插件工具名不对：plugin__x"},
      {"plugin__", "插件工具名不对：plugin__"},
      {"plugin____t", "插件工具 plugin____t " + not_lent},   // the empty plugin id
      {"plugin__demo__t", "插件工具 plugin__demo__t " + not_lent},
      {"quarn_plugin_x", "未知的插件工具：quarn_plugin_x"},
      {"quarn_plugin_", "未知的插件工具：quarn_plugin_"},
      {"Quarn_plugin_list", "未知的插件工具：Quarn_plugin_list"},
      {"quarn_plugin_list ", "未知的插件工具：quarn_plugin_list "},
      {"quarn_plugin_LIST", "未知的插件工具：quarn_plugin_LIST"},
  };
  for (const auto& [name, message] : cases) {
    const ToolAnswer a = direct(name, "{}");
    EXPECT_TRUE(a.is_error) << name;
    EXPECT_EQ(a.error(), message) << name;
  }
  // The endpoint sends only names with the exact prefixes to the plugin tools.
  const core_json::Value reply = rpc("Quarn_plugin_list", "{}");
  // -32602 is JSON-RPC's code for invalid params. The endpoint answers with a protocol error of
  // its own wording, not with a tool result marked `isError`.
  EXPECT_EQ(at(at(reply, "error"), "code"), core_json::Value(-32602));
  EXPECT_EQ(at(at(reply, "error"), "message"), core_json::Value("未知的 MCP 工具：Quarn_plugin_list"));
}

// Sends each refused call twice, first as a remote caller and then as a local one. The local
// answer shows that the refusal depends on the caller and not on the arguments.
TEST_F(PluginTools, RemoteCallersMayOnlyLookAndSwitch) {
  const std::string path = R"({"path":")" + dev().string() + R"("})";
  // `local_error` sets two expectations at once: whether the local call fails, and its exact text.
  // A successful call is therefore expected to give an empty `error()`.
  struct Row {
    std::string tool, arguments;
    std::string local_error;  // empty: the local call succeeds
  };
  // The rows hold arguments that would fail for a local caller too, such as a relative path or the
  // unknown id "ghost". A remote caller must still get the refusal, so the caller is checked
  // before path and id. The leading blank in " uninstall" is trimmed before the operation is
  // judged, so it does not get past the rule.
  const Row refused[] = {
      {"quarn_plugin_try", R"({"path":"rel"})", "path 要写绝对路径（服务所在电脑上的路径）：rel"},
      {"quarn_plugin_install", R"({"path":"rel"})",
       "path 要写绝对路径（服务所在电脑上的路径）：rel"},
      {"quarn_plugin_validate", path, ""},
      {"quarn_plugin_toggle", R"({"id":"ghost","op":"rollback"})", "没有装插件「ghost」"},
      {"quarn_plugin_toggle", R"({"id":"demo","op":" uninstall"})", ""},
  };
  for (const Row& r : refused) {
    const ToolAnswer remote = call(r.tool, r.arguments, kRemote);
    EXPECT_TRUE(remote.is_error) << r.tool << r.arguments;
    EXPECT_EQ(remote.error(), kRefusal) << r.tool << r.arguments;
    const ToolAnswer local = call(r.tool, r.arguments);
    EXPECT_EQ(local.is_error, !r.local_error.empty()) << r.tool << r.arguments << local.text;
    EXPECT_EQ(local.error(), r.local_error) << r.tool << r.arguments;
  }
  // Refused before any argument is looked at, so also without a path at all.
  for (const char* tool : {"quarn_plugin_try", "quarn_plugin_install", "quarn_plugin_validate"})
    for (const char* arguments : {"{}", "null", "[1]"})
      EXPECT_EQ(direct(tool, arguments, false).error(), kRefusal) << tool << arguments;
  // The local " uninstall" call above succeeded, yet it only answered with a plan, so "demo" must
  // still be installed here.
  EXPECT_TRUE(server_.state->plugins->records().is_installed("demo"));

  // Looking, switching and the logs stay open.
  const ToolAnswer off = call("quarn_plugin_toggle", R"({"id":"demo","op":"disable"})", kRemote);
  EXPECT_FALSE(off.is_error) << off.text;
  EXPECT_EQ(core_json::to_compact(off.value),
            R"({"enabled":false,"id":"demo","ok":true,"state":"已停用"})");
  // Reads the stored setting as well, because the answer alone would not show that the switch took
  // effect.
  EXPECT_FALSE(server_.state->plugins->records().setting_of("demo").enabled);
  // The id is trimmed before the lookup, and the answer carries the trimmed "demo". This call also
  // switches the plugin back on for the rest of the test.
  const ToolAnswer on = call("quarn_plugin_toggle", R"({"id":" demo ","op":"enable"})", kRemote);
  EXPECT_EQ(core_json::to_compact(on.value),
            R"({"enabled":true,"id":"demo","ok":true,"state":"已启用（声明式）"})");
  const ToolAnswer listed = call("quarn_plugin_list", "{}", kRemote);
  EXPECT_FALSE(listed.is_error);
  // The same tool with the same arguments reports false here and true for the local caller on the
  // next line, so the value follows the caller.
  EXPECT_EQ(at(listed.value, "local_manageable"), core_json::Value(false));
  EXPECT_EQ(at(call("quarn_plugin_list", "{}").value, "local_manageable"), core_json::Value(true));
  EXPECT_FALSE(call("quarn_plugin_logs", R"({"id":"demo"})", kRemote).is_error);
}

// Checks how `lines` is read and bounded: the default is 80, the smallest count 1 and the largest
// 500.
TEST_F(PluginTools, LogLinesAreCountedOnlyFromNonNegativeIntegers) {
  std::string log;
  // 600 lines are more than the upper bound of 500, so a missing bound would show in the count.
  for (int i = 1; i <= 600; ++i) log += "line " + std::to_string(i) + "\n";
  // The tool reads the log from this place under the data folder, named after the plugin id, so
  // the test can write it without running a plugin.
  const fs::path file = server_.data_dir() / "logs" / "plugins" / "demo.log";
  write_file(file, log);
  struct Row {
    std::string lines;  // the member's JSON text; empty: absent
    std::size_t count;
    bool endpoint_admits;  // the endpoint's type check lets it through
  };
  // An absent, negative, fractional, quoted or null value gives the default of 80. A valid integer
  // is brought into range: 0 becomes 1, 900 becomes 500, and 10 stays. The endpoint's type check
  // lets -1 pass as an integer, so that row must give 80 on both paths.
  const Row rows[] = {
      {"", 80, true},     {"-1", 80, true}, {"2.5", 80, false}, {"\"10\"", 80, false},
      {"0", 1, true},     {"900", 500, true}, {"10", 10, true},  {"null", 80, false},
  };
  for (const Row& r : rows) {
    const std::string arguments =
        r.lines.empty() ? R"({"id":"demo"})" : R"({"id":"demo","lines":)" + r.lines + "}";
    // Each row goes straight to the dispatcher. Where the endpoint admits the arguments they go
    // through it too, and both answers must meet the same expectations.
    std::vector<ToolAnswer> answers{direct("quarn_plugin_logs", arguments)};
    if (r.endpoint_admits) answers.push_back(call("quarn_plugin_logs", arguments));
    for (const ToolAnswer& a : answers) {
      ASSERT_FALSE(a.is_error) << arguments << a.text;
      EXPECT_EQ(written_keys(a.text), (Strings{"id", "lines", "log_file"}));
      EXPECT_EQ(at(a.value, "id"), core_json::Value("demo"));
      EXPECT_EQ(at(a.value, "log_file"), core_json::Value(file.string()));
      const core_json::Array& lines = at(a.value, "lines").as_array();
      // Fatal on purpose: with an empty array the `front()` and `back()` below would be undefined.
      ASSERT_EQ(lines.size(), r.count) << arguments;
      EXPECT_EQ(lines.back(), core_json::Value("line 600"));
      EXPECT_EQ(lines.front(), core_json::Value("line " + std::to_string(601 - r.count)));
    }
  }
  // The id is trimmed like every text argument, Unicode blanks included.
  EXPECT_FALSE(call("quarn_plugin_logs", R"({"id":"\u3000demo\n","lines":1})").is_error);
  EXPECT_EQ(call("quarn_plugin_logs", R"({"id":"ghost"})").error(), "没有装插件「ghost」");
  // An absent id is read as empty text, so the lookup fails with nothing between the brackets.
  EXPECT_EQ(direct("quarn_plugin_logs", "{}").error(), "没有装插件「」");
}

// Checks that a value of the wrong type counts as not given. `with_skill` defaults to true and
// `with_ui` to false, and only a real JSON boolean changes them.
TEST_F(PluginTools, ScaffoldReadsItsArgumentsByTheirTypes) {
  struct Files {
    bool skill = false, page = false;
    core_json::Value manifest;
  };
  // Sums up the generated files by their paths. The content of `plugin.json` is JSON text inside a
  // JSON string, so it has to be parsed a second time before its members can be checked.
  const auto files_of = [](const ToolAnswer& a) {
    Files out;
    for (const core_json::Value& f : at(a.value, "files").as_array()) {
      const std::string& path = at(f, "path").as_string();
      if (path.starts_with("skills/")) out.skill = true;
      if (path == "web/index.html") out.page = true;
      if (path == "plugin.json") out.manifest = parsed(at(f, "content").as_string());
    }
    return out;
  };
  struct Row {
    std::string arguments;
    bool skill, page;
    core_json::Value data_access;   // the manifest's; null: none written
    std::string description;   // the manifest's
    bool endpoint_admits;
  };
  // A list keeps its text items and drops the others, so `["tags",3]` becomes `["tags"]`, while a
  // bare "tags" is no list and writes no `data_access`. A description is trimmed first: blanks
  // including U+3000 leave nothing and give the default sentence, and " 看看 " becomes "看看".
  const Row rows[] = {
      {R"({"id":"demo-x","name":"演示"})", true, false, nullptr, "（一句话说明）", true},
      {R"({"id":"demo-x","name":"演示","with_skill":false,"with_ui":true})", false, true, nullptr,
       "（一句话说明）", true},
      // A switch given as text keeps its default.
      {R"({"id":"demo-x","name":"演示","with_skill":"false","with_ui":"true"})", true, false,
       nullptr, "（一句话说明）", false},
      {R"({"id":"demo-x","name":"演示","with_skill":0,"with_ui":1})", true, false, nullptr,
       "（一句话说明）", false},
      {R"({"id":"demo-x","name":"演示","data_access":["tags",3]})", true, false,
       core_json::Array{"tags"}, "（一句话说明）", false},
      {R"({"id":"demo-x","name":"演示","data_access":"tags"})", true, false, nullptr,
       "（一句话说明）", false},
      {R"({"id":"demo-x","name":"演示","description":" \u3000 "})", true, false, nullptr,
       "（一句话说明）", true},
      {R"({"id":"demo-x","name":"演示","description":" 看看 "})", true, false, nullptr, "看看",
       true},
  };
  for (const Row& r : rows) {
    std::vector<ToolAnswer> answers{direct("quarn_plugin_scaffold", r.arguments)};
    if (r.endpoint_admits) answers.push_back(call("quarn_plugin_scaffold", r.arguments));
    for (const ToolAnswer& a : answers) {
      ASSERT_FALSE(a.is_error) << r.arguments << a.text;
      EXPECT_EQ(written_keys(a.text), (Strings{"files", "next_steps"}));
      const Files f = files_of(a);
      EXPECT_EQ(f.skill, r.skill) << r.arguments;
      EXPECT_EQ(f.page, r.page) << r.arguments;
      EXPECT_EQ(at(f.manifest, "data_access"), r.data_access) << r.arguments;
      EXPECT_EQ(at(f.manifest, "description"), core_json::Value(r.description)) << r.arguments;
    }
  }
  // The name is asked for before the generator looks at the id.
  EXPECT_EQ(call("quarn_plugin_scaffold", R"({"id":"Bad Id","name":"  "})").error(),
            "缺少 name（中文显示名）");
  EXPECT_EQ(direct("quarn_plugin_scaffold", R"({"id":"Bad Id"})").error(),
            "缺少 name（中文显示名）");
  // With a name present the id is what fails. The generator's wording is left open: the text must
  // not be empty and must not be the one about the name.
  const ToolAnswer bad_id = call("quarn_plugin_scaffold", R"({"id":"Bad Id","name":"演示"})");
  EXPECT_TRUE(bad_id.is_error);
  EXPECT_NE(bad_id.error(), "缺少 name（中文显示名）");
  EXPECT_FALSE(bad_id.error().empty());
}

// Covers the two tools that inspect a source without installing it, each with a folder and with a
// zip, and counts the staging entries after they answer.
TEST_F(PluginTools, ValidateAndTryAnswerReportsAndLeaveNoStagingBehind) {
  const fs::path broken = server_.work() / "dev" / "broken";
  write_file(broken / "plugin.json", manifest("Bad Id"));
  const fs::path package = server_.work() / "fresh.zip";
  {
    // The inner block closes the stream, so the archive is fully written before a tool opens it.
    std::ofstream out(package, std::ios::binary);
    out << halvane_test::raw_zip({{.name = "plugin.json", .data = manifest("zipped")}});
  }
  const auto path_of = [](const fs::path& p) { return R"({"path":")" + p.string() + R"("})"; };

  // A report with errors is an answer, not a failed call.
  const ToolAnswer bad = call("quarn_plugin_validate", path_of(broken));
  EXPECT_FALSE(bad.is_error);
  // Searches the raw text, which is pretty-printed; that is why a blank stands after the colon.
  EXPECT_NE(bad.text.find("\"ok\": false"), std::string::npos) << bad.text;
  EXPECT_FALSE(at(bad.value, "errors").as_array().empty());

  const ToolAnswer zipped = call("quarn_plugin_validate", path_of(package));
  EXPECT_FALSE(zipped.is_error) << zipped.text;
  EXPECT_EQ(at(zipped.value, "ok"), core_json::Value(true)) << zipped.text;
  // "zipped" occurs only in the manifest inside the archive, so the report must come from its
  // content and not from the file name `fresh.zip`.
  EXPECT_EQ(at(at(zipped.value, "manifest"), "id"), core_json::Value("zipped")) << zipped.text;
  EXPECT_EQ(staged_entries(), 0u);

  const ToolAnswer missing = call("quarn_plugin_validate", path_of(server_.work() / "none"));
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(missing.error().starts_with("找不到插件来源")) << missing.error();
  // The path is trimmed before it is tested: " rel " is reported as `rel`. A path of blanks alone,
  // as in the next check, counts as absent and not as relative.
  EXPECT_EQ(call("quarn_plugin_validate", R"({"path":" rel "})").error(),
            "path 要写绝对路径（服务所在电脑上的路径）：rel");
  EXPECT_EQ(call("quarn_plugin_try", R"({"path":"  "})").error(),
            "缺少 path（插件开发目录或 .zip 的绝对路径）");

  // A plugin without a program passes its trial without a call, so the
  // report has no call result; keys come in byte order.
  for (const fs::path& source : {dev(), package}) {
    const std::string arguments = R"({"path":" )" + source.string() + R"( ","tool":"t"})";
    const ToolAnswer tried = call("quarn_plugin_try", arguments);
    ASSERT_FALSE(tried.is_error) << tried.text;
    const Strings keys = written_keys(tried.text);
    // Compares the keys with their own sorted copy, which checks the order without listing the
    // report's members here.
    EXPECT_EQ(keys, sorted(keys));
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "call_result"), 0) << tried.text;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "steps"), 1) << tried.text;
    EXPECT_EQ(at(tried.value, "ok"), core_json::Value(true)) << tried.text;
    // Counted inside the loop, so an entry left by the folder is not mistaken for one left by the
    // zip.
    EXPECT_EQ(staged_entries(), 0u) << source;
  }
}

// Installs a plugin whose connection is scripted, then follows each kind of result from the plugin
// to the JSON-RPC reply.
TEST_F(PluginTools, LentToolsPassResultsOn) {
  halvane_test::ScriptedTools tools;
  // "a__b" contains the separator itself. `plugin__lender__a__b` must split at the first `__`
  // after the prefix, into `lender` and `a__b`.
  const std::vector<std::string> names = {"content", "flagged", "plain", "object",
                                          "broken",  "a__b",    "kept_back"};
  quarn_plugins::host::InstalledPlugin lender{"lender", "借", std::nullopt,
                                              quarn_plugins::host::InstalledPlugin::Manifest{},
                                              tools.connection("lender")};
  // Apart from their names the tools differ only in `readOnlyHint`. With false, "kept_back" is not
  // lent; the others, marked read-only, can be called.
  for (const std::string& n : names)
    lender.shown_tools.push_back(parsed(R"({"name":")" + n + R"(","annotations":{"readOnlyHint":)" +
                                        (n == "kept_back" ? "false" : "true") + "}}"));
  server_.state->plugins->records().install(std::move(lender));
  tools.set("content", ToolOutcome::value(parsed(
                           R"({"content":[{"type":"text","text":"hi"}],"structuredContent":{"a":1}})")));
  tools.set("flagged", ToolOutcome::text("坏了", true));
  tools.set("plain", ToolOutcome::value(core_json::Value("纯文本")));
  tools.set("object", ToolOutcome::value(parsed(R"({"b":1,"a":[]})")));
  tools.set("broken", ToolOutcome::failure("插件没有回应"));
  tools.set("a__b", ToolOutcome::value(core_json::Value(7)));
  tools.set("kept_back", ToolOutcome::value(core_json::Value("不该到这里")));

  // Builds the expected text through the program's own `tool_result`, so these rows pin the text
  // inside the envelope and not the envelope's form.
  const auto text_result = [](std::string text, bool is_error) {
    return core_json::to_compact(halvane::plugins_api::tool_result(core_json::Value(std::move(text)), is_error));
  };
  // An object that already has a `content` list passes through and gains `isError`. Another object
  // becomes pretty-printed text with sorted keys, so `{"b":1,"a":[]}` shows `a` first. Plain text
  // stays as it is, the number 7 becomes "7", and a failure turns into a tool error with its
  // message.
  const std::pair<std::string, std::string> cases[] = {
      {"content",
       R"({"content":[{"text":"hi","type":"text"}],"isError":false,"structuredContent":{"a":1}})"},
      {"flagged", R"({"content":[{"text":"坏了","type":"text"}],"isError":true})"},
      {"plain", text_result("纯文本", false)},
      {"object", text_result("{\n  \"a\": [],\n  \"b\": 1\n}", false)},
      {"broken", core_json::to_compact(halvane::plugins_api::tool_error("插件没有回应"))},
      {"a__b", text_result("7", false)},
  };
  for (const auto& [tool, expected] : cases) {
    const core_json::Value reply = rpc("plugin__lender__" + tool, R"({"x":[1,"y"]})");
    EXPECT_EQ(core_json::to_compact(at(reply, "result")), expected) << tool;
  }
  // Looks at what the plugin received: the id and tool name split correctly, and the arguments
  // from the loop above in compact form with nothing added.
  const auto calls = tools.calls_of("a__b");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].plugin_id, "lender");
  EXPECT_EQ(calls[0].arguments, R"({"x":[1,"y"]})");

  // Open to remote callers; a tool the user has not lent never reaches the plugin.
  EXPECT_EQ(call("plugin__lender__plain", "{}", kRemote).text, "纯文本");
  EXPECT_EQ(direct("plugin__lender__kept_back", "{}").error(),
            "插件工具 plugin__lender__kept_back "
            "没有借给 AI（插件没装、已停用、没运行，或用户没在插件页勾选借出）");
  // The error text alone would not show that the plugin was left alone; the empty call record
  // does.
  EXPECT_TRUE(tools.calls_of("kept_back").empty());
}

// Install and uninstall answer with a plan, and the state is read afterwards to show that nothing
// was carried out.
TEST_F(PluginTools, PlansAreProposedNeverCarriedOut) {
  // Compared with the keys in their written order, so the list fixes both which members a plan has
  // and that they come in byte order.
  const Strings plan_keys = {"action", "blocked", "changes", "errors", "executable", "expires_in_sec",
                             "impact", "plan_id", "requires_confirmation", "summary", "warnings"};
  const ToolAnswer install = call("quarn_plugin_install", R"({"path":" )" + dev().string() + R"( "})");
  ASSERT_FALSE(install.is_error) << install.text;
  EXPECT_EQ(written_keys(install.text), plan_keys);
  EXPECT_EQ(at(install.value, "executable"), core_json::Value(true)) << install.text;
  EXPECT_EQ(at(install.value, "action"), core_json::Value("install_plugin"));
  EXPECT_FALSE(server_.state->plugins->records().is_installed("fresh"));

  // A blocked plan is still an answer.
  const ToolAnswer rollback = call("quarn_plugin_toggle", R"({"id":"demo","op":"rollback"})");
  EXPECT_FALSE(rollback.is_error) << rollback.text;
  // "demo" was set up without a previous version, so a rollback has nothing to return to. The call
  // still succeeds, but its plan is marked blocked and has no `plan_id`.
  EXPECT_EQ(at(rollback.value, "blocked"), core_json::Value(true)) << rollback.text;
  EXPECT_FALSE(rollback.value.as_object().contains("plan_id"));

  const ToolAnswer uninstall = call("quarn_plugin_toggle", R"({"id":"demo","op":"uninstall"})");
  EXPECT_FALSE(uninstall.is_error) << uninstall.text;
  EXPECT_EQ(written_keys(uninstall.text), plan_keys);
  EXPECT_EQ(at(uninstall.value, "action"), core_json::Value("uninstall_plugin"));
  EXPECT_TRUE(server_.state->plugins->records().is_installed("demo"));
  // Checks the folder besides the record, since an uninstall could remove either one.
  EXPECT_TRUE(fs::exists(plugins_dir() / "demo" / "plugin.json"));

  const std::pair<std::string, std::string> refusals[] = {
      {R"({"path":"rel"})", "path 要写绝对路径（服务所在电脑上的路径）：rel"},
      {"{}", "缺少 path（插件开发目录或 .zip 的绝对路径）"},
  };
  for (const auto& [arguments, message] : refusals)
    EXPECT_EQ(direct("quarn_plugin_install", arguments).error(), message) << arguments;

  // The operation is trimmed and then compared exactly, so "Enable" with a capital is refused. A
  // blank and an absent operation both end as empty text and give the same message.
  const std::pair<std::string, std::string> ops[] = {
      {R"({"id":"demo","op":"Enable"})", "op 只能是 enable / disable / rollback / uninstall，收到「Enable」"},
      {R"({"id":"demo","op":" "})", "op 只能是 enable / disable / rollback / uninstall，收到「」"},
      {R"({"id":"demo"})", "op 只能是 enable / disable / rollback / uninstall，收到「」"},
  };
  for (const auto& [arguments, message] : ops)
    EXPECT_EQ(direct("quarn_plugin_toggle", arguments).error(), message) << arguments;
  // An unknown operation is still a string, so it passes the endpoint's check and the tool's own
  // message comes back.
  EXPECT_EQ(call("quarn_plugin_toggle", R"({"id":"demo","op":"Enable"})").error(),
            "op 只能是 enable / disable / rollback / uninstall，收到「Enable」");
  const ToolAnswer ghost = call("quarn_plugin_toggle", R"({"id":"ghost","op":"enable"})");
  EXPECT_TRUE(ghost.is_error);
  EXPECT_FALSE(ghost.error().empty());
}

TEST_F(PluginTools, SpecAndListIgnoreTheirArguments) {
  // Made by the same function with the same app version, so the test checks that the tool hands
  // the spec on pretty-printed and unchanged, not what the spec says.
  const std::string spec_text = core_json::to_pretty(
      quarn_plugins::spec::spec(server_.state->plugins->app_version()));
  for (const char* arguments : {"{}", R"({"x":1})"}) {
    const ToolAnswer spec = call("quarn_plugin_spec", arguments);
    EXPECT_FALSE(spec.is_error);
    EXPECT_EQ(spec.text, spec_text);
    const ToolAnswer listed = call("quarn_plugin_list", arguments);
    EXPECT_EQ(written_keys(listed.text), (Strings{"local_manageable", "plugins", "plugins_dir"}));
    EXPECT_EQ(at(listed.value, "plugins_dir"), core_json::Value(plugins_dir().string()));
    // Only "demo" is listed; the development folder "fresh" does not count as a plugin. The check
    // is fatal because the next line reads element 0.
    ASSERT_EQ(at(listed.value, "plugins").as_array().size(), 1u);
    EXPECT_EQ(at(at(listed.value, "plugins").as_array()[0], "id"), core_json::Value("demo"));
  }
}

}  // namespace
