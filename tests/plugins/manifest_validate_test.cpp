// The content rules of a read manifest, checked against small plugin folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/manifest/parse.hpp"
#include "plugins/manifest/validate.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quarn_plugins::manifest;
using Strings = std::vector<std::string>;

// Checks validate_manifest by changing one aspect at a time of a manifest that passes. For each
// row, run_rows makes a new plugin folder, writes the files, applies the edit to a new
// base_manifest and compares errors and warnings in full, order included. The authors' example
// instead goes from JSON text through parse_manifest to the validator, and the last three tests
// call the name, version, write-word and front-matter rules directly, without a folder.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// A clean program plugin: one tool, a bundled program that exists.
Manifest base_manifest() {
  Manifest m;
  m.id = "line-report";
  m.name = "产线日报";
  m.description = "出一段产线日报";
  m.version = "1.0.0";
  // The run is optional, so it must be given a value before its command is set through the arrow.
  m.run = RunSpec{};
  // Matches the file that run_rows writes for every row; without that file each row would also
  // report a missing program.
  m.run->command = "bin/server";
  // A run with an empty tools list is an error, so the base needs at least one.
  m.tools = {"read_tags"};
  return m;
}

// The default prompt keeps rows about titles from also failing the rule against an empty prompt.
// An empty sub is allowed.
AskPreset preset(std::string title, std::string sub = "", std::string prompt = "问一下") {
  return {std::move(title), std::move(sub), std::move(prompt)};
}

// Both protocol names agree, as the validator demands. The tools it names are not added to the
// manifest: a row lists probe_dev, and the read tool where that is wanted, in m.tools itself.
DriverSpec driver(std::string read) {
  DriverSpec d;
  d.protocol = "demo-proto";
  d.probe = "probe_dev";
  d.read = std::move(read);
  d.protocol_meta.protocol = "demo-proto";
  d.protocol_meta.display_name = "演示协议";
  return d;
}

// The name has to equal the last part of the skill's folder, so this text fits a folder called
// daily.
const std::string kSkillOk = "---\nname: daily\ndescription: 出日报\n---\n正文\n";

// One case: a change to the base manifest, the files it needs, and the exact reports expected.
// Empty lists mean that nothing may be reported.
struct Row {
  const char* what;
  std::function<void(Manifest&)> edit;
  std::vector<std::pair<std::string, std::string>> files;  // besides bin/server
  Strings errors;                                          // "{dir}" stands for the plugin folder
  Strings warnings;
  // The version of the application that min_app_version is measured against; rows about other
  // matters leave it out.
  std::string app_version = "0.2.0";
};

std::string with_dir(std::string text, const std::string& dir) {
  const std::string mark = "{dir}";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), dir);
    // Goes on after the inserted path. Searching from the same place again would loop forever if
    // the path itself contained the mark.
    at += dir.size();
  }
  return text;
}

void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Created inside the loop, so files of one row cannot satisfy a lookup in the next.
    halvane_test::TempDir tmp;
    const std::filesystem::path dir = tmp.root() / "plugin";
    tmp.write("plugin/bin/server", "#!/bin/sh\n");
    for (const auto& [rel, text] : row.files)
      tmp.write(std::filesystem::path("plugin") / rel, text);
    Manifest m = base_manifest();
    // Runs on a new base manifest, so an edit states only its difference and cannot leak into
    // later rows.
    row.edit(m);
    const ValidationReport got = validate_manifest(m, dir, row.app_version);
    Strings errors;
    // The expected texts use forward slashes, hence the generic form of the path. Warnings are
    // compared as they stand, so the mark would not be replaced in them.
    for (const std::string& e : row.errors) errors.push_back(with_dir(e, dir.generic_string()));
    // Not fatal, so the warnings and the remaining rows are still checked.
    EXPECT_EQ(got.errors, errors);
    EXPECT_EQ(got.warnings, row.warnings);
  }
}

// The quoted id runs from a to y, 25 letters, one more than the limit.
const std::string kIdError25 =
    "id「abcdefghijklmnopqrstuvwxy」不合规：小写字母开头，只用小写字母、数字、短横线，2–24 个字符";

