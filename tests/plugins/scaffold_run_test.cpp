// A new plugin's files written to a real folder: the folder check judges
// them, the Python and Node programs answer as stdio MCP servers under the
// real interpreters, and the page speaks the page bridge in Debian's
// chromium. Cases without the interpreter or the browser report a skip.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/scaffold/scaffold.hpp"
#include "plugins/store/folder_check.hpp"
#include "plugins/store/plugin_files.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/path_var.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn_plugins::spec::scaffold;
using quarn_plugins::spec::ScaffoldReq;
using quarn_plugins::store::find_on_path;
using Strings = std::vector<std::string>;

using halvane_test::PathVar;

// Writes the scaffold of `req` below `dir` as an assistant would.
void write_scaffold(const halvane_test::TempDir& tmp, const fs::path& rel, const ScaffoldReq& req) {
  // The check comes before the loop because result-> needs a value. ASSERT_TRUE returns from the
  // enclosing function, so this helper has to stay void.
  const auto result = scaffold(req);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  for (const auto& file : result->files) tmp.write(rel / file.path, file.content);
}

// Sets just the id, name and language; the remaining fields keep the defaults of ScaffoldReq, and
// callers change them afterwards, such as with_ui or data_access.
ScaffoldReq run_req(std::string id, std::string lang) {
  ScaffoldReq r;
  r.id = std::move(id);
  r.name = "流量日报";
  r.lang = std::move(lang);
  return r;
}

// Builds the error the folder check reports for a command absent from PATH. It is compared whole,
// so a change of wording in the check has to be repeated here.
std::string missing_command(std::string_view command) {
  return "本机找不到命令「" + std::string(command) +
         "」（插件靠外部运行时，现场要先装好；本体不替你装）";
}

// Runs the folder check on six generated plugins, each in a folder of its own. Both interpreters
// are looked up before the loop, while PATH still has its real value, as each row then narrows
// PATH for itself.
TEST(ScaffoldFolder, FolderCheckJudgesTheGeneratedFiles) {
  const auto python = find_on_path("python3");
  const auto node = find_on_path("node");
  struct Row {
    std::string what;
    ScaffoldReq req;
    std::optional<fs::path> runtime;  // must be on PATH for the row; none: PATH is emptied
    // Tells apart the two reasons for an empty runtime: true means the interpreter was wanted but
    // not found, so the row is skipped; false means the row is meant to run without one.
    bool needs_runtime;
    Strings errors;  // all of them, in order; "@" stands for the folder
  };
  ScaffoldReq paged = run_req("flow-page", "none");
  paged.with_ui = true;
  ScaffoldReq node_paged = run_req("flow-node", "node");
  node_paged.with_ui = true;
  node_paged.data_access = {"history", "tags"};
  // The rows without an interpreter cover both outcomes: Python and Node plugins fail on their
  // missing command, the Rust one fails because bin/flow-rust is not built yet, and the
  // declarative page passes because it runs no program.
  const std::vector<Row> rows = {
      {"python", run_req("flow-report", "python"), python, true, {}},
      {"node with a page and data", node_paged, node, true, {}},
      {"python without python3", run_req("flow-report", "python"), std::nullopt, false,
       {missing_command("python3")}},
      {"node without node", run_req("flow-node", "node"), std::nullopt, false,
       {missing_command("node")}},
      {"rust before its build", run_req("flow-rust", "rust"), std::nullopt, false,
       {"run 指向的文件不存在：@/bin/flow-rust"}},
      {"declarative page", paged, std::nullopt, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Leaves out this row alone. GTEST_SKIP would return from the whole test and drop the rows
    // that need no interpreter.
    if (row.needs_runtime && !row.runtime) {
      std::cout << "[ SKIPPED  ] " << row.what << ": its runtime is not on PATH\n";
      continue;
    }
    halvane_test::TempDir tmp;
    write_scaffold(tmp, "dev", row.req);
    // Has to be in place before validate_dir, which looks for the command. PATH holds just the
    // interpreter's own folder, or a folder that does not exist, so the verdict does not depend on
    // what else the machine has installed.
    const PathVar path(row.runtime ? row.runtime->parent_path().string() : "/nonexistent");
    const auto report = quarn_plugins::store::validate_dir(tmp.root() / "dev", "1.0.0");
    // The folder's path is known only at run time, so a copy of the expected errors gets it in
    // place of the first "@": "@/bin/flow-rust" turns into the path of dev followed by
    // "/bin/flow-rust".
    Strings errors = row.errors;
    for (auto& e : errors)
      if (const auto at = e.find('@'); at != std::string::npos)
        e.replace(at, 1, (tmp.root() / "dev").string());
    // Compares the whole list, so an extra error or a different order fails too. The warnings must
    // be empty in every row, the refused plugins included.
    EXPECT_EQ(report.errors, errors);
    EXPECT_EQ(report.warnings, Strings{});
    EXPECT_EQ(report.ok, row.errors.empty());
  }
}

// The scaffold forbids only the quarn prefix; the folder check also keeps
// halvane for the program's own skills, so such a plugin is refused there.
TEST(ScaffoldFolder, HalvaneIdPassesTheScaffoldButNotTheSkillRule) {
  halvane_test::TempDir tmp;
  // The request asks for no skill by name; the default one is called after the id with "-guide"
  // added, so "halvane-x" leads to the refused "halvane-x-guide".
  write_scaffold(tmp, "dev", run_req("halvane-x", "none"));
  const auto report = quarn_plugins::store::validate_dir(tmp.root() / "dev", "1.0.0");
  EXPECT_FALSE(report.ok);
  // Looks for this one message among the errors, so further errors beside it do not fail the test.
  EXPECT_NE(std::ranges::find(report.errors, "技能名「halvane-x-guide」不能以 halvane 开头（留给本体）"),
            report.errors.end())
      << testing::PrintToString(report.errors);
}

// One generated program to run: the interpreter is looked up on PATH, and the file is passed to it
// as a name relative to the plugin folder.
struct Program {
  std::string lang;
  std::string interpreter;
  std::string file;
};

// Rust has no entry, as its program must be built by cargo before it can answer.
const std::vector<Program> kPrograms = {{"python", "python3", "server.py"},
                                        {"node", "node", "server.js"}};

// A name and tool that need escaping inside the program's literals.
const std::string kName = "流量\"日报\\一";
const std::string kTool = "flow_report_hello";

// The expected tool list as exact bytes, so key order and spacing count. These are raw strings:
// the backslashes in the title belong to the JSON and are the escaped form of kName.
const std::string kToolList =
    R"({"tools":[{"name":"flow_report_hello","title":"流量\"日报\\一",)"
    R"("description":"（写清楚这个工具做什么、返回什么）","inputSchema":{"type":"object",)"
    R"("properties":{"text":{"type":"string","description":"示例参数"}}},)"
    R"("annotations":{"readOnlyHint":true}}]})";

