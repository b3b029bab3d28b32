/*
 * Turns the process arguments into a `Cli` value, or into the text and status to end with.
 * `parse_args` declares the options on a CLI11 app that writes into local variables, lets
 * `split_cli_args` cut off the arguments meant for the `cli` command, parses the rest and then
 * builds the command from whichever subcommand was reached. CLI11 keeps references to those
 * locals, so they must stay in place until parsing is done, and they are read only afterwards.
 * Printing and exiting happen only in `Cli::parse`, which leaves `parse_args` free of side effects
 * on the process.
 */
#include "server/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace halvane::cli {

namespace fs = std::filesystem;

namespace {

// True for the spellings whose value is the next argument. `--config=x` carries its value itself
// and is left out, otherwise the scan would skip one argument too many.
bool takes_value(std::string_view t) {
  return t == "-c" || t == "--config" || t == "--listen" || t == "--data-dir";
}

// The grammar's own options that may stand in front of `cli ARGS`.
bool is_own_option(std::string_view t) {
  // The last case is a value attached to the short option, as in `-cmy.toml`. The size test comes
  // first so that `t[2]` exists.
  return t == "-h" || t == "--help" || takes_value(t) || t.starts_with("--config=") ||
         t.starts_with("--listen=") || t.starts_with("--data-dir=") ||
         (t.size() > 2 && t.starts_with("-c") && t[2] != '-');
}

// `cli_args` without a value means the word `cli` was not found as the command; an empty list
// means it was found with nothing after it.
struct Split {
  std::vector<std::string> parser_args;  // reversed, as CLI11 takes them
  std::optional<std::vector<std::string>> cli_args;
};

// `cli` takes every argument from its first value on verbatim, also ones that
// look like options; CLI11 would read those itself, so they are cut off here.
Split split_cli_args(const std::vector<std::string>& argv) {
  const std::size_t n = argv.size();
  std::size_t end = n;
  std::optional<std::vector<std::string>> cli_args;
  for (std::size_t i = 1; i < n; ++i) {
    const std::string_view t = argv[i];
    if (takes_value(t)) {
      // Steps over the value, so that in `--data-dir cli status` the word `cli` is a directory and
      // not the command.
      ++i;
      continue;
    }
    if (t.starts_with("-")) {
      if (is_own_option(t) || t == "-V" || t == "--version") continue;
      break;  // unknown: the parser reports it
    }
    if (t == "cli") {
      // Own options right after `cli` still belong to the parser. For `halvane cli --config a.toml
      // read --json`, `j` goes from 2 to 4 and stops at `read`: the parser gets `cli --config
      // a.toml`, and `cli_args` becomes `read --json`. `cli --help` likewise reaches the parser
      // and shows the help page.
      std::size_t j = i + 1;
      while (j < n && is_own_option(argv[j])) j += takes_value(argv[j]) ? 2 : 1;
      // A value option at the very end, as in `cli --config`, moves `j` to n + 1. The clamp keeps
      // the iterator below in range and leaves the missing value for the parser to report.
      end = std::min(j, n);
      cli_args.emplace(argv.begin() + static_cast<std::ptrdiff_t>(end), argv.end());
    }
    // The first plain word decides. Any other command is left whole to CLI11, even if `cli`
    // appears later among its arguments.
    break;
  }
  Split s;
  // Copies argv[end - 1] down to argv[1], which gives the reversed order and drops the program
  // path.
  for (std::size_t k = end; k > 1; --k) s.parser_args.push_back(argv[k - 1]);
  s.cli_args = std::move(cli_args);
  return s;
}

// Allows at most one nested command and does not insist on one, so `service` alone gets through
// parsing and is dealt with afterwards.
CLI::App* subcommand(CLI::App& parent, const std::string& name, const std::string& about) {
  CLI::App* sub = parent.add_subcommand(name, about);
  sub->fallthrough();  // global options may follow the subcommand
  sub->require_subcommand(0, 1);
  return sub;
}

// CLI11 stores the result through a reference to `into`, so that variable must outlive the parse.
// An option given twice is an error; neither value silently wins.
CLI::Option* value(CLI::App& app, const std::string& name, std::string& into,
                   const std::string& type, const std::string& help) {
  return app.add_option(name, into, help)
      ->type_name(type)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* flag(CLI::App& app, const std::string& name, bool& into, const std::string& help) {
  return app.add_flag(name, into, help);
}

// Shared by `service install` and its alias `install`, each with an instance of its own. Call
// `add_to` before parsing and `get` after it, and do not move the object in between, because the
// options refer to its members.
struct InstallArgOptions {
  InstallArgs args;
  CLI::Option* ulto_url = nullptr;
  std::string ulto_value;

  void add_to(CLI::App& app) {
    value(app, "--service-name", args.service_name, "SERVICE_NAME",
          "Windows 服务名（默认 Halvane）")
        ->default_str(kDefaultServiceName);
    value(app, "--display-name", args.display_name, "DISPLAY_NAME", "Windows 服务显示名")
        ->default_str("Halvane Service");
    ulto_url = value(app, "--ulto-url", ulto_value, "ULTO_URL",
                     "可选：首次安装时预配 ULTO 只读地址（如 http://127.0.0.1:6700）；已有 "
                     "collect.json 时不覆盖");
    flag(app, "--no-start", args.no_start, "仅注册开机自启服务，安装后暂不立即启动");
  }
  InstallArgs get() const {
    InstallArgs a = args;
    // The URL goes through a plain string, and the option's count decides whether it was given.
    // Without the option the optional stays empty.
    if (ulto_url->count() > 0) a.ulto_url = ulto_value;
    return a;
  }
};

CLI::Option* service_name(CLI::App& app, std::string& into) {
  return value(app, "--service-name", into, "SERVICE_NAME", "")->default_str(kDefaultServiceName);
}

// The help page of one command, named by the chain of command words.
std::string help_of(const CLI::App* app, const std::string& chain) {
  return app->get_formatter()->make_help(app, chain, CLI::AppFormatMode::Normal);
}

// The command words down to the deepest subcommand that was reached.
std::pair<const CLI::App*, std::string> deepest(const CLI::App& app) {
  // Without a filter, `get_subcommands` returns only the subcommands that were parsed. An error
  // inside `service install` therefore gives the chain `halvane service install`, and the usage
  // line fits that command.
  const CLI::App* cur = &app;
  std::string chain = app.get_name();
  for (auto subs = cur->get_subcommands(); !subs.empty(); subs = cur->get_subcommands()) {
    cur = subs.front();
    chain += " " + cur->get_name();
  }
  return {cur, chain};
}

// Status 2 with everything in `err`; the standard output text stays empty.
ParseExit usage_error(const CLI::App& app, const std::string& message) {
  const auto [cur, chain] = deepest(app);
  return {2, "",
          "error: " + message + "\n\n" + CLI::Formatter().make_usage(cur, chain) +
              "\nFor more information, try '--help'.\n"};
}

}  // namespace

std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& argv) {
  const std::string shown_name =
      argv.empty() ? std::string(kProgramName) : fs::path(argv.front()).filename().string();
  // A path without a file name, such as one ending in a separator, falls back to the built-in
  // program name.
  CLI::App app("Halvane 服务端", shown_name.empty() ? kProgramName : shown_name);
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion,
                       "Print version");
  // Zero is allowed because a missing command is a valid result: it means serve.
  app.require_subcommand(0, 1);

  std::string config, listen, data_dir;
  CLI::Option* o_config =
      value(app, "-c,--config", config, "CONFIG",
            "配置文件路径（TOML）；不给时自动查找程序同级目录 config.toml 或使用默认值");
  CLI::Option* o_listen = value(app, "--listen", listen, "LISTEN", "覆盖监听地址，如 0.0.0.0:8620");
  // CLI11 takes an empty string from a validator as acceptance and other text as the error. Since
  // a bad address is stopped here, the second parse of `listen` further down finds one that is
  // well formed.
  o_listen->check(CLI::Validator(
      [](std::string& s) {
        return quarn_core::net::SocketAddress::parse(s) ? std::string() : "invalid socket address syntax: " + s;
      },
      ""));
  CLI::Option* o_data_dir = value(app, "--data-dir", data_dir, "DATA_DIR", "覆盖数据目录");

  // import-prototype
  command::ImportPrototype import_cmd;
  std::string import_from, import_screen;
  CLI::App* s_import =
      subcommand(app, "import-prototype",
                 "从原型目录或单个 screen.json 只读导入画面到当前工程（绝不修改源目录）");
  value(*s_import, "--from", import_from, "FROM",
        "原型路径：支持 state/、state/screens/、单个画面目录或 screen.json 文件")
      ->required();
  CLI::Option* o_screen = value(*s_import, "--screen", import_screen, "SCREEN",
                                "只导入指定的画面 ID；不填则导入源目录下全部合法画面");

  // init-config
  std::string init_out = "config.toml";
  bool init_force = false;
  CLI::App* s_init =
      subcommand(app, "init-config", "生成一份带中文注释的标准 config.toml 配置文件");
  // `default_str` only sets what the help page shows. Without `--out` the value comes from the
  // initializer of `init_out`, so the two must be changed together.
  value(*s_init, "--out", init_out, "OUT", "输出路径（默认当前目录 config.toml）")
      ->default_str("config.toml");
  flag(*s_init, "--force", init_force, "目标文件已存在时强制覆盖");

  // service and its seven verbs
  CLI::App* s_service = subcommand(
      app, "service", "Windows 服务管理（install / uninstall / start / stop / restart / status）");
  InstallArgOptions svc_install_args;
  CLI::App* v_install =
      subcommand(*s_service, "install", "注册（或原地升级）为 Windows 开机自启服务");
  svc_install_args.add_to(*v_install);
  struct NamedVerbCmd {
    const char* word;
    const char* about;
    CLI::App* app = nullptr;
    std::string name = kDefaultServiceName;
  };
  // The order matters: the code after the parse picks each verb by its index, 0 for `uninstall` up
  // to 5 for `run`. The options also refer to each entry's `name`, which a fixed array keeps in
  // place.
  NamedVerbCmd verbs[] = {
      {"uninstall", "停止并卸载 Windows 服务（保留 data/ 工程与历史数据）"},
      {"start", "启动 Windows 服务"},
      {"stop", "优雅停止 Windows 服务"},
      {"restart", "重启 Windows 服务"},
      {"status", "查询 Windows 服务运行状态"},
      {"run", "内部入口：由 Windows 服务管理器（SCM）拉起运行"},
  };
  for (auto& v : verbs) {
    v.app = subcommand(*s_service, v.word, v.about);
    service_name(*v.app, v.name);
  }

  // install, uninstall, status: the service verbs as commands of their own
  InstallArgOptions install_args;
  CLI::App* s_install = subcommand(
      app, "install", "快捷别名：注册（或升级）Windows 开机自启服务（同 `service install`）");
  install_args.add_to(*s_install);
  std::string uninstall_name = kDefaultServiceName, status_name = kDefaultServiceName;
  CLI::App* s_uninstall = subcommand(
      app, "uninstall", "快捷别名：卸载 Windows 服务（同 `service uninstall`，保留 data/）");
  service_name(*s_uninstall, uninstall_name);
  CLI::App* s_status =
      subcommand(app, "status", "快捷别名：查看 Windows 服务状态（同 `service status`）");
  service_name(*s_status, status_name);

  // connect-ai
  command::ConnectAi connect_cmd;
  std::string connect_client;
  CLI::App* s_connect =
      subcommand(app, "connect-ai",
                 "将本机 AI 助手（WorkBuddy / Codex / Claude Code 等 11 款）一键接入或移除");
  CLI::Option* o_client = value(*s_connect, "--client", connect_client, "CLIENT",
                                "目标 AI 助手（workbuddy/codex/claude/codebuddy/commandcode/qoder/"
                                "trae/kimi/qwen/antigravity/opencode）；省略时仅列出探测状态");
  value(*s_connect, "--url", connect_cmd.url, "URL",
        "目标 QUARN MCP 地址（默认 http://127.0.0.1:8620/mcp）")
      ->default_str(connect_cmd.url);
  flag(*s_connect, "--uninstall", connect_cmd.uninstall,
       "移除已写入的 MCP 条目与实施技能（保留并备份其他配置）");

  // cli: its arguments are cut off before parsing; ARGS is declared for the help page
  CLI::App* s_cli = subcommand(
      app, "cli",
      "命令行：借给 AI 助手的工具同名同参都能在这里调（`halvane cli help` 看全部；装好 quarn "
      "命令后直接 `quarn …`）");
  std::vector<std::string> unused_args;
  s_cli->add_option("ARGS", unused_args, "")->type_name("ARGS");

  // receive
  command::Receive receive_cmd;
  CLI::App* s_receive =
      subcommand(app, "receive",
                 "接收下发：本机是否允许别的 QUARN 把工程下发过来（不带参数看状态和口令；Windows "
                 "服务器上用，按 --config / --data-dir 找数据目录）");
  CLI::Option* o_enable =
      flag(*s_receive, "--enable", receive_cmd.enable, "打开接收（没有口令就生成一个）");
  CLI::Option* o_disable = flag(*s_receive, "--disable", receive_cmd.disable, "关闭接收");
  // Giving `--enable` and `--disable` together is a parse error, so at most one of them is set in
  // the command.
  o_disable->excludes(o_enable);
  flag(*s_receive, "--rotate", receive_cmd.rotate, "换一个口令（旧的立即失效）");

  // install-cli
  command::InstallCli install_cli_cmd;
  std::string install_dir;
  CLI::App* s_install_cli = subcommand(
      app, "install-cli",
      "安装 quarn 命令：macOS / Linux 在 ~/.local/bin/quarn 建链接，Windows 在程序旁写 quarn.cmd");
  CLI::Option* o_dir =
      value(*s_install_cli, "--dir", install_dir, "DIR",
            "装到哪个目录（默认 macOS / Linux 为 ~/.local/bin，Windows 为程序所在目录）");
  flag(*s_install_cli, "--if-missing", install_cli_cmd.if_missing,
       "已经装过就不动（桌面版启动时用）");

  // help [COMMAND...]
  std::vector<std::string> help_topics;
  CLI::App* s_help =
      subcommand(app, "help", "Print this message or the help of the given subcommand(s)");
  s_help->add_option("COMMAND", help_topics, "")->type_name("COMMAND");

  Split split = split_cli_args(argv);
  // CLI11 reports help and version requests as exceptions derived from `ParseError`. Their
  // handlers must come before the general one, or `--help` would end as a usage error with status
  // 2.
  try {
    app.parse(split.parser_args);
  } catch (const CLI::CallForHelp&) {
    // CLI11 passes this on to the subcommand that was reached, so `service --help` shows the page
    // of `service`.
    return ParseExit{0, app.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e.what());
  }

  if (s_help->parsed()) {
    const CLI::App* cur = &app;
    std::string chain = app.get_name();
    // Walks down one level per word: `help service install` goes from the app to `service` to
    // `install` and builds the chain for the usage line. With no words the loop is skipped and the
    // main page is shown.
    for (const auto& topic : help_topics) {
      const CLI::App* next = nullptr;
      // The empty filter makes CLI11 list every declared subcommand. The call without an argument
      // would give only the parsed ones, and the commands named as help topics are not among
      // those.
      for (const CLI::App* sub : cur->get_subcommands({}))
        if (sub->get_name() == topic) next = sub;
      if (!next) return usage_error(app, "unrecognized subcommand '" + topic + "'");
      cur = next;
      chain += " " + topic;
    }
    return ParseExit{0, help_of(cur, chain), ""};
  }

  Cli cli;
  // The counts tell an option that was given from one that was not; the fields of those left out
  // stay empty, so the caller can see the difference.
  if (o_config->count() > 0) cli.config = fs::path(config);
  if (o_listen->count() > 0) cli.listen = quarn_core::net::SocketAddress::parse(listen);
  if (o_data_dir->count() > 0) cli.data_dir = fs::path(data_dir);

  if (s_import->parsed()) {
    import_cmd.from = fs::path(import_from);
    if (o_screen->count() > 0) import_cmd.screen = import_screen;
    cli.command = import_cmd;
  } else if (s_init->parsed()) {
    cli.command = command::InitConfig{fs::path(init_out), init_force};
  } else if (s_service->parsed()) {
    // At most one verb can have been parsed, so none of these tests overwrites another's result.
    std::optional<ServiceCommand> verb;
    if (v_install->parsed()) verb = service_command::Install{svc_install_args.get()};
    if (verbs[0].app->parsed()) verb = service_command::Uninstall{verbs[0].name};
    if (verbs[1].app->parsed()) verb = service_command::Start{verbs[1].name};
    if (verbs[2].app->parsed()) verb = service_command::Stop{verbs[2].name};
    if (verbs[3].app->parsed()) verb = service_command::Restart{verbs[3].name};
    if (verbs[4].app->parsed()) verb = service_command::Status{verbs[4].name};
    if (verbs[5].app->parsed()) verb = service_command::Run{verbs[5].name};
    // `service` alone shows what it offers, as a usage error.
    if (!verb) return ParseExit{2, "", help_of(s_service, app.get_name() + " service")};
    cli.command = command::Service{*verb};
  } else if (s_install->parsed()) {
    cli.command = command::Install{install_args.get()};
  } else if (s_uninstall->parsed()) {
    cli.command = command::Uninstall{uninstall_name};
  } else if (s_status->parsed()) {
    cli.command = command::Status{status_name};
  } else if (s_connect->parsed()) {
    if (o_client->count() > 0) connect_cmd.client = connect_client;
    cli.command = connect_cmd;
  } else if (s_cli->parsed()) {
    // The tail that was cut off verbatim takes precedence, also when it is empty. What CLI11
    // collected under ARGS is used only when the split found no `cli` command.
    cli.command = command::Cli{split.cli_args.value_or(unused_args)};
  } else if (s_receive->parsed()) {
    cli.command = receive_cmd;
  } else if (s_install_cli->parsed()) {
    if (o_dir->count() > 0) install_cli_cmd.dir = fs::path(install_dir);
    cli.command = install_cli_cmd;
  }
  // When no subcommand was parsed, none of the branches ran and `command` is still empty.
  return cli;
}

Cli Cli::parse(int argc, char** argv) {
  auto parsed = parse_args(std::vector<std::string>(argv, argv + argc));
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  // The variant holds one of two types, so this `get` cannot throw after the test above.
  const auto& exit = std::get<ParseExit>(parsed);
  // Written by length, so the text needs no terminator and percent signs in it have no special
  // meaning. Writing an empty text outputs nothing.
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

}  // namespace halvane::cli