TEST(ManifestValidate, IdentityNameAndVersions) {
  // Thirty characters at three bytes each are 90 bytes in UTF-8. The row expects no error, which
  // shows that the limit counts characters and not bytes.
  const std::string name30 = repeat("产", 30);
  const std::string name31 = repeat("产", 31);
  // Versions compare as numbers: 1.10.0 is above 1.9.9, though as text it would sort below it. A
  // malformed minimum is reported as such and not compared, so "1.2" against 0.1.0 gives one
  // error. For icons, a missing file or a folder is reported before the ending is judged, which is
  // why "bin" does not also draw the message about .svg and .png; the ending itself ignores case.
  run_rows({
      {"clean base", [](Manifest&) {}, {}, {}, {}},
      {"id of 24", [](Manifest& m) { m.id = "abcdefghijklmnopqrstuvwx"; }, {}, {}, {}},
      {"id of 25", [](Manifest& m) { m.id = "abcdefghijklmnopqrstuvwxy"; }, {}, {kIdError25}, {}},
      {"id a--b",
       [](Manifest& m) { m.id = "a--b"; },
       {},
       {"id「a--b」不合规：小写字母开头，只用小写字母、数字、短横线，2–24 个字符"},
       {}},
      {"id a-1", [](Manifest& m) { m.id = "a-1"; }, {}, {}, {}},
      {"reserved quarn",
       [](Manifest& m) { m.id = "quarn-tools"; },
       {},
       {"id 不能以 quarn 开头（留给本体）"},
       {}},
      {"reserved halvane",
       [](Manifest& m) { m.id = "halvane-x"; },
       {},
       {"id 不能以 quarn 开头（留给本体）"},
       {}},
      {"name of 30 chinese", [&](Manifest& m) { m.name = name30; }, {}, {}, {}},
      {"name of 31 chinese",
       [&](Manifest& m) { m.name = name31; },
       {},
       {"name（中文显示名）不能为空，最多 30 个字"},
       {}},
      {"name of 31 in the foreign form",
       [&](Manifest& m) {
         m.name = name31;
         // An engaged compat marks the foreign form, even with all its fields at their defaults.
         // It raises the name limit from 30 to 80, so the 31 characters pass here.
         m.compat = TsCompat{};
       },
       {},
       {},
       {}},
      {"name of 81 in the foreign form",
       [&](Manifest& m) {
         // One over the foreign limit; the message must then quote 80 instead of 30.
         m.name = repeat("产", 81);
         m.compat = TsCompat{};
       },
       {},
       {"name（中文显示名）不能为空，最多 80 个字"},
       {}},
      {"name of spaces",
       [](Manifest& m) { m.name = "  \u3000 "; },
       {},
       {"name（中文显示名）不能为空，最多 30 个字"},
       {}},
      {"description over 200",
       [](Manifest& m) { m.description = repeat("说", 201); },
       {},
       {"description（一句话说明）不能为空，最多 200 个字"},
       {}},
      {"two-part version",
       [](Manifest& m) { m.version = "1.2"; },
       {},
       {"version「1.2」要写成 1.2.3 这样的三段数字"},
       {}},
      {"min_app_version equal", [](Manifest& m) { m.min_app_version = "0.2.0"; }, {}, {}, {}},
      {"min_app_version compared as numbers",
       [](Manifest& m) { m.min_app_version = "1.10.0"; },
       {},
       {"插件要求本体至少 1.10.0，当前是 1.9.9，先升级本体"},
       {},
       "1.9.9"},
      {"min_app_version of two parts is not compared",
       [](Manifest& m) { m.min_app_version = "1.2"; },
       {},
       {"min_app_version「1.2」要写成三段数字"},
       {},
       "0.1.0"},
      {"icon upper-case svg",
       [](Manifest& m) { m.icon = "logo.SVG"; },
       {{"logo.SVG", "<svg/>"}},
       {},
       {}},
      {"icon gif",
       [](Manifest& m) { m.icon = "logo.gif"; },
       {{"logo.gif", "GIF"}},
       {"icon 只支持 .svg 或 .png"},
       {}},
      {"icon missing",
       [](Manifest& m) { m.icon = "logo.svg"; },
       {},
       {"icon 文件不存在：{dir}/logo.svg"},
       {}},
      {"icon is a folder",
       [](Manifest& m) { m.icon = "bin"; },
       {},
       {"icon 文件不存在：{dir}/bin"},
       {}},
      {"icon outside",
       [](Manifest& m) { m.icon = "../logo.svg"; },
       {},
       {"icon「../logo.svg」必须是插件里的相对路径"},
       {}},
      {"reserved extension points",
       [](Manifest& m) {
         // Any value under a reserved key is refused, whatever its type, so a number and a text
         // serve equally well.
         m.provides.symbols = quarn_core::json::Value(1);
         m.provides.templates = quarn_core::json::Value("x");
       },
       {},
       {"provides.symbols（设备符号）第二批才支持，现在不能装",
        "provides.templates（模板）第二批才支持，现在不能装"},
       {}},
  });
}