// The id is pasted in as a JSON token: a number goes in as "1", while a text id must bring its own
// quotes. The line feed at the end is part of the expected answer, one message to a line.
std::string result_line(std::string_view id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" + std::string(result) +
         "}\n";
}

// The text goes in without escaping, so callers pass only text that JSON can hold as it stands.
// The isError key appears only for failures; a good result leaves it out instead of saying false.
std::string text_result(std::string_view text, bool is_error = false) {
  return R"({"content":[{"type":"text","text":")" + std::string(text) + "\"}]" +
         (is_error ? R"(,"isError":true})" : "}");
}

// Starts a new process for every row under each interpreter found, so no state passes between
// rows. Python and Node share one table and must therefore give the same bytes.
TEST(ScaffoldPrograms, AnswerAsStdioMcpServers) {
  struct Row {
    std::string what;
    std::string input;  // the whole standard input; it is closed after
    std::string out;    // the whole standard output
    std::string err;    // a text standard error holds
    // Added on top of the minimal environment; rows that need nothing leave it out.
    std::map<std::string, std::string> env{};
  };
  // The first two rows fix the fallbacks: with no protocolVersion the answer is 2025-03-26, and
  // with no QUARN_PLUGIN_ID the server is called "plugin". A message whose id is missing or null
  // gets no output at all, even for ping. Bad input must not end the program: after the failing
  // request with id 8, the ping with id 9 is still answered.
  const std::vector<Row> rows = {
      {"initialize echoes the client's version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
       "\n",
       result_line("1", R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
                        R"("serverInfo":{"name":"flow-report","version":"0.1.0"}})"),
       "",
       {{"QUARN_PLUGIN_ID", "flow-report"}}},
      {"initialize without a version or plugin id",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
       "\n",
       result_line("1", R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
                        R"("serverInfo":{"name":"plugin","version":"0.1.0"}})"),
       ""},
      {"tools/list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                     "\n",
       result_line("2", kToolList), ""},
      {"call with text",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"flow_report_hello","arguments":{"text":"x"}}})"
       "\n",
       result_line("3", text_result("收到：x")), ""},
      {"call without arguments",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"flow_report_hello"}})"
       "\n",
       result_line("4", text_result("你好")), ""},
      {"call with empty text",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"flow_report_hello","arguments":{"text":""}}})"
       "\n",
       result_line("4", text_result("你好")), ""},
      {"unknown tool",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope","arguments":{}}})"
       "\n",
       result_line("5", text_result("未知工具：nope", true)), ""},
      {"ping with a text id", R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})"
                              "\n",
       result_line(R"("p-1")", "{}"), ""},
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"foo"})"
                         "\n",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"不支持的方法：foo"}})"
       "\n",
       ""},
      {"notifications get no answer",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n"
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})"
       "\n",
       "", ""},
      {"a line that is not JSON", "hello\n", "", "收到非 JSON 行"},
      {"a failing request is answered and the next one too",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":"x"})"
       "\n"
       R"({"jsonrpc":"2.0","id":9,"method":"ping"})"
       "\n",
       result_line("8", text_result("出错：params 必须是对象", true)) + result_line("9", "{}"),
       "出错："},
      {"blank lines skipped and lines trimmed",
       "\n   \n  \t" R"({"jsonrpc":"2.0","id":10,"method":"ping"})"
       "  \r\n\n",
       result_line("10", "{}"), ""},
  };
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.lang);
    const auto interpreter = find_on_path(program.interpreter);
    if (!interpreter) {
      std::cout << "[ SKIPPED  ] " << program.lang << ": " << program.interpreter
                << " is not on PATH\n";
      continue;
    }
    halvane_test::TempDir tmp;
    ScaffoldReq r = run_req("flow-report", program.lang);
    // Replaces the plain name with the one holding a quote and a backslash; the tools/list row
    // then shows whether it survived the program's literal and the JSON output.
    r.name = kName;
    write_scaffold(tmp, "dev", r);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      halvane_test::ProcessSpec spec{
          .program = *interpreter,
          .args = {program.file},
          .env = halvane_test::minimal_env(),
          .cwd = tmp.root() / "dev",
          .stdin_text = row.input,
          .timeout = 20s,
      };
      spec.env["HOME"] = tmp.home().string();
      // Applied last, so a row's value wins over the minimal environment.
      for (const auto& [k, v] : row.env) spec.env[k] = v;
      const auto done = halvane_test::run_process(spec);
      EXPECT_FALSE(done.timed_out);
      // Standard input closes after the row's text, and the program must then end by itself with
      // code 0, also after a line it could not parse.
      EXPECT_EQ(done.exit_code, 0) << done.err;
      EXPECT_EQ(done.out, row.out) << done.err;
      // An empty err means standard error is not checked, not that it must be empty.
      if (!row.err.empty()) EXPECT_NE(done.err.find(row.err), std::string::npos) << done.err;
    }
  }
}

