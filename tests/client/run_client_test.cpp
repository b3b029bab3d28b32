/*
 * Runs the command-line client through run_quarn and compares its exit status, stdout and stderr
 * with exact text. The address under test goes in by --server or by QUARN_SERVER in the
 * environment map, and leads to a scripted server, a closed port or a host that is only printed.
 * The tests pin three outcomes: status 0 with the answer on stdout, status 1 with a JSON error
 * line on stdout, and status 2 with the reason on stderr and stdout empty. JSON is compared as
 * text, so key order and the final newline count too.
 */
#include "client/run_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "support/client/client_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane_test::run_quarn;
using halvane_test::ScriptedMcp;
using nlohmann::json;

// Callers that check the message keep the returned string in a variable, because the same address
// has to appear both in the call and in the expected text.
std::string no_server() {
  return "http://127.0.0.1:" + std::to_string(halvane_test::closed_local_port());
}

// getline drops the newline and adds no empty line after the last one: "a\n\nb\n" gives "a", "",
// "b". Blank lines inside the text therefore still count in a comparison.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The switches are checked wherever they stand, before or after the command. 18446744073709551616
// is 2^64, one more than a 64-bit unsigned number holds, so it must be refused and not wrap round
// to 0. An empty value after "=" is a bad value, while a switch that ends the line has no value at
// all and gets the other message.
TEST(ClientSwitches, UsageErrorsComeFirstAndPrintNothing) {
  const struct {
    std::vector<std::string> args;
    const char* want_err;
  } rows[] = {
      {{"--timeout", "0", "version"}, "--timeout 要一个正整数（秒）\n"},
      {{"version", "--timeout", "abc"}, "--timeout 要一个正整数（秒）\n"},
      {{"--timeout=", "version"}, "--timeout 要一个正整数（秒）\n"},
      {{"--timeout", "-5", "version"}, "--timeout 要一个正整数（秒）\n"},
      {{"--timeout", "18446744073709551616", "version"}, "--timeout 要一个正整数（秒）\n"},
      {{"status", "--server"}, "--server 后面要跟一个值\n"},
      {{"snapshot", "--out"}, "--out 后面要跟一个值\n"},
  };
  // One server serves all the rows, so the count checked after the loop adds up whatever any of
  // them sent.
  ScriptedMcp mcp(halvane_test::sample_tools());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front());
    const auto run = run_quarn(row.args, {{"QUARN_SERVER", mcp.url()}});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, row.want_err);
    EXPECT_EQ(run.out, "");
  }
  // Zero requests shows that the switches are judged before the client talks to the server, even
  // for status, which would need it.
  EXPECT_EQ(mcp.gateway.request_count(), 0u);
}

TEST(ClientSwitches, ServerTimeoutAndLaterWins) {
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* want_server;
  } rows[] = {
      {{"version"}, {}, "http://127.0.0.1:8620"},
      {{"version"}, {{"QUARN_SERVER", "  \t "}}, "http://127.0.0.1:8620"},
      {{"version"}, {{"QUARN_SERVER", " 10.0.0.7 "}}, "http://10.0.0.7:8620"},
      {{"version", "--server", "10.0.0.8"}, {{"QUARN_SERVER", "10.0.0.7"}}, "http://10.0.0.8:8620"},
      {{"--server=10.0.0.1", "version", "--server", "10.0.0.2"}, {}, "http://10.0.0.2:8620"},
      {{"--timeout", "+30", "version", "--raw=1"}, {}, "http://127.0.0.1:8620"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want_server);
    const auto run = run_quarn(row.args, row.env);
    EXPECT_EQ(run.status, 0) << run.err;
    // The keys come out in alphabetical order. The version is spelt out here, so it has to change
    // together with the client's.
    EXPECT_EQ(run.out, std::string(R"({"cli_version":"0.2.0","ok":true,"server":")") +
                           row.want_server + "\"}\n");
  }
}

TEST(ClientSwitches, AddressNormalisation) {
  const struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"192.168.1.18", "http://192.168.1.18:8620"},
      {"http://127.0.0.1:8620/mcp/", "http://127.0.0.1:8620"},
      {"http://10.0.0.5:8620/mcp", "http://10.0.0.5:8620"},
      {"https://10.0.0.5/", "https://10.0.0.5:443"},
      {"[::1]", "http://[::1]:8620"},
      {"[::1]:9000", "http://[::1]:9000"},
      {"10.0.0.5/base", "http://10.0.0.5:8620/base"},
      {"10.0.0.5:9000", "http://10.0.0.5:9000"},
      {"/mcp", "http://:8620"},
  };
  for (const auto& row : rows) EXPECT_EQ(quarn_client::normalize_server_url(row.in), row.want) << row.in;
}