TEST(ManifestValidate, ToolsAndDriver) {
  // The form of a name and the words that suggest a device write are separate checks.
  // "Force_Value" fails both and gets two errors, which also shows that the second ignores case.
  run_rows({
      {"trailing underscore", [](Manifest& m) { m.tools = {"read_tags_"}; }, {}, {}, {}},
      {"bad tool names and a repeat",
       [](Manifest& m) {
         // Errors follow the order of the list, and the repeat is reported at its second place
         // while the first "read_tags" stays unmarked.
         m.tools = {"read__tags", "r", "read_tags", "read_tags"};
       },
       {},
       {"工具名「read__tags」不合规：小写字母开头，只用小写字母、数字、单个下划线，2–30 个字符",
        "工具名「r」不合规：小写字母开头，只用小写字母、数字、单个下划线，2–30 个字符",
        "工具名「read_tags」重复"},
       {}},
      {"write-like, well formed",
       [](Manifest& m) { m.tools = {"force_value_log"}; },
       {},
       {"工具「force_value_log」看起来是往设备写值，插件不允许（架构决策 D02 只读）"},
       {}},
      {"write-like and badly named",
       [](Manifest& m) { m.tools = {"Force_Value"}; },
       {},
       {"工具名「Force_Value」不合规：小写字母开头，只用小写字母、数字、单个下划线，2–30 个字符",
        "工具「Force_Value」看起来是往设备写值，插件不允许（架构决策 D02 只读）"},
       {}},
      {"driver read is a write and not listed",
       [](Manifest& m) {
         // write_register is left out on purpose: listed, it would draw the tool-name error as
         // well. Unlisted, it still gets two errors from the driver check, one for the missing
         // entry and one for the write.
         m.tools = {"probe_dev"};
         m.provides.driver = driver("write_register");
       },
       {},
       {"provides.driver.read 指定的工具「write_register」必须在 tools 列表中声明",
        "provides.driver.read 工具「write_register」疑似写设备，驱动插件严禁写值（D02）"},
       {}},
      {"driver browse, meta mismatch, blank display name",
       [](Manifest& m) {
         m.tools = {"probe_dev", "read_dev"};
         m.provides.driver = driver("read_dev");
         // Changed after the driver is assigned, because the assignment replaces the whole driver.
         // Now "demo" differs from "demo-proto" although it is a valid name in itself.
         m.provides.driver->protocol_meta.protocol = "demo";
         m.provides.driver->protocol_meta.display_name = " ";
         // Browse may stay unset, as in the other driver rows; once given, it meets the same two
         // checks as read.
         m.provides.driver->browse = "set_point_list";
       },
       {},
       {"provides.driver.protocol_meta.protocol「demo」必须与 "
        "provides.driver.protocol「demo-proto」一致",
        "provides.driver.protocol_meta.display_name 不能为空",
        "provides.driver.browse 指定的工具「set_point_list」必须在 tools 列表中声明",
        "provides.driver.browse 工具「set_point_list」疑似写设备，驱动插件严禁写值（D02）"},
       {}},
      {"driver without run, bad protocol",
       [](Manifest& m) {
         m.tools = {"probe_dev", "read_dev"};
         m.provides.driver = driver("read_dev");
         m.provides.driver->protocol = "Demo";
         // Changed along with the protocol, so that the mismatch error does not join the one about
         // the upper-case letter.
         m.provides.driver->protocol_meta.protocol = "Demo";
         // Two rules need the run, one for the driver and one for tools, and each reports its
         // absence. The driver's errors come first.
         m.run.reset();
       },
       {},
       {"provides.driver（采集驱动）必须声明 run 程序入口",
        "provides.driver.protocol「Demo」不合规：需小写字母开头，仅含小写字母/数字/短横线",
        "声明了 tools 就要有 run（插件程序入口）"},
       {}},
      {"run with no tools, with a preset",
       [](Manifest& m) {
         m.tools.clear();
         // The preset is an extension point, so the missing tools cause one error here and two in
         // the next row, which has no preset.
         m.provides.ask = {preset("日报")};
       },
       {},
       {"有 run 但 tools 是空的：程序式插件要在 tools 里列出它提供的工具"},
       {}},
      {"run with no tools and nothing else",
       [](Manifest& m) { m.tools.clear(); },
       {},
       {"有 run 但 tools 是空的：程序式插件要在 tools 里列出它提供的工具",
        "这个插件没接任何扩展点：至少要有 tools、skills、provides.ask、provides.driver、ui 之一"},
       {}},
      {"only data access",
       [](Manifest& m) {
         // Tools must go together with the run, since tools without a run are an error of their
         // own.
         m.tools.clear();
         m.run.reset();
         // Data access does not count as an extension point. Without a program to read the data it
         // is also useless, which is a warning rather than an error.
         m.data_access = {"alarms"};
       },
       {},
       {"这个插件没接任何扩展点：至少要有 tools、skills、provides.ask、provides.driver、ui 之一"},
       {"声明了 data_access 但没有 run：声明式插件读不了数据，这一项没有用"}},
      {"data access unknown and repeated",
       [](Manifest& m) {
         // Names match by exact case, so "Tags" is unknown and does not count as a repeat; the
         // third entry repeats the first.
         m.data_access = {"tags", "Tags", "tags"};
       },
       {},
       {"data_access 里「Tags」不认识，只能是 history / alarms / tags / oee",
        "data_access 里「tags」重复"},
       {}},
  });
}

