// The generated files of a new plugin as texts: which files, the manifest,
// the next steps and the refusals, then the fixed texts of the skill, the
// Cargo file, the Rust program (nothing can build it here) and the page.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/record/write.hpp"
#include "plugins/scaffold/scaffold.hpp"

namespace {

namespace json = quarn_core::json;
using quarn_plugins::spec::scaffold;
using quarn_plugins::spec::ScaffoldFile;
using quarn_plugins::spec::ScaffoldReq;
using quarn_plugins::spec::ScaffoldResult;
using Strings = std::vector<std::string>;

// The next steps as the user reads them, shared by the rows below. They are compared whole, so a
// new wording in the scaffold has to be repeated here.
const std::string kWrite = "把这些文件写到用户本机的一个开发目录（不要直接写进 <数据目录>/plugins）";
const std::string kPage = "页面在 web/index.html；装好后到插件页点卡片上的「打开」看效果";
const std::string kValidate = "quarn_plugin_validate {path: 开发目录} 校验";
const std::string kInstall = "quarn_plugin_install {path} 出安装计划，给用户确认后 quarn_apply_plan";
// Follows the refused id in its brackets; the rows put "id「…」" in front. The length limits count
// the whole id, hyphens included.
const std::string kIdError =
    "不合规：小写字母开头，只用小写字母、数字、短横线，2–24 个字符，不能以 quarn 开头";
const std::string kLangError = "lang 只能是 python / node / rust / none";
const std::string kDataError = "data_access 只能是 history / alarms / tags / oee";

// The tool name stands in this step, so the rows also show which name the scaffold settled on
// after trimming or falling back to the default.
std::string try_step(const std::string& tool) {
  return "quarn_plugin_try {path, tool: \"" + tool +
         "\", arguments: {}} 隔离试跑（会在这台电脑上运行插件程序，先征得用户同意）";
}

// Expected for Rust only: its program has to be built and copied to bin/ before the folder check
// can find it, so this step comes ahead of validation.
std::string cargo_step(const std::string& id) {
  return "cargo build --release 后把 target/release/" + id + "（Windows 是 " + id +
         ".exe）拷到 bin/ 下；target/ 不会被安装拷走";
}

// The exact manifest for a request with nothing but an id and a name: keys in alphabetical order
// at each level, two spaces of indent and one line feed at the end. Windows gets its own command
// because the interpreter is called "python" there, not "python3".
const std::string kFlowReportManifest = R"({
  "description": "（一句话说明）",
  "id": "flow-report",
  "name": "流量日报",
  "provides": {
    "ask": [
      {
        "prompt": "请使用「流量日报」插件帮我……（写清楚要 AI 做什么、怎么汇报）",
        "sub": "（一句话说明这个场景）",
        "title": "流量日报"
      }
    ]
  },
  "requires": [
    "python3"
  ],
  "run": {
    "args": [
      "server.py"
    ],
    "command": "python3",
    "windows": {
      "args": [
        "server.py"
      ],
      "command": "python"
    }
  },
  "skills": [
    "skills/flow-report-guide"
  ],
  "tools": [
    "flow_report_hello"
  ],
  "version": "0.1.0"
}
)";

// Only the id, name and language are set, so a row built from this shows the defaults of
// ScaffoldReq for all else: a skill, a preset question, no page and no data areas.
ScaffoldReq req(std::string id, std::string lang = "python") {
  ScaffoldReq r;
  r.id = std::move(id);
  r.name = "流量日报";
  r.lang = std::move(lang);
  return r;
}

// Takes the request by value, lets the callable change that copy and hands it back, so a row can
// state its one difference inside the table's initializer.
template <class F>
ScaffoldReq with(ScaffoldReq r, F change) {
  change(r);
  return r;
}

// Keeps the order of the files, which the rows compare as well.
Strings paths_of(const ScaffoldResult& result) {
  Strings out;
  for (const auto& f : result.files) out.push_back(f.path);
  return out;
}

// Returns a reference into the result, so the result must outlive its use; callers keep it in a
// local variable.
const std::string& content_of(const ScaffoldResult& result, std::string_view path) {
  for (const auto& f : result.files)
    if (f.path == path) return f.content;
  // A missing file is recorded as a failure but does not stop the test. The empty text is static
  // because the returned reference must stay valid after the call.
  static const std::string none;
  ADD_FAILURE() << "no file " << path;
  return none;
}

