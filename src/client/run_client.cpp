/*
 * Runs one command line from its raw words to an exit code. parse_switches takes out the global
 * switches and normalises the server address; run_client then dispatches on the first remaining
 * word and treats one it does not know as a tool name. Help is plain text, while the other
 * commands answer with one JSON line whose `ok` member decides between exit codes 0 and 1; wrong
 * usage goes to the error stream with code 2. Commands that talk to the server build their own
 * ClientContext, and help and tool calls both look names up in the tool list the server returns.
 */
#include "client/run_client.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <sstream>

#include "core/json/emitter.hpp"
#include "core/text/unicode_case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "core/url/url_parts.hpp"
#include "platform/child_process.hpp"
#include "platform/desktop_handoff.hpp"

namespace quarn_client {

namespace text = quarn_core::text;

namespace {

constexpr std::size_t kNamePad = 22;
constexpr std::size_t kSummaryChars = 60;

// A mistake in the command line itself. run_client prints it as plain text and returns 2, whereas
// a ClientError becomes a JSON line and 1.
struct UsageError {
  std::string message;
};

// `commands` holds the subcommand or tool name first and its arguments after it, with the global
// switches already taken out.
struct Parsed {
  ClientOptions options;
  std::vector<std::string> commands;
};

// Decimal, an optional "+", at least 1, within 64 bits.
std::optional<std::uint64_t> parse_timeout(std::string_view t) {
  // Only one sign is removed: "+30" gives 30, while "++30" fails at the second plus in the loop.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, a digit of 5 passes
    // and gives exactly UINT64_MAX; a digit of 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return n;
}

// Switches are taken from anywhere in the list; everything else stays in order.
std::expected<Parsed, UsageError> parse_switches(const std::vector<std::string>& args,
                                                 const quarn_platform::Environment& env) {
  Parsed p;
  // The environment is only the starting value: a --server switch replaces it, and the built-in
  // default applies when neither is there.
  std::optional<std::string> server = env.text("QUARN_SERVER");
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    // Splits at the first "=", so later ones stay in the value. A tool argument such as key=value
    // has no leading dashes and is not split.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos && eq >= 2) {
      name = std::string_view(arg).substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (name == "--server" || name == "--timeout" || name == "--out") {
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // The next word is the value whatever it looks like, even if it starts with dashes;
        // stepping `i` keeps it out of the commands.
        value = args[++i];
      } else {
        return std::unexpected(UsageError{fmt::format("{} 后面要跟一个值", name)});
      }
      if (name == "--server") {
        // A repeated switch overwrites the earlier value, so the last one counts.
        server = value;
      } else if (name == "--out") {
        p.options.out = value;
      } else {
        const auto secs = parse_timeout(value);
        if (!secs) return std::unexpected(UsageError{"--timeout 要一个正整数（秒）"});
        p.options.timeout_secs = *secs;
      }
    } else if (name == "--raw" && !inline_value) {
      p.options.raw = true;
    } else {
      // Unrecognised words travel on whole, dashed ones included: run_client looks for --help and
      // --version here, and a tool call receives its own options, such as --json, this way.
      // "--raw=1" also lands here, since --raw takes no value.
      p.commands.push_back(arg);
    }
  }
  p.options.server = normalize_server_url(server.value_or(kDefaultServer));
  return p;
}

ClientResult<ClientContext> context_of(const ClientOptions& options, const ClientIo& io) {
  return ClientContext::create({options.server, options.timeout_secs, io.fixed_timeout});
}

// "quarn_tags_list" is shown as "tags_list"; resolve_tool_name puts the prefix back when the short
// form is typed.
std::string short_name(std::string_view name) {
  if (name.starts_with("quarn_")) name.remove_prefix(6);
  return std::string(name);
}

// Empty when `v` is not an object, the member is absent or it is not text, so a caller that must
// tell these from an empty string has to look for itself.
std::string text_member(const json::Value& v, std::string_view key) {
  if (const json::Object* o = v.if_object())
    if (const json::Value* m = o->find(key); m && m->is_string()) return m->as_string();
  return {};
}

// The pointer reaches into `v`, which must outlive it; null when the member is absent or not an
// object.
const json::Object* object_member(const json::Value& v, std::string_view key) {
  if (const json::Object* o = v.if_object())
    if (const json::Value* m = o->find(key)) return m->if_object();
  return nullptr;
}