TEST(ManifestValidate, PageRunAndRequires) {
  // The entry is trimmed before it is judged, and the message quotes the trimmed text. The ending
  // ignores case, so .HTM passes as a page, but the file is looked up under the exact spelling. A
  // page in the plugin's root is refused even when the file exists, because the page's own folder
  // is what gets served.
  run_rows({
      {"entry in the root",
       [](Manifest& m) { m.ui = UiSpec{"index.html"}; },
       {{"index.html", "<p>"}},
       {"ui.entry「index.html」要放在插件的子目录里（如 "
        "web/index.html）：本体只对页面开放这个子目录，不开放插件程序和 state"},
       {}},
      {"entry in state",
       [](Manifest& m) { m.ui = UiSpec{"state/index.html"}; },
       {{"state/index.html", "<p>"}},
       {"ui.entry 在 state/ 里，安装时这个目录不拷贝或不对页面开放；网页请放到 web/"},
       {}},
      {"entry outside",
       [](Manifest& m) { m.ui = UiSpec{" ../web/a.html "}; },
       {},
       {"ui.entry「../web/a.html」必须是插件里的相对路径"},
       {}},
      {"entry looked up as written",
       [](Manifest& m) { m.ui = UiSpec{"web/Index.HTM"}; },
       {{"web/index.htm", "<p>"}},
       {"ui.entry 指向的文件不存在：{dir}/web/Index.HTM"},
       {}},
      {"entry found",
       [](Manifest& m) { m.ui = UiSpec{"web/Index.HTM"}; },
       {{"web/Index.HTM", "<p>"}},
       {},
       {}},
      {"entry not a page",
       [](Manifest& m) { m.ui = UiSpec{"web/page.php"}; },
       {},
       {"ui.entry 要指向 .html 文件"},
       {}},
      {"plain arguments",
       [](Manifest& m) {
         // A lone dot counts as an ordinary argument, unlike a path that climbs with two dots.
         m.run->args = {"--port", "8080", "x", "."};
       },
       {},
       {},
       {}},
      {"path-like arguments, own form",
       [](Manifest& m) {
         m.run->args = {"../data", "C:\\data", "/"};
       },
       {},
       {"run.args 里「../data」像本机绝对路径或 ..，只能引用插件里的相对路径",
        "run.args 里「C:\\data」像本机绝对路径或 ..，只能引用插件里的相对路径",
        "run.args 里「/」像本机绝对路径或 ..，只能引用插件里的相对路径"},
       {}},
      {"path-like arguments, foreign form",
       [](Manifest& m) {
         // In the foreign form the same arguments become warnings, so the plugin can still be
         // installed.
         m.compat = TsCompat{};
         m.run->args = {"../data", "C:\\data"};
       },
       {},
       {},
       {"run.args 里「../data」是本机路径：插件依赖这台电脑上的目录，换台电脑可能跑不起来",
        "run.args 里「C:\\data」是本机路径：插件依赖这台电脑上的目录，换台电脑可能跑不起来"}},
      {"overrides are checked with their own labels and arguments",
       [](Manifest& m) {
         // The Windows and macOS overrides give no arguments and would inherit these, yet the
         // fault is reported once, under run.args. An override's arguments are checked when it has
         // a list of its own.
         m.run->args = {"/etc"};
         m.run->windows = RunOverride{"C:\\tool.exe", std::nullopt};
         m.run->macos = RunOverride{"  ", std::nullopt};
         // The row writes this file, so the refusal comes from its place in state/ and not from a
         // missing program.
         m.run->linux = RunOverride{"state/run.sh", std::vector<std::string>{"../x"}};
       },
       {{"state/run.sh", ""}},
       {"run.args 里「/etc」像本机绝对路径或 ..，只能引用插件里的相对路径",
        "run.windows.command「C:\\tool.exe」只能是插件里的相对路径或命令名，不能写绝对路径、盘符或 "
        "..",
        "run.macos.command 不能为空",
        "run.linux.command「state/run.sh」在 state/ 里，安装时这个目录不拷贝；可执行文件请放到 "
        "bin/",
        "run.linux.args 里「../x」像本机绝对路径或 ..，只能引用插件里的相对路径"},
       {}},
      {"bundled program missing",
       [](Manifest& m) { m.run->command = "bin/missing"; },
       {},
       {"run 指向的文件不存在：{dir}/bin/missing"},
       {}},
      {"outside command without requires",
       [](Manifest& m) { m.run->command = "python3"; },
       {},
       {},
       {"run 用的是外部命令「python3」，建议在 requires 里写明（现场工控机常常没有 Python / "
        "Node）"}},
      {"outside command with requires",
       [](Manifest& m) {
         m.run->command = "python3";
         // An entry may add a version condition after the name, as "node >= 18" does. Naming
         // python3 here is what silences the warning of the row before.
         m.requires_ = {"python3", "node >= 18", "ffmpeg"};
       },
       {},
       {},
       {}},
      {"bare name of a bundled file",
       [](Manifest& m) { m.run->command = "server.sh"; },
       {{"server.sh", ""}},
       {},
       {}},
      {"badly written requires",
       [](Manifest& m) {
         // A path, two names joined by a comma and a blank entry are each refused; the blank is
         // quoted as written, with its space.
         m.requires_ = {"/usr/bin/python3", "python3,node", " "};
       },
       {},
       {"requires 里「/usr/bin/python3」写法不对，写命令名就行（如 python3）",
        "requires 里「python3,node」写法不对，写命令名就行（如 python3）",
        "requires 里「 」写法不对，写命令名就行（如 python3）"},
       {}},
      {"env keys in byte order",
       [](Manifest& m) {
         // The map sorts its keys by byte, and capitals come before small letters: OK_1, QUARN_X,
         // b. The reserved key is therefore reported first although "b" is written first.
         m.run->env = {{"b", "1"}, {"QUARN_X", "1"}, {"OK_1", "1"}};
       },
       {},
       {"run.env 不能设置本体保留的变量 QUARN_X", "run.env 的键「b」只能用大写字母、数字、下划线"},
       {}},
      {"env prefix alone, empty key, both faults",
       [](Manifest& m) {
         // The empty key sorts first. The bare prefix "QUARN_" is already reserved, and "QUARN_x"
         // breaks both rules, with the error about its characters ahead of the one about the
         // prefix.
         m.run->env = {{"QUARN_", ""}, {"", ""}, {"QUARN_x", ""}};
       },
       {},
       {"run.env 的键「」只能用大写字母、数字、下划线", "run.env 不能设置本体保留的变量 QUARN_",
        "run.env 的键「QUARN_x」只能用大写字母、数字、下划线",
        "run.env 不能设置本体保留的变量 QUARN_x"},
       {}},
  });
}