// The health reply claims ok false, running false and server "x", and the client writes its own
// values over these three. The other keys pass through, with nested objects sorted as well: b
// arrives as z, a and leaves as a, z. "--raw=1" leaves the output as JSON.
TEST(ClientCommands, StatusKeepsItsOwnKeysAndCopiesTheRest) {
  ScriptedMcp mcp(json::array());
  mcp.gateway.set_default(
      "/api/health",
      halvane_test::ScriptedReply::json(
          R"({"version":"0.2.0","ok":false,"running":false,"server":"x","name":"Halvane","b":{"z":1,"a":2}})"));
  const auto run = run_quarn({"status", "--raw=1"}, {{"QUARN_SERVER", mcp.url()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"b":{"a":2,"z":1},"name":"Halvane","ok":true,"running":true,"server":")" +
                         mcp.url() + R"(","version":"0.2.0"})" + "\n");
}

TEST(ClientCommands, ToolsAsSentWithSortedKeys) {
  ScriptedMcp mcp(json::parse(R"([{"name":"quarn_x","inputSchema":{"type":"object"},"description":"说明"}])"));
  const auto run = run_quarn({"tools"}, {{"QUARN_SERVER", mcp.url()}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, R"({"ok":true,"server":")" + mcp.url() +
                         R"(","tools":[{"description":"说明","inputSchema":{"type":"object"},"name":"quarn_x"}]})" + "\n");
}

TEST(ClientCommands, FailuresPrintTheErrorLine) {
  const std::string down = no_server();
  const std::string unreachable = R"({"error":"连不上 QUARN 服务 )" + down +
                                  R"(：服务没在跑，或地址不对（--server 指定）","ok":false,"running":false,"server":")" +
                                  down + "\"}\n";
  // Two built-in commands and a tool called by name must fail with the same line, so a caller can
  // recognise an unreachable server whatever it asked for.
  for (const char* command : {"status", "tools", "tags_list"}) {
    SCOPED_TRACE(command);
    const auto run = run_quarn({command, "--server", down});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, unreachable);
  }
  // A refusal of the server carries no "running".
  halvane_test::FakeUltoGateway gw;
  // The reply is a JSON-RPC error, whose message becomes the error text. The server did answer, so
  // the line must not say that it is down.
  gw.set_default("/mcp", halvane_test::ScriptedReply::json(R"({"error":{"message":"不行"}})"));
  const auto refused = run_quarn({"tools", "--server", gw.base_url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, R"({"error":"不行","ok":false,"server":")" + gw.base_url() + "\"}\n");
}

// Commands are matched by case, so "Status" is not status. "--raw=1" is not the switch --raw and,
// standing first, is taken for a command name. The server is up here, which is what lets the
// client say that a name does not exist.
TEST(ClientCommands, UsageWordsAndUnknownTools) {
  ScriptedMcp mcp(halvane_test::sample_tools());
  const std::map<std::string, std::string> env{{"QUARN_SERVER", mcp.url()}};
  const struct {
    std::vector<std::string> args;
    const char* want_err;
  } rows[] = {
      {{"install-cli"}, "安装 quarn 命令请用：halvane install-cli\n"},
      {{"--raw=1"}, "没有这个子命令或工具：--raw=1（quarn help 看全部）\n"},
      {{"Status"}, "没有这个子命令或工具：Status（quarn help 看全部）\n"},
      {{"help", "nothing"}, "没有这个子命令或工具：nothing\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front());
    const auto run = run_quarn(row.args, env);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, row.want_err);
    EXPECT_EQ(run.out, "");
  }
  // Without the tool list the client cannot tell whether "nothing" exists, so it reports the
  // failed lookup and its cause instead of an unknown name. The status is still 2.
  const auto offline = run_quarn({"help", "nothing", "--server", no_server()});
  EXPECT_EQ(offline.status, 2);
  EXPECT_TRUE(offline.err.starts_with("查不到工具「nothing」：连不上 QUARN 服务 ")) << offline.err;
}

// The typed word is trimmed, and an exact name wins: "tags-list" finds the tool of that name
// although "quarn_tags_list" would fit with the dash changed and the prefix added. "tags_list" has
// no exact match and gets the prefix. Plugin names need their full form, case counts, and an entry
// whose name is the number 7 is passed over, so typing "7" finds nothing.
TEST(ClientCommands, ToolNamesResolveByTypedDashedAndPrefixedForm) {
  const json::array_t raw = json::parse(
      R"([{"name":"tags-list"},{"name":"quarn_tags_list"},{"name":"plugin__a__b"},{"name":7}])");
  quarn_core::json::Array tools;
  // Each entry goes through text because resolve_tool_name works on the project's own JSON values
  // and not on nlohmann's.
  for (const auto& t : raw) tools.push_back(*quarn_core::json::parse(t.dump()));
  const struct {
    const char* typed;
    const char* want;  // empty: none
  } rows[] = {
      {" tags-list ", "tags-list"}, {"tags_list", "quarn_tags_list"},
      {"quarn_tags_list", "quarn_tags_list"}, {"plugin__a__b", "plugin__a__b"},
      {"a__b", ""}, {"TAGS_LIST", ""}, {"7", ""},
  };
  for (const auto& row : rows) {
    const auto* tool = quarn_client::resolve_tool_name(tools, row.typed);
    // A null result becomes "", which is how the rows write "no such tool".
    const std::string got = tool ? tool->as_object().find("name")->as_string() : "";
    EXPECT_EQ(got, row.want) << row.typed;
  }
}