// Without declared data access the host sets no API address, and the helper
// says what to declare instead of trying an empty address.
TEST(ScaffoldPrograms, PythonApiGetNeedsDataAccess) {
  const auto python = find_on_path("python3");
  if (!python) GTEST_SKIP() << "python3 is not on PATH";
  halvane_test::TempDir tmp;
  write_scaffold(tmp, "dev", run_req("flow-report", "python"));
  // With -c, Python puts the working directory on its module path, so running in dev lets "import
  // server" find the generated server.py.
  halvane_test::ProcessSpec spec{
      .program = *python,
      .args = {"-c", "import server; server.api_get('/api/tags')"},
      .env = halvane_test::minimal_env(),
      .cwd = tmp.root() / "dev",
      .timeout = 20s,
  };
  spec.env["HOME"] = tmp.home().string();
  const auto done = halvane_test::run_process(spec);
  // An uncaught exception makes Python exit with a non-zero code and print its type and message on
  // standard error, which is where the text is searched.
  EXPECT_NE(done.exit_code, 0);
  EXPECT_NE(done.err.find("RuntimeError: 没有数据访问权限：在 plugin.json 里声明 data_access"),
            std::string::npos)
      << done.err;
}

// Needs node, a chromium and playwright-core, and skips as a whole when one is absent. The page
// itself is loaded and judged by page_bridge_check.mjs; this test prepares the files and reads its
// verdict.
TEST(ScaffoldPage, SpeaksThePageBridgeInChromium) {
  const auto node = find_on_path("node");
  if (!node) GTEST_SKIP() << "node is not on PATH";
  std::optional<fs::path> chromium;
  // A non-empty HALVANE_CHROMIUM wins over the PATH lookup; set but empty counts as not set.
  if (const char* given = std::getenv("HALVANE_CHROMIUM"); given && *given)
    chromium = fs::path(given);
  else if (auto found = find_on_path("chromium"))
    chromium = found;
  if (!chromium) GTEST_SKIP() << "chromium is not on PATH";
  const fs::path tests = HALVANE_TESTS_DIR;
  const fs::path web = tests.parent_path() / "web";
  if (!fs::exists(web / "node_modules" / "playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed in web/node_modules";

  halvane_test::TempDir tmp;
  ScaffoldReq r = run_req("flow-report", "python");
  // The angle brackets would be read as a tag if the page did not escape the name.
  r.name = "流量<日报>";
  r.with_ui = true;
  write_scaffold(tmp, "dev", r);

  // The script takes three arguments in this order: the generated page, web/package.json and the
  // browser's path.
  halvane_test::ProcessSpec check{
      .program = *node,
      .args = {(tests / "plugins" / "page_bridge_check.mjs").string(),
               (tmp.root() / "dev" / "web" / "index.html").string(), (web / "package.json").string(),
               chromium->string()},
      .env = halvane_test::minimal_env(),
      .cwd = tmp.work(),
      .timeout = 90s,
  };
  check.env["HOME"] = tmp.home().string();
  const auto done = halvane_test::run_process(check);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
  // The exit code alone is not enough: the script must also have printed an empty list of
  // failures, which shows that it got as far as its report.
  EXPECT_NE(done.out.find(R"("failures":[])"), std::string::npos) << done.out << done.err;
}

}  // namespace