TEST(ManifestValidate, SkillsAndPresets) {
  const std::string skill_x = "---\nname: x\ndescription: 做事\n---\n";
  // A skill takes its name from the last part of its path, and a closing slash, as in
  // "skills/daily/", does not change that. A block that is not closed gives that one error; its
  // wrong name is not judged.
  run_rows({
      {"skill well formed",
       [](Manifest& m) { m.skills = {"skills/daily/"}; },
       {{"skills/daily/SKILL.md", kSkillOk}},
       {},
       {}},
      {"bad folder name still reads its SKILL.md",
       [](Manifest& m) { m.skills = {"skills/Alarm"}; },
       {{"skills/Alarm/SKILL.md", "---\nname: alarm\ndescription: 报警\n---\n"}},
       {"技能目录名「Alarm」只能用小写字母、数字、短横线（会作为技能名装进 AI 助手）",
        "技能「skills/Alarm」：元信息 name「alarm」要和技能目录名「Alarm」一致"},
       {}},
      {"same name in two folders",
       [](Manifest& m) {
         // The paths differ but both end in x. Skill names must be unique across the plugin, so
         // the second is refused.
         m.skills = {"a/x", "b/x"};
       },
       {{"a/x/SKILL.md", skill_x}, {"b/x/SKILL.md", skill_x}},
       {"技能名「x」重复"},
       {}},
      {"reserved and allowed prefixes",
       [](Manifest& m) {
         // The reserved prefixes differ from those of plugin ids: a skill may start with quarn,
         // whereas an id may start with neither.
         m.skills = {"skills/halvane-x", "skills/quarn-x"};
       },
       {{"skills/halvane-x/SKILL.md", "---\nname: halvane-x\ndescription: 本体\n---\n"},
        {"skills/quarn-x/SKILL.md", "---\nname: quarn-x\ndescription: 本体\n---\n"}},
       {"技能名「halvane-x」不能以 halvane 开头（留给本体）"},
       {}},
      {"unsafe skill path",
       [](Manifest& m) { m.skills = {"../x"}; },
       {},
       {"技能路径「../x」必须是插件里的相对路径"},
       {}},
      {"byte-order mark and quoted names",
       [](Manifest& m) {
         // The first file has a byte-order mark, Windows line ends and single quotes; the second
         // has double quotes and no line end after the closing dashes. All of these are tolerated.
         m.skills = {"s/daily", "t/weekly"};
       },
       {{"s/daily/SKILL.md", "\xEF\xBB\xBF---\r\nname: 'daily'\r\ndescription: 日报\r\n---\r\n"},
        {"t/weekly/SKILL.md", "---\nname: \"weekly\"\ndescription: 周报\n---"}},
       {},
       {}},
      {"wrong name and no description",
       [](Manifest& m) { m.skills = {"s/daily"}; },
       {{"s/daily/SKILL.md", "---\nname: other\n---\n"}},
       {"技能「s/daily」：元信息 name「other」要和技能目录名「daily」一致",
        "技能「s/daily」：元信息缺 description（AI 助手靠它判断什么时候用这项技能）"},
       {}},
      {"unclosed block",
       [](Manifest& m) { m.skills = {"s/daily"}; },
       {{"s/daily/SKILL.md", "---\nname: other\n"}},
       {"技能「s/daily」：SKILL.md 开头的 --- 元信息块没有闭合"},
       {}},
      {"missing and not UTF-8",
       [](Manifest& m) {
         // The first folder has no file; the second has one with the byte 0xff, which cannot occur
         // in UTF-8. Both give the same message, so an unreadable text counts as absent.
         m.skills = {"s/gone", "s/daily"};
       },
       {{"s/daily/SKILL.md", "---\nname: daily\xff\ndescription: x\n---\n"}},
       {"技能「s/gone」里没有 SKILL.md", "技能「s/daily」里没有 SKILL.md"},
       {}},
      {"seven presets, all checked",
       [](Manifest& m) {
         // Going over the limit of six does not stop the check: the seventh preset still has its
         // blank title reported.
         m.provides.ask = {preset("一"), preset("二"), preset("三"), preset("四"),
                           preset("五"), preset("六"), preset(" ")};
       },
       {},
       {"快捷问场景最多 6 个", "第 7 个快捷问场景的 title 不能为空，最多 16 个字"},
       {}},
      {"preset limits",
       [](Manifest& m) {
         // The first preset sits exactly on its limits of 16, 40 and 2000 characters and passes.
         // In the second, the 41 spaces of sub are counted untrimmed and so exceed 40, while a
         // prompt of spaces counts as empty. The third is one character over in its prompt.
         m.provides.ask = {preset(repeat("题", 16), repeat("副", 40), repeat("问", 2000)),
                           preset(repeat("题", 17), std::string(41, ' '), "  "),
                           preset("好", "", repeat("问", 2001))};
       },
       {},
       {"第 2 个快捷问场景的 title 不能为空，最多 16 个字", "第 2 个快捷问场景的 sub 最多 40 个字",
        "第 2 个快捷问场景的 prompt 不能为空，最多 2000 字",
        "第 3 个快捷问场景的 prompt 不能为空，最多 2000 字"},
       {}},
  });
}