// Holds the fixed text once for both tests of the general help. Only the middle part differs: the
// tool list when the server answers, or a single line of explanation when it does not.
std::vector<std::string> general_help_lines(const std::vector<std::string>& tool_part) {
  std::vector<std::string> lines = {
      "quarn — Halvane 的命令行。输出都是一行 JSON，出错退出码非零。",
      "",
      "给人和脚本用：",
      "  status                 服务在不在跑、版本、数据源、活动报警数",
      "  tools                  工具表（跟 MCP 的 tools/list 一样）",
      "  open [页面] [画面ID]    用浏览器打开总览、画面、点表、报警、历史、统计、插件、设置、AI 助手页；open 画面 <ID> 直接开那张画面；不带页面列出全部",
      "  help [工具]             看全部，或某个工具的参数",
      "  version                命令行版本",
      "",
  };
  lines.insert(lines.end(), tool_part.begin(), tool_part.end());
  for (const char* l :
       {"", "工具的参数：位置参数按必填的依次填，或者 键=值，或者 --json '{…}' 整个给。",
        "全局开关：--server 地址（或环境变量 QUARN_SERVER，默认 http://127.0.0.1:8620）、--timeout 秒、--raw 只打文字、--out 文件（存截图）。",
        "高影响改动照样两步：quarn plan_change … 出计划，确认后 quarn apply_plan plan_id=…；全程只读设备，不往 PLC 写值。",
        "例子：quarn tags_list ｜ quarn alarms_summary ｜ quarn snapshot municipal-aao-wwtp --out /tmp/a.png ｜ quarn --server 192.168.1.18 status"})
    lines.push_back(l);
  return lines;
}

