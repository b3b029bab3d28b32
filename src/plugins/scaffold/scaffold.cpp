/*
 * Builds the files of a new plugin in memory from a request and returns them with a list of next
 * steps. The request is checked first; the helpers after that rely on a valid id and a known
 * language. scaffold then derives the tool name, the skill name and the effective ask flag once
 * and hands them on, so that the manifest, program, skill and page agree. The manifest is
 * assembled as a JSON value, while the other texts come from the template functions.
 */
#include "plugins/scaffold/scaffold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json/emitter.hpp"
#include "core/json/value.hpp"
#include "core/text/white_space.hpp"
#include "plugins/manifest/validate.hpp"
#include "plugins/scaffold/templates.hpp"
#include "plugins/store/paths.hpp"

namespace quarn_plugins::spec {

namespace {

namespace json = quarn_core::json;
using quarn_core::ErrorKind;

// The code below branches on these exact words, and run_section treats whatever is neither python
// nor node as a compiled program. A new language needs its own branches besides an entry here.
constexpr std::array<std::string_view, 4> kLangs = {"python", "node", "rust", "none"};

json::Array text_array(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// Called only for a plugin with a program, so the last return stands for rust. The id demo gives
// bin/demo, and bin/demo.exe on Windows, the same names that next_steps tells the user to copy
// there.
json::Value run_section(const ScaffoldReq& req) {
  // Python installations on Windows commonly provide python rather than python3, hence the
  // separate command.
  if (req.lang == "python")
    return json::Object{{"command", "python3"},
                        {"args", json::Array{"server.py"}},
                        {"windows", json::Object{{"command", "python"},
                                                 {"args", json::Array{"server.py"}}}}};
  if (req.lang == "node")
    return json::Object{{"command", "node"}, {"args", json::Array{"server.js"}}};
  return json::Object{{"command", "bin/" + req.id},
                      {"windows", json::Object{{"command", "bin/" + req.id + ".exe"}}}};
}

std::string manifest_text(const ScaffoldReq& req, const std::string& tool,
                          const std::string& skill, bool ask) {
  const bool program = req.lang != "none";
  json::Object m{{"id", req.id},
                 {"name", req.name},
                 {"description", req.description},
                 {"version", "0.1.0"}};
  // Keys that do not apply are left out rather than written empty. A data_access list given with
  // lang none therefore does not reach the manifest.
  if (program) {
    m.insert_or_assign("run", run_section(req));
    m.insert_or_assign("tools", json::Array{tool});
    // A rust plugin runs as a finished binary, so it names no runtime.
    if (req.lang == "python" || req.lang == "node")
      m.insert_or_assign("requires", json::Array{req.lang == "python" ? "python3" : "node"});
    if (!req.data_access.empty()) m.insert_or_assign("data_access", text_array(req.data_access));
  }
  if (req.with_skill) m.insert_or_assign("skills", json::Array{"skills/" + skill});
  if (ask) {
    // The title has a length limit of its own, so a long name is cut here, while the prompt
    // carries it in full.
    json::Object preset{
        {"title", store::truncate_chars(req.name, manifest::kMaxPresetTitleChars)},
        {"sub", "（一句话说明这个场景）"},
        {"prompt", fmt::format("请使用「{}」插件帮我……（写清楚要 AI 做什么、怎么汇报）", req.name)}};
    m.insert_or_assign("provides", json::Object{{"ask", json::Array{std::move(preset)}}});
  }
  if (req.with_ui) m.insert_or_assign("ui", json::Object{{"entry", "web/index.html"}});
  return json::to_pretty(json::Value(std::move(m))) + "\n";
}

// The steps stand in the order they are to be done. Texts that go through fmt::format double their
// literal braces, the others do not: with the tool demo_hello the trial step begins
// quarn_plugin_try {path, tool: "demo_hello", arguments: {}}.
std::vector<std::string> next_steps(const ScaffoldReq& req, const std::string& tool) {
  std::vector<std::string> out;
  out.emplace_back("把这些文件写到用户本机的一个开发目录（不要直接写进 <数据目录>/plugins）");
  if (req.lang == "rust")
    out.push_back(fmt::format(
        "cargo build --release 后把 target/release/{}（Windows 是 {}.exe）拷到 bin/ 下；"
        "target/ 不会被安装拷走",
        req.id, req.id));
  if (req.with_ui)
    out.emplace_back("页面在 web/index.html；装好后到插件页点卡片上的「打开」看效果");
  out.emplace_back("quarn_plugin_validate {path: 开发目录} 校验");
  // A trial starts the plugin's program on this computer, so the assistant
  // asks first, as for every other run of foreign code.
  if (req.lang != "none")
    out.push_back(fmt::format(
        "quarn_plugin_try {{path, tool: \"{}\", arguments: {{}}}} 隔离试跑"
        "（会在这台电脑上运行插件程序，先征得用户同意）",
        tool));
  out.emplace_back("quarn_plugin_install {path} 出安装计划，给用户确认后 quarn_apply_plan");
  return out;
}

// Has to run before any text is built, since the id goes into file paths and Cargo.toml without
// escaping. The quarn prefix is refused even where the id is otherwise well formed.
quarn_core::Status check(const ScaffoldReq& req) {
  if (!manifest::is_valid_plugin_id(req.id) || req.id.starts_with("quarn"))
    return quarn_core::fail(
        ErrorKind::invalid_input,
        fmt::format("id「{}」不合规：小写字母开头，只用小写字母、数字、短横线，2–{} 个字符，"
                    "不能以 quarn 开头",
                    req.id, manifest::kMaxPluginIdChars));
  if (std::ranges::find(kLangs, req.lang) == kLangs.end())
    return quarn_core::fail(ErrorKind::invalid_input, "lang 只能是 python / node / rust / none");
  for (const auto& word : req.data_access)
    if (std::ranges::find(manifest::kDataAccessWords, word) == manifest::kDataAccessWords.end())
      return quarn_core::fail(ErrorKind::invalid_input,
                              fmt::format("data_access 只能是 {}", manifest::kDataAccessWordsText));
  return {};
}

}  // namespace

quarn_core::Result<ScaffoldResult> scaffold(const ScaffoldReq& req) {
  if (auto ok = check(req); !ok) return std::unexpected(std::move(ok).error());

  const std::string_view given = quarn_core::text::trim(req.tool);
  std::string tool(given);
  // Dashes become underscores in the default name: my-plugin gives my_plugin_hello. A name that
  // was given is only trimmed.
  if (tool.empty()) {
    tool = req.id;
    std::ranges::replace(tool, '-', '_');
    tool += "_hello";
  }
  const std::string skill = req.id + "-guide";
  // With neither a program nor a skill the preset is switched on even if the request turned it
  // off, so the manifest still offers something besides an optional page.
  const bool ask = req.with_ask || (req.lang == "none" && !req.with_skill);
  const bool program = req.lang != "none";

  ScaffoldResult out;
  out.files.push_back({"plugin.json", manifest_text(req, tool, skill, ask)});
  if (req.lang == "python") out.files.push_back({"server.py", python_server(req.name, tool)});
  if (req.lang == "node") out.files.push_back({"server.js", node_server(req.name, tool)});
  // Cargo finds src/main.rs by convention, so Cargo.toml names no target. The binary the manifest
  // points to exists only after the build and copy in next_steps.
  if (req.lang == "rust") {
    out.files.push_back({"Cargo.toml", cargo_toml(req.id)});
    out.files.push_back({"src/main.rs", rust_main(req.name, tool)});
  }
  if (req.with_skill)
    out.files.push_back({"skills/" + skill + "/SKILL.md", skill_md(skill, req.name)});
  if (req.with_ui) {
    // Without a program there is no tool to call, and nullopt makes page_html choose its static
    // body instead of the button.
    const auto page_tool = program ? std::optional<std::string_view>(tool) : std::nullopt;
    out.files.push_back({"web/index.html", page_html(req.name, page_tool)});
  }
  out.next_steps = next_steps(req, tool);
  return out;
}

}  // namespace quarn_plugins::spec