TEST(ManifestValidate, ForeignForm) {
  run_rows({
      {"foreign run counts as an extension point",
       [](Manifest& m) {
         // Empty tools with a run are an error in our own form. With compat set, the run itself
         // counts as an extension point.
         m.tools.clear();
         m.compat = TsCompat{};
       },
       {},
       {},
       {}},
      {"service program missing, page tool blank, write-like foreign tool",
       [](Manifest& m) {
         m.compat = TsCompat{};
         m.compat->ui_tool = " ";
         // Foreign tool names are not held to our spelling, so the double underscore passes, but
         // the rule against device writes applies to them too.
         m.compat->tools = {"read__x", "plc_write_once"};
         // The missing program is an error, while the absolute path among the arguments is a
         // warning, as with run.args in the foreign form.
         m.compat->service = TsService{"bin/svc", {"/var/data", "--fast"}, "", true};
       },
       {},
       {"ui.tool 不能为空", "service 指向的文件不存在：{dir}/bin/svc",
        "工具「plc_write_once」看起来是往设备写值，插件不允许（架构决策 D02 只读）"},
       {"service.args "
        "里「/var/data」是本机路径：后台服务依赖这台电脑上的目录，换台电脑可能跑不起来"}},
      {"service absolute, outside command not warned",
       [](Manifest& m) {
         m.compat = TsCompat{};
         // In our own form an outside command missing from requires draws a warning; in the
         // foreign form it does not.
         m.run->command = "node";
         // The spaces are trimmed before the check, and the message quotes the path without them.
         m.compat->service = TsService{" /usr/bin/svc ", {}, "", true};
       },
       {},
       {"service.command「/usr/bin/svc」只能是插件里的相对路径或命令名，不能写绝对路径、盘符或 .."},
       {}},
  });
}