// The list drops the quarn_ prefix but keeps plugin names whole. Of a description it shows the
// first sentence only: screen_view has a second one, which appears in HelpOfOneTool but not here.
TEST(ClientHelp, GeneralHelpWithTheToolList) {
  ScriptedMcp mcp(halvane_test::sample_tools());
  const auto want = general_help_lines({
      "跟 AI 助手同一套工具（4 个；前缀 quarn_ 可省，quarn help 工具名 看参数）：",
      "  screen_view            看一张画面的布局和数值。",
      "  tags_list              列出点表",
      "  snapshot               截图",
      "  plugin__demo__echo     一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十",
  });
  // The words after -h are ignored, and "help install-cli" gives the general help although it is
  // no tool, unlike "help nothing", which is an error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"help"}, {"--help"}, {"-h", "status"}, {"help", "install-cli"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.back());
    const auto run = run_quarn(args, {{"QUARN_SERVER", mcp.url()}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(lines_of(run.out), want);
  }
}

// Help must stay usable with the server down, so the status is 0 and the reason takes the place of
// the tool list.
TEST(ClientHelp, GeneralHelpWithoutAServer) {
  const std::string down = no_server();
  const auto run = run_quarn({}, {{"QUARN_SERVER", down}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(lines_of(run.out),
            general_help_lines({"（连不上 QUARN 服务 " + down +
                                "：服务没在跑，或地址不对（--server 指定）；服务跑起来后 quarn help "
                                "能列出全部工具）"}));
}

// Required parameters stand bare in the usage line and optional ones as [name=…]. Allowed values
// follow the type in brackets, as for view, and a parameter without a description still gets its
// line, ending at the colon.
TEST(ClientHelp, HelpOfOneTool) {
  ScriptedMcp mcp(halvane_test::sample_tools());
  const std::map<std::string, std::string> env{{"QUARN_SERVER", mcp.url()}};
  const auto view = run_quarn({"help", "screen-view"}, env);
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.out,
            "quarn screen_view  id [tags=…] [view=…] [width=…]\n\n"
            "看一张画面的布局和数值。第二句不进摘要。\n\n"
            "  id  string，必填：画面 ID\n"
            "  tags  array，选填：\n"
            "  view  string，选填（2d／visual）：视图\n"
            "  width  integer，选填：\n");
  const auto echo = run_quarn({"help", "plugin__demo__echo"}, env);
  EXPECT_TRUE(echo.out.starts_with("quarn plugin__demo__echo  a b\n")) << echo.out;
  EXPECT_NE(echo.out.find("\n  b  string，必填：\n"), std::string::npos) << echo.out;
}

// An opener on PATH that records its argument and exits with the given code.
struct FakeOpener {
  // Has to stay above record, whose initialiser calls tmp.root(): members are built in the order
  // they are declared.
  halvane_test::TempDir tmp;
  fs::path record = tmp.root() / "opened.txt";

  // printf '%s' writes the argument without a newline, so the record can be compared with the URL
  // as it is. The stream is a temporary that closes at the end of its statement; a script still
  // open for writing could fail to start with "text file busy".
  explicit FakeOpener(int code) {
    const fs::path script = tmp.root() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\nexit "
                          << code << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  // PATH holds this directory alone, so a real xdg-open on the machine cannot be started by a
  // test.
  std::map<std::string, std::string> env(const std::string& server) const {
    return {{"PATH", tmp.root().string()}, {"QUARN_SERVER", server}};
  }
  // Gives an empty string if the script never ran, since there is no record to read.
  std::string opened() const {
    std::ifstream in(record);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// A page is found by label, path or alias after trimming and lowering the case, so " TAGS " opens
// the tag page. The word after 画面 is a screen ID: it is trimmed and percent-encoded byte by byte,
// so " a b/c " becomes "a%20b%2Fc", where the encoded slash keeps the ID in one path segment, and
// 泵 becomes its three UTF-8 bytes. Other pages ignore the extra word, as the last row shows.
TEST(ClientOpen, PagesByLabelPathOrAlias) {
  const std::string s = "http://10.0.0.9:8620";
  const struct {
    std::vector<std::string> args;
    const char* label;
    std::string url;
  } rows[] = {
      {{"open", " TAGS "}, "点表", s + "/tags"},
      {{"open", "监控"}, "画面", s + "/screens"},
      {{"open", "screens"}, "画面", s + "/screens"},
      {{"open", "画面", " a b/c "}, "画面", s + "/screens/a%20b%2Fc"},
      {{"open", "画面", "泵"}, "画面", s + "/screens/%E6%B3%B5"},
      {{"open", "ai 助手"}, "AI 助手", s + "/ai"},
      {{"open", "home"}, "总览", s + "/overview"},
      {{"open", "plugins", "x"}, "插件", s + "/plugins"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // A fresh opener for each row, so that a record left by an earlier row cannot pass for this
    // one.
    FakeOpener opener(0);
    const auto run = run_quarn(row.args, opener.env(s));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, R"({"ok":true,"page":")" + std::string(row.label) + R"(","url":")" + row.url +
                           "\"}\n");
    EXPECT_EQ(opener.opened(), row.url);
  }
}

TEST(ClientOpen, ListUnknownPageAndOpenerFailures) {
  const std::string s = "http://10.0.0.9:8620";
  // This opener fails on purpose. The listing and the unknown page must give their results
  // regardless of it, and only "open tags" reports its exit code.
  FakeOpener opener(1);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"open"}, {"open", "  "}}) {
    const auto list = run_quarn(args, opener.env(s));
    EXPECT_EQ(list.status, 0);
    const auto pages = json::parse(list.out)["pages"];
    // Stops the test on a wrong count, because indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(pages.size(), 9u);
    EXPECT_EQ(pages[0].dump(), R"({"alias":["overview","home"],"name":"总览","path":"/overview"})");
    EXPECT_EQ(pages[8].dump(), R"({"alias":["ai","助手"],"name":"AI 助手","path":"/ai"})");
  }

  const auto unknown = run_quarn({"open", " Nope "}, opener.env(s));
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  // The message shows the word as it was looked up, trimmed and in lower case: " Nope " appears as
  // 「nope」.
  EXPECT_EQ(unknown.err,
            "没有叫「nope」的页面；能开的有：总览、画面、点表、报警、历史、统计、插件、设置、AI 助手\n");

  const auto failed = run_quarn({"open", "tags"}, opener.env(s));
  EXPECT_EQ(failed.status, 1);
  // The page and URL are printed even on failure, so the address is still there to be opened by
  // hand.
  EXPECT_EQ(failed.out, R"({"error":"打开浏览器失败（退出码 exit status: 1）","ok":false,"page":"点表","url":")" +
                            s + "/tags\"}\n");

  // Here the opener cannot be started at all, so there is no exit code to report. Only the start
  // of the message is compared, as the reason after it is not fixed by this test.
  const auto missing = run_quarn({"open", "tags"}, {{"PATH", "/nonexistent"}, {"QUARN_SERVER", s}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.starts_with(R"({"error":"打开浏览器失败：)")) << missing.out;
}

}  // namespace