// Measures characters instead of bytes, since names may hold multi-byte text. A string already at
// the width or longer comes back uncut.
std::string padded(std::string s, std::size_t width) {
  const std::size_t n = text::count_chars(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// The first sentence (through "。") or the first line, at most 60 characters.
std::string summary_of(std::string_view d) {
  // Whichever mark comes first ends the summary: "A。B\nC" gives "A。", and "A\nB。" gives "A". With
  // neither, the whole text goes on to the character cut.
  const auto stop = d.find("。");
  const auto line = d.find('\n');
  if (stop != std::string_view::npos && (line == std::string_view::npos || stop < line))
    d = d.substr(0, stop + std::string_view("。").size());
  else if (line != std::string_view::npos)
    d = d.substr(0, line);
  return std::string(text::cut_chars(d, kSummaryChars));
}

// Works without a server too: when the list could not be fetched, its error takes the place of the
// tool table and the rest of the help is still printed.
void general_help(std::ostream& out, const ClientResult<json::Array>& tools) {
  out << "quarn — Halvane 的命令行。输出都是一行 JSON，出错退出码非零。\n\n"
         "给人和脚本用：\n"
         "  status                 服务在不在跑、版本、数据源、活动报警数\n"
         "  tools                  工具表（跟 MCP 的 tools/list 一样）\n"
         "  open [页面] [画面ID]    用浏览器打开总览、画面、点表、报警、历史、统计、插件、设置、AI "
         "助手页；open 画面 <ID> 直接开那张画面；不带页面列出全部\n"
         "  help [工具]             看全部，或某个工具的参数\n"
         "  version                命令行版本\n\n";
  if (tools) {
    out << fmt::format("跟 AI 助手同一套工具（{} 个；前缀 quarn_ 可省，quarn help 工具名 看参数）：\n",
                       tools->size());
    for (const json::Value& tool : *tools)
      out << "  " << padded(short_name(text_member(tool, "name")), kNamePad) << ' '
          << summary_of(text_member(tool, "description")) << '\n';
  } else {
    out << fmt::format("（{}；服务跑起来后 quarn help 能列出全部工具）\n", tools.error().message);
  }
  out << "\n工具的参数：位置参数按必填的依次填，或者 键=值，或者 --json '{…}' 整个给。\n"
      << fmt::format("全局开关：--server 地址（或环境变量 QUARN_SERVER，默认 {}）、--timeout "
                     "秒、--raw 只打文字、--out 文件（存截图）。\n",
                     kDefaultServer)
      << "高影响改动照样两步：quarn plan_change … 出计划，确认后 quarn apply_plan "
         "plan_id=…；全程只读设备，不往 PLC 写值。\n"
         "例子：quarn tags_list ｜ quarn alarms_summary ｜ quarn snapshot municipal-aao-wwtp "
         "--out /tmp/a.png ｜ quarn --server 192.168.1.18 status\n";
}

void tool_help(std::ostream& out, const json::Value& tool) {
  // A copy that lives to the end of the function, because `props` points into it. A tool without
  // an inputSchema gets a null value, so no parameters are listed.
  const json::Value schema = [&] {
    if (const json::Object* o = tool.if_object())
      if (const json::Value* s = o->find("inputSchema")) return *s;
    return json::Value();
  }();
  const std::vector<std::string> required = missing_required(schema);
  const json::Object* props = object_member(schema, "properties");
  auto is_required = [&](std::string_view n) {
    return std::find(required.begin(), required.end(), n) != required.end();
  };

  // Required names come first in the schema's order, then the others in brackets: a required id
  // and an optional limit read "id [limit=…]".
  std::vector<std::string> usage = required;
  if (props)
    for (const auto& [name, _] : *props)
      if (!is_required(name)) usage.push_back(fmt::format("[{}=…]", name));
  out << "quarn " << short_name(text_member(tool, "name")) << "  " << fmt::format("{}", fmt::join(usage, " "))
      << "\n\n"
      << text_member(tool, "description") << "\n\n";
  if (!props) return;
  for (const auto& [name, prop] : *props) {
    std::string type = text_member(prop, "type");
    // text_member cannot tell a missing type from an empty one, so the member is checked again.
    // The default matches what typed_tool_arg assumes when the argument is sent.
    if (const json::Object* o = prop.if_object(); !o || !o->find("type") || !o->find("type")->is_string())
      type = "string";
    std::string choices;
    if (const json::Object* o = prop.if_object())
      if (const json::Value* e = o->find("enum"); e && e->is_array()) {
        // Only the text values of an enum are shown; others are left out of the list.
        std::vector<std::string> texts;
        for (const json::Value& v : e->as_array())
          if (v.is_string()) texts.push_back(v.as_string());
        choices = fmt::format("（{}）", fmt::join(texts, "／"));
      }
    out << "  " << name << "  " << type << "，" << (is_required(name) ? "必填" : "选填") << choices
        << "：" << text_member(prop, "description") << '\n';
  }
}

// The words run_client handles itself. print_help uses it so that help on one of them shows the
// general page instead of an unknown-name error; a new subcommand belongs in both places.
bool is_command_word(std::string_view w) {
  return w == "help" || w == "open" || w == "tools" || w == "status" || w == "version" ||
         w == "install-cli";
}

int print_help(const ClientOptions& options, const std::optional<std::string>& name,
               const ClientIo& io) {
  // The list is fetched even when no name was given, since the general page prints it. A failure
  // is kept as a value and worded further down.
  ClientResult<json::Array> tools = [&]() -> ClientResult<json::Array> {
    auto ctx = context_of(options, io);
    if (!ctx) return std::unexpected(ctx.error());
    return list_tools(*ctx);
  }();
  if (name) {
    // Tools are tried before command words, so a tool that shares its name with a subcommand shows
    // its own parameters.
    if (tools)
      if (const json::Value* tool = resolve_tool_name(*tools, *name)) {
        tool_help(*io.out, *tool);
        return 0;
      }
    // An unknown name ends with 2. The message differs by cause: the name is not in the list, or
    // there was no list to search.
    if (!is_command_word(*name)) {
      if (tools)
        *io.err << fmt::format("没有这个子命令或工具：{}\n", *name);
      else
        *io.err << fmt::format("查不到工具「{}」：{}\n", *name, tools.error().message);
      return 2;
    }
  }
  general_help(*io.out, tools);
  return 0;
}

int status_command(const ClientOptions& options, const ClientIo& io) {
  auto ctx = context_of(options, io);
  if (!ctx) return print_result(*io.out, options.server, ctx.error());
  auto health = get_json(*ctx, options.server + "/api/health");
  if (!health) return print_result(*io.out, options.server, health.error());
  // The client's own three members go in first, and the loop adds only keys not yet present. A
  // reply of {"ok":false,"version":"1"} therefore prints ok as true with the version added, and
  // the exit code is 0.
  json::Object line{{"ok", true}, {"running", true}, {"server", options.server}};
  if (const json::Object* reply = health->if_object())
    for (const auto& [key, value] : *reply)
      if (!line.contains(key)) line.insert_or_assign(key, value);
  return print_json_line(*io.out, json::Value(std::move(line)));
}

int tools_command(const ClientOptions& options, const ClientIo& io) {
  auto ctx = context_of(options, io);
  if (!ctx) return print_result(*io.out, options.server, ctx.error());
  auto tools = list_tools(*ctx);
  if (!tools) return print_result(*io.out, options.server, tools.error());
  return print_json_line(*io.out, json::Object{{"ok", true},
                                               {"server", options.server},
                                               {"tools", std::move(*tools)}});
}

// Does not contact the server: the address is put together from the options and handed to the
// desktop, so `ok` tells whether the opener ran, not whether the page loaded.
int open_command(const ClientOptions& options, const std::vector<std::string>& commands,
                 const ClientIo& io) {
  // Lower-cased here, as labels and aliases are in the comparison below, so "Alarm" finds the
  // alias "alarm" and opens /alarms. A blank word counts as none and lists the pages.
  const std::string page =
      commands.size() > 1 ? text::unicode_lower(text::trim(commands[1])) : std::string();
  const auto& pages = console_pages();
  if (page.empty()) {
    json::Array list;
    for (const ConsolePage& p : pages) {
      json::Array aliases(p.aliases.begin(), p.aliases.end());
      list.emplace_back(json::Object{{"alias", std::move(aliases)}, {"name", p.label}, {"path", p.path}});
    }
    return print_json_line(*io.out, json::Object{{"ok", true}, {"pages", std::move(list)}});
  }
  const ConsolePage* row = nullptr;
  for (const ConsolePage& p : pages) {
    // A page answers to its label, its path without the leading slash, or an alias; the first row
    // that matches wins.
    bool hit = text::unicode_lower(p.label) == page || p.path.substr(1) == page;
    for (const std::string_view alias : p.aliases) hit = hit || text::unicode_lower(alias) == page;
    if (hit) {
      row = &p;
      break;
    }
  }
  if (!row) {
    std::vector<std::string_view> labels;
    for (const ConsolePage& p : pages) labels.push_back(p.label);
    *io.err << fmt::format("没有叫「{}」的页面；能开的有：{}\n", page, fmt::join(labels, "、"));
    return 2;
  }
  std::string url = options.server + std::string(row->path);
  // Only the screens page takes a further word, as the screen's ID; after another page extra words
  // are ignored.
  if (row->path == "/screens" && commands.size() > 2)
    url += "/" + quarn_core::url::percent_encode(text::trim(commands[2]));

  // Pushes out what is already buffered before another program starts, so it cannot end up behind
  // that program's output.
  io.out->flush();
  const auto ran = quarn_platform::open_url_attached(url, io.env);
  json::Object line{{"ok", true}, {"page", row->label}, {"url", url}};
  // Two different failures: the opener could not be run, or it ran and ended with a nonzero code.
  // Either turns `ok` to false, which makes print_json_line return 1.
  if (!ran) {
    line.insert_or_assign("ok", false);
    line.insert_or_assign("error", fmt::format("打开浏览器失败：{}", ran.error().message()));
  } else if (*ran != 0) {
    line.insert_or_assign("ok", false);
    line.insert_or_assign("error", fmt::format("打开浏览器失败（退出码 {}）",
                                               quarn_platform::exit_status_text(*ran)));
  }
  return print_json_line(*io.out, json::Value(std::move(line)));
}

// Needs at least one command word, which run_client makes sure of. The tool list is fetched on
// each call, because both the full name and the input schema come from it.
int tool_command(const ClientOptions& options, const std::vector<std::string>& commands,
                 const ClientIo& io) {
  auto ctx = context_of(options, io);
  if (!ctx) return print_result(*io.out, options.server, ctx.error());
  auto tools = list_tools(*ctx);
  if (!tools) return print_result(*io.out, options.server, tools.error());
  // Points into `tools`, which has to stay alive and unchanged until the call is over.
  const json::Value* tool = resolve_tool_name(*tools, commands.front());
  if (!tool) {
    *io.err << fmt::format("没有这个子命令或工具：{}（quarn help 看全部）\n", commands.front());
    return 2;
  }
  // The first word was the tool's name; only what follows it is passed as arguments.
  return call_tool_command(*ctx, options, *tool,
                           std::span<const std::string>(commands).subspan(1), io);
}

}  // namespace

// The order of rows is both the order of the printed list and the order of matching. The list is
// static, so references and pointers to its rows stay valid for the whole run.
const std::vector<ConsolePage>& console_pages() {
  static const std::vector<ConsolePage> kPages = {
      {"/overview", "总览", {"overview", "home"}},
      {"/screens", "画面", {"screens", "screen", "监控"}},
      {"/tags", "点表", {"tags", "变量"}},
      {"/alarms", "报警", {"alarms", "alarm"}},
      {"/history", "历史", {"history", "曲线"}},
      {"/oee", "统计", {"oee", "设备统计"}},
      {"/plugins", "插件", {"plugins", "plugin"}},
      {"/settings", "设置", {"settings"}},
      {"/ai", "AI 助手", {"ai", "助手"}},
  };
  return kPages;
}

std::string normalize_server_url(std::string_view input) {
  std::string s(text::trim(input));
  auto drop_slashes = [&] {
    while (s.ends_with('/')) s.pop_back();
  };
  drop_slashes();
  // The endpoint suffix is removed because block_on_mcp appends it again. Slashes are dropped a
  // second time for input such as "h//mcp".
  if (s.size() > 3 && s.ends_with("/mcp")) {
    s.resize(s.size() - 4);
    drop_slashes();
  }
  if (s.find("://") == std::string::npos) s = "http://" + s;
  const auto sep = s.find("://");
  const std::string scheme = s.substr(0, sep);
  const std::string rest = s.substr(sep + 3);
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  // A bracketed IPv6 host has colons of its own, so only "]:" marks a port there: "[::1]" gets the
  // default one and "[::1]:9000" is left alone.
  const bool has_port = authority.starts_with('[') ? authority.find("]:") != std::string::npos
                                                   : authority.find(':') != std::string::npos;
  if (has_port) return s;
  const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  return fmt::format("{}://{}:{}{}", scheme, authority, scheme == "https" ? 443 : 8620, path);
}

// Tries the name as typed, then with dashes as underscores, then with the prefix: "tags-list" ends
// up at "quarn_tags_list". Each spelling is tried against the whole list before the next, so an
// exact name wins over a prefixed one wherever it stands. The result points into `tools`, or is
// null when nothing fits.
const json::Value* resolve_tool_name(const json::Array& tools, std::string_view typed) {
  const std::string first(text::trim(typed));
  std::string second = first;
  std::replace(second.begin(), second.end(), '-', '_');
  for (const std::string& candidate : {first, second, "quarn_" + second})
    for (const json::Value& tool : tools)
      if (const json::Object* o = tool.if_object())
        if (const json::Value* n = o->find("name"); n && n->is_string() && n->as_string() == candidate)
          return &tool;
  return nullptr;
}

// The exit code is read from the value itself: 1 only when `ok` is the boolean false, and 0 when
// it is true, absent or of another kind.
int print_json_line(std::ostream& out, const json::Value& value) {
  out << json::to_compact(value) << '\n';
  out.flush();
  if (const json::Object* o = value.if_object())
    if (const json::Value* ok = o->find("ok"); ok && ok->is_bool() && !ok->as_bool()) return 1;
  return 0;
}

int print_result(std::ostream& out, const std::string& server, const ClientError& error) {
  json::Object line{{"error", error.message}, {"ok", false}, {"server", server}};
  // "running": false is claimed only when sending failed for a reason other than a time-out;
  // otherwise the member is left out, as the server may be up.
  if (error.unreachable) line.insert_or_assign("running", false);
  print_json_line(out, json::Value(std::move(line)));
  return 1;
}

// Switches are parsed before the dispatch, so a bad --timeout ends the run with 2 even for help or
// version.
int run_client(const std::vector<std::string>& args, std::string_view version, const ClientIo& io) {
  auto parsed = parse_switches(args, io.env);
  if (!parsed) {
    *io.err << parsed.error().message << '\n';
    return 2;
  }
  const ClientOptions& options = parsed->options;
  const std::vector<std::string>& commands = parsed->commands;
  // Must come before front(), which needs at least one word.
  if (commands.empty()) return print_help(options, std::nullopt, io);
  const std::string& first = commands.front();
  if (first == "help" || first == "-h" || first == "--help")
    return print_help(options,
                      commands.size() > 1 ? std::optional<std::string>(commands[1]) : std::nullopt,
                      io);
  // Answered from the `version` argument and the options alone, so it works with no server
  // running.
  if (first == "version" || first == "-V" || first == "--version")
    return print_json_line(*io.out, json::Object{{"cli_version", version},
                                                 {"ok", true},
                                                 {"server", options.server}});
  if (first == "status") return status_command(options, io);
  if (first == "tools") return tools_command(options, io);
  if (first == "open") return open_command(options, commands, io);
  // Caught here with a pointer to the right command; otherwise the word would be looked up as a
  // tool on the server.
  if (first == "install-cli") {
    *io.err << "安装 quarn 命令请用：halvane install-cli\n";
    return 2;
  }
  // A tool the server adds needs no change here, unless its name equals one of the words above,
  // which would hide it.
  return tool_command(options, commands, io);
}

// The entry for a real process: it binds the standard streams, leaves the other ClientIo members
// at their defaults and passes the work to the overload above, which can be given other streams.
int run_client(const std::vector<std::string>& args, std::string_view version) {
  // Output piped into a pager that quits simply ends the run.
  std::signal(SIGPIPE, SIG_DFL);
  ClientIo io;
  io.out = &std::cout;
  io.err = &std::cerr;
  const int status = run_client(args, version, io);
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace quarn_client