// The complete example handed to plugin authors must itself pass.
TEST(ManifestValidate, AuthorsExampleIsClean) {
  const auto parsed = parse_manifest(R"({
    "data_access": ["alarms"],
    "description": "读当天报警，出一段给班组长看的日报文字。",
    "id": "alarm-daily",
    "name": "报警日报",
    "provides": {"ask": [{"prompt": "请调用报警日报插件生成今天的报警日报，并告诉我最该先处理哪两件事。",
                          "sub": "按设备和级别汇总，挑出要处理的", "title": "出今天的报警日报"}]},
    "requires": ["python3"],
    "run": {"args": ["server.py"], "command": "python3",
            "windows": {"args": ["server.py"], "command": "python"}},
    "skills": ["skills/alarm-daily-report"],
    "tools": ["alarm_daily_report"],
    "version": "0.1.0"
  })");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  halvane_test::TempDir tmp;
  // The skill's text is the one file the example needs. python3 is an outside command named in
  // requires, and server.py is a plain argument that is not looked up, so neither has to exist
  // here.
  tmp.write("plugin/skills/alarm-daily-report/SKILL.md",
            "---\nname: alarm-daily-report\ndescription: 生成当天的报警日报\n---\n");
  const ValidationReport got = validate_manifest(*parsed, tmp.root() / "plugin", "0.2.0");
  EXPECT_EQ(got.errors, Strings{});
  EXPECT_EQ(got.warnings, Strings{});
}