// The member at a "/"-separated path of the manifest, compact, or "absent".
std::string member(const json::Value& root, std::string_view path) {
  // Goes down one part at a time. For "provides/ask/0/title" it takes two object members, then
  // element 0 of the array, then the title. An empty path gives the whole manifest.
  const json::Value* at = &root;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // Without a further slash this was the last part, and the emptied path ends the loop.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (at->is_array()) {
      // Below an array the part must be a number, since std::stoul throws on other text. An index
      // past the end counts as absent.
      const std::size_t i = std::stoul(std::string(part));
      if (i >= at->as_array().size()) return "absent";
      at = &at->as_array()[i];
    } else if (at->is_object()) {
      at = at->as_object().find(part);
      if (at == nullptr) return "absent";
    } else {
      // Path is left over but the value is neither array nor object, so there is nothing to go
      // down into.
      return "absent";
    }
  }
  // Compact JSON keeps the quotes of a text, so rows expect "\"…\"" for a text and can tell it
  // from the bare word absent, which means no such member.
  return json::to_compact(*at);
}

// Runs each request through the scaffold. Rows with an error check the refusal and nothing more;
// the others check the file list, the steps, the shape of the manifest and the members they name.
TEST(Scaffold, Requests) {
  struct Row {
    std::string what;
    ScaffoldReq req;
    std::string error;  // empty: the call succeeds
    Strings paths;
    Strings steps;
    // Pairs of a manifest path and its expected compact JSON, or "absent" for a member that must
    // not be there.
    std::vector<std::pair<std::string, std::string>> members;
    std::string manifest;  // the exact text, when given
  };
  // Exactly the longest id allowed: 10 letters, a hyphen and 13 letters make 24. The default tool
  // turns the hyphen into an underscore and adds "_hello", 24 + 6 = 30 characters. One more letter
  // gives the refused id of 25.
  const std::string id24 = "abcdefghij-klmnopqrstuvw";
  // Twenty characters, more than the preset's title holds: it keeps the first 16, while the name
  // and the prompt keep all 20. The cut counts characters, not bytes, as each of these takes three
  // bytes in UTF-8.
  const std::string name20 = "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸";
  // The order of files is fixed: manifest, program, skill, page. The steps run likewise: write,
  // build for Rust, look at the page, validate, try the tool, install. A declarative plugin has no
  // tool and so no try step. The refusals at the end also fix the order of checks: id, then
  // language, then data areas.
  const std::vector<Row> rows = {
      {"id and name alone",
       req("flow-report"),
       "",
       {"plugin.json", "server.py", "skills/flow-report-guide/SKILL.md"},
       {kWrite, kValidate, try_step("flow_report_hello"), kInstall},
       {},
       kFlowReportManifest},
      {"declarative without skill or ask still asks",
       with(req("flow-report", "none"),
            [](ScaffoldReq& r) {
              r.with_skill = false;
              // The preset question stays even though it was turned off, because this declarative
              // plugin would otherwise offer neither skill nor question. The data area is accepted
              // but left out of the manifest, as there is no program to read it.
              r.with_ask = false;
              r.data_access = {"tags"};
            }),
       "",
       {"plugin.json"},
       {kWrite, kValidate, kInstall},
       {{"provides/ask/0/title", R"("流量日报")"},
        {"run", "absent"},
        {"tools", "absent"},
        {"requires", "absent"},
        {"skills", "absent"},
        {"data_access", "absent"},
        {"ui", "absent"}}},
      {"declarative with a skill asks only on request",
       with(req("flow-report", "none"), [](ScaffoldReq& r) { r.with_ask = false; }),
       "",
       {"plugin.json", "skills/flow-report-guide/SKILL.md"},
       {kWrite, kValidate, kInstall},
       {{"provides", "absent"}, {"skills", R"(["skills/flow-report-guide"])"}}},
      {"program without ask has no preset",
       with(req("flow-report"), [](ScaffoldReq& r) {
         // Unlike the declarative case, a program still offers its tool, so here the question can
         // be dropped together with the skill.
         r.with_ask = false;
         r.with_skill = false;
       }),
       "",
       {"plugin.json", "server.py"},
       {kWrite, kValidate, try_step("flow_report_hello"), kInstall},
       {{"provides", "absent"}, {"skills", "absent"}}},
      {"node", req("flow-report", "node"), "",
       {"plugin.json", "server.js", "skills/flow-report-guide/SKILL.md"},
       {kWrite, kValidate, try_step("flow_report_hello"), kInstall},
       {{"run", R"({"args":["server.js"],"command":"node"})"}, {"requires", R"(["node"])"}}},
      {"rust", req("flow-report", "rust"), "",
       {"plugin.json", "Cargo.toml", "src/main.rs", "skills/flow-report-guide/SKILL.md"},
       {kWrite, cargo_step("flow-report"), kValidate, try_step("flow_report_hello"), kInstall},
       {{"run", R"({"command":"bin/flow-report","windows":{"command":"bin/flow-report.exe"}})"},
        {"requires", "absent"},
        {"tools", R"(["flow_report_hello"])"}}},
      {"declarative page", with(req("flow-report", "none"), [](ScaffoldReq& r) { r.with_ui = true; }),
       "",
       {"plugin.json", "skills/flow-report-guide/SKILL.md", "web/index.html"},
       {kWrite, kPage, kValidate, kInstall},
       {{"ui", R"({"entry":"web/index.html"})"}}},
      {"program page comes last",
       with(req("flow-report", "rust"), [](ScaffoldReq& r) { r.with_ui = true; }),
       "",
       {"plugin.json", "Cargo.toml", "src/main.rs", "skills/flow-report-guide/SKILL.md",
        "web/index.html"},
       {kWrite, cargo_step("flow-report"), kPage, kValidate, try_step("flow_report_hello"),
        kInstall},
       {{"ui", R"({"entry":"web/index.html"})"}}},
      {"data areas kept in order with repeats",
       with(req("flow-report"), [](ScaffoldReq& r) { r.data_access = {"tags", "oee", "tags"}; }),
       "",
       {"plugin.json", "server.py", "skills/flow-report-guide/SKILL.md"},
       {kWrite, kValidate, try_step("flow_report_hello"), kInstall},
       {{"data_access", R"(["tags","oee","tags"])"}}},
      {"blank tool takes the default",
       with(req("flow-report"), [](ScaffoldReq& r) { r.tool = " \t\u3000"; }),
       "",
       {"plugin.json", "server.py", "skills/flow-report-guide/SKILL.md"},
       {kWrite, kValidate, try_step("flow_report_hello"), kInstall},
       {{"tools", R"(["flow_report_hello"])"}}},
      {"given tool is trimmed",
       with(req("flow-report"), [](ScaffoldReq& r) { r.tool = " my_tool "; }),
       "",
       {"plugin.json", "server.py", "skills/flow-report-guide/SKILL.md"},
       {kWrite, kValidate, try_step("my_tool"), kInstall},
       {{"tools", R"(["my_tool"])"}}},
      {"longest id gives a 30-character tool", req(id24), "",
       {"plugin.json", "server.py", "skills/" + id24 + "-guide/SKILL.md"},
       {kWrite, kValidate, try_step("abcdefghij_klmnopqrstuvw_hello"), kInstall},
       {{"tools", R"(["abcdefghij_klmnopqrstuvw_hello"])"}}},
      {"long name cut in the title only",
       with(req("flow-report"), [&](ScaffoldReq& r) { r.name = name20; }),
       "",
       {"plugin.json", "server.py", "skills/flow-report-guide/SKILL.md"},
       {kWrite, kValidate, try_step("flow_report_hello"), kInstall},
       {{"provides/ask/0/title", R"("一二三四五六七八九十甲乙丙丁戊己")"},
        {"provides/ask/0/prompt",
         "\"请使用「" + name20 + "」插件帮我……（写清楚要 AI 做什么、怎么汇报）\""},
        {"name", "\"" + name20 + "\""}}},
      {"id starting with quarn", req("quarnx"), "id「quarnx」" + kIdError},
      {"id starting with a digit", req("1ab"), "id「1ab」" + kIdError},
      {"id with a capital", req("Ab"), "id「Ab」" + kIdError},
      {"id with two hyphens", req("a--b"), "id「a--b」" + kIdError},
      {"id ending in a hyphen", req("ab-"), "id「ab-」" + kIdError},
      {"id of 25 characters", req(id24 + "x"), "id「" + id24 + "x」" + kIdError},
      {"id checked before lang", req("Ab", "Python"), "id「Ab」" + kIdError},
      {"lang is case-sensitive", req("flow-report", "Python"), kLangError},
      {"empty lang is refused here", req("flow-report", ""), kLangError},
      {"lang checked before data areas",
       with(req("flow-report", "java"), [](ScaffoldReq& r) { r.data_access = {"tag"}; }),
       kLangError},
      {"unknown data area", with(req("flow-report"), [](ScaffoldReq& r) {
         // The first area is valid and the second is not, which shows that the check goes past the
         // first entry.
         r.data_access = {"tags", "tag"};
       }),
       kDataError},
      {"data areas checked for a declarative plugin too",
       with(req("flow-report", "none"), [](ScaffoldReq& r) { r.data_access = {"Tags"}; }),
       kDataError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto result = scaffold(row.req);
    if (!row.error.empty()) {
      // ASSERT_ leaves the whole test, so the rows after a failing one are not run. It is needed
      // because error() is read next.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), quarn_core::ErrorKind::invalid_input);
      EXPECT_EQ(result.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(paths_of(*result), row.paths);
    EXPECT_EQ(result->next_steps, row.steps);
    const std::string& text = content_of(*result, "plugin.json");
    // Only the first row gives a full text; the others rely on their members.
    if (!row.manifest.empty()) EXPECT_EQ(text, row.manifest);
    // The file must end in exactly one line feed after the closing brace.
    ASSERT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n")) << text;
    const auto parsed = json::parse(text);
    // Must stop here on failure, since the member lookups below read the parsed value.
    ASSERT_TRUE(parsed.has_value()) << text;
    for (const auto& [path, expected] : row.members) EXPECT_EQ(member(*parsed, path), expected) << path;
  }
}

// Uses the Rust request because it is the one language whose files include both the skill and
// Cargo.toml.
TEST(Scaffold, SkillAndCargoTexts) {
  const auto result = scaffold(req("flow-report", "rust"));
  ASSERT_TRUE(result.has_value());
  // The name in the header repeats the name of the skill's folder, the id with "-guide" added.
  EXPECT_EQ(content_of(*result, "skills/flow-report-guide/SKILL.md"),
            "---\n"
            "name: flow-report-guide\n"
            "description: 流量日报的使用说明：什么时候用、怎么调用、结果怎么看。\n"
            "---\n"
            "\n"
            "# 流量日报\n"
            "\n"
            "## 什么时候用\n"
            "\n"
            "- （写清楚触发场景）\n"
            "\n"
            "## 怎么用\n"
            "\n"
            "1. （步骤）\n"
            "\n"
            "## 红线\n"
            "\n"
            "- 只读：不向设备写值（D02）。\n");
  // The package name has to equal the id: cargo names the binary after it, and both the build step
  // and the manifest's run command expect a file called flow-report.
  EXPECT_EQ(content_of(*result, "Cargo.toml"),
            "[package]\n"
            "name = \"flow-report\"\n"
            "version = \"0.1.0\"\n"
            "edition = \"2021\"\n"
            "\n"
            "[dependencies]\n"
            "serde_json = \"1\"\n"
            "\n"
            "[profile.release]\n"
            "strip = true\n");
}

// Names reach the programs as string literals: quotes, backslashes and line
// breaks must not end the literal or the header comment.
TEST(Scaffold, NamesAreEscapedInEveryFile) {
  // The name holds a double quote, a backslash, a line break and a closing script tag, so each
  // output format meets the characters that could end its text early. The tool name adds quotes of
  // its own.
  ScaffoldReq r = req("flow-report", "rust");
  r.name = "流量\"日报\\\n</script>";
  r.tool = "say_\"hi\"";
  r.with_ui = true;
  const auto result = scaffold(r);
  ASSERT_TRUE(result.has_value());
  const std::string& rust = content_of(*result, "src/main.rs");
  // In a line comment only the line break does harm, as the rest of the name would become code. It
  // turns into a space; quotes and the backslash stay.
  EXPECT_TRUE(rust.starts_with("// 流量\"日报\\ </script>：Halvane 插件（stdio MCP）。\n")) << rust;
  // In the Rust literal the quote, backslash and line break each get a backslash, while the script
  // tag means nothing there and stays as it is.
  EXPECT_NE(rust.find(R"(const NAME: &str = "流量\"日报\\\n</script>";)"), std::string::npos);
  EXPECT_NE(rust.find(R"(const TOOL: &str = "say_\"hi\"";)"), std::string::npos);

  const std::string& page = content_of(*result, "web/index.html");
  // HTML text needs other rules than the program: quotes and angle brackets become entities, while
  // the backslash and the line break stay untouched.
  EXPECT_NE(page.find("<title>流量&quot;日报\\\n&lt;/script&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("调用 say_&quot;hi&quot;</button>"), std::string::npos);
  // The same tool name appears on the page in two forms: with entities in the button's label, and
  // with backslashes here inside the script.
  EXPECT_NE(page.find(R"(var TOOL = "say_\"hi\"";)"), std::string::npos);
  // Only the page's own script element closes.
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));

  const std::string& skill = content_of(*result, "skills/flow-report-guide/SKILL.md");
  // The description is a single line in the skill's header, so the line break becomes a space as
  // in the Rust comment. The leading line feed in the search makes sure the key starts a line.
  EXPECT_NE(skill.find("\ndescription: 流量\"日报\\ </script>的使用说明"), std::string::npos);
}

// Looks for fragments instead of running the program. They cover the behaviour that the Python and
// Node programs show when run: the fallback protocol version, the replies, the error code -32601
// and the message for a line that is not JSON.
TEST(Scaffold, RustProgramText) {
  ScaffoldReq r = req("flow-report", "rust");
  const auto result = scaffold(r);
  ASSERT_TRUE(result.has_value());
  const std::string& rust = content_of(*result, "src/main.rs");
  for (const std::string_view fragment :
       {"// 流量日报：Halvane 插件（stdio MCP）。\n", "use serde_json::", "\"2025-03-26\"",
        "QUARN_PLUGIN_ID\").unwrap_or_default()", "\"readOnlyHint\": true", "\"收到：{}\"",
        "\"你好\"", "\"未知工具：{}\"", "-32601", "\"不支持的方法：{}\"", "\"ping\"",
        "eprintln!(\"收到非 JSON 行\")", "const TOOL: &str = \"flow_report_hello\";"})
    EXPECT_NE(rust.find(fragment), std::string::npos) << fragment;
}

// Checks both bodies the page can have: with a program it offers a button that calls the tool, and
// without one it shows a fixed paragraph.
TEST(Scaffold, PageBody) {
  struct Row {
    std::string lang;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The absent texts keep the two bodies apart: a declarative page must mention neither a button
  // nor the default tool name, as it has nothing to call.
  const std::vector<Row> rows = {
      {"python",
       {"<button id=\"call\" type=\"button\">调用 flow_report_hello</button>",
        "<pre id=\"out\">点上面的按钮试一下</pre>"},
       {"声明式插件"}},
      {"none",
       {"<p>声明式插件没有工具可调；这里放说明、操作指引等静态内容。</p>"},
       {"<button", "flow_report_hello"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lang);
    ScaffoldReq r = req("flow-report", row.lang);
    r.with_ui = true;
    const auto result = scaffold(r);
    ASSERT_TRUE(result.has_value());
    const std::string& page = content_of(*result, "web/index.html");
    // These four checks hold for both bodies: the dark theme is set on the root element, a light
    // variant exists in the styles, and the name appears in the title and the heading.
    EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"zh-CN\" data-theme=\"dark\">"));
    EXPECT_NE(page.find("<title>流量日报</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>流量日报</h1>"), std::string::npos);
    EXPECT_NE(page.find(":root[data-theme=\"light\"]"), std::string::npos);
    for (const auto& p : row.present) EXPECT_NE(page.find(p), std::string::npos) << p;
    for (const auto& a : row.absent) EXPECT_EQ(page.find(a), std::string::npos) << a;
  }
}

// Fixes the JSON form of the result types, including the order of keys: path before content, and
// files before next_steps. Renaming or moving a field changes this text, and readers of it would
// notice.
TEST(Scaffold, WrittenFormKeepsPathThenContent) {
  const ScaffoldFile file{"web/index.html", "<p>页</p>"};
  EXPECT_EQ(quarn_core::record::to_compact(file),
            R"({"path":"web/index.html","content":"<p>页</p>"})");
  const ScaffoldResult result{{file}, {"一", "二"}};
  EXPECT_EQ(quarn_core::record::to_compact(result),
            R"({"files":[{"path":"web/index.html","content":"<p>页</p>"}],"next_steps":["一","二"]})");
}

}  // namespace