TEST(ManifestRules, NameAndVersionRules) {
  struct Row {
    const char* text;
    bool id;
    bool tool;
    bool version;
  };
  // Ids take single dashes and up to 24 characters, tool names take single underscores and up to
  // 30. A closing dash spoils an id, while a closing underscore is fine in a tool name. A version
  // needs three numbers, leading zeros allowed; what follows a dash or plus sign is not examined,
  // so even "1.2.3-" passes. Nothing is trimmed.
  const Row rows[] = {
      {"a", false, false, false},
      {"1ab", false, false, false},
      {"Ab", false, false, false},
      {"ab-", false, false, false},
      {"a--b", false, false, false},
      {"a-1", true, false, false},
      {"ab", true, true, false},
      {"abcdefghijklmnopqrstuvwx", true, true, false},
      {"abcdefghijklmnopqrstuvwxy", false, true, false},
      {"read_tags_", false, true, false},
      {"read__tags", false, false, false},
      {"r", false, false, false},
      {"abcdefghijklmnopqrstuvwxyzabcd", false, true, false},
      {"abcdefghijklmnopqrstuvwxyzabcde", false, false, false},
      {"日志", false, false, false},
      {"1.2.3", false, false, true},
      {"1.2.3-beta.1", false, false, true},
      {"01.2.3", false, false, true},
      {"1.2.3+7", false, false, true},
      {"1.2", false, false, false},
      {"1.2.3.4", false, false, false},
      {"1..3", false, false, false},
      {"1.2.x", false, false, false},
      {" 1.2.3", false, false, false},
      {"1.2.3-", false, false, true},
      {"-1.2.3", false, false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_valid_plugin_id(r.text), r.id) << r.text;
    EXPECT_EQ(is_valid_tool_name(r.text), r.tool) << r.text;
    EXPECT_EQ(is_three_part_version(r.text), r.version) << r.text;
  }
}

TEST(ManifestRules, DeviceWriteWords) {
  // Case is ignored and the telling word may stand inside the name, as in "my_setpoint_reader".
  // The word write is not enough by itself: "device_write" is caught, "write_coi" and "writer_tag"
  // are not.
  const std::pair<const char*, bool> rows[] = {
      {"reset_tag", true}, {"Write_Value_Log", true}, {"my_setpoint_reader", true},
      {"FORCE_TAG", true}, {"device_write", true},    {"writer_tag", false},
      {"settag", false},   {"read_tags", false},      {"write_coi", false},
  };
  for (const auto& [name, write_like] : rows)
    EXPECT_EQ(looks_like_device_write(name), write_like) << name;
}

TEST(ManifestRules, SkillFrontMatter) {
  struct Row {
    const char* text;
    // Messages in the order found; an empty list means the text is accepted.
    Strings problems;
  };
  const std::string no_description = "元信息缺 description（AI 助手靠它判断什么时候用这项技能）";
  // Of two equal keys the later one wins, so "name: a" followed by "name: daily" passes, and a
  // blank description after a filled one counts as missing. More than one byte-order mark and
  // nested quotes are stripped, and the closing dashes may have text after them. A text that does
  // not open with the dashes, or does not close them, gets that one message and no others.
  const Row rows[] = {
      {"---\nname: daily\ndescription: 日报\n---", {}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\nname: \"'daily'\"\ndescription: 日报\n---x", {}},
      {"# daily\n---\n", {"SKILL.md 要以 --- 开头写 name 和 description"}},
      {"---\nname: daily\ndescription: x\n", {"SKILL.md 开头的 --- 元信息块没有闭合"}},
      {"---\ndescription: x\n---\n", {"元信息缺 name"}},
      {"---\nname: a\nname: daily\ndescription:\n---\n", {no_description}},
      {"---\nname: daily\ndescription: x\ndescription:  \n---\n", {no_description}},
      {"---\n Name: daily\nname:daily\ndescription:x\n---\n", {}},
      {"---\nname: other\n---\n",
       {"元信息 name「other」要和技能目录名「daily」一致", no_description}},
  };
  // The folder name is "daily" for all rows. The messages lack the skill's path, which
  // validate_manifest puts in front when it reports them.
  for (const Row& r : rows)
    EXPECT_EQ(check_skill_frontmatter(r.text, "daily"), r.problems) << r.text;
}

}  // namespace
