/*
 * Decides from the arguments what a run of the program does and turns the outcome into an exit
 * status. run looks for client mode first, which bypasses the parser; otherwise dispatch hands the
 * parsed command to one handler, and a line without a command starts the server. Handlers write
 * their results to the stream they are given and return errors instead of printing them, so
 * failures are reported in one place. The heavier work is reached through Features, where a null
 * service makes its handler answer with a not-built error.
 */
#include "server/main/entry.hpp"

#include <fmt/format.h>

#include <iostream>
#include <variant>

#include "client/run_client.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "server/cli/cli.hpp"
#include "server/cli/service.hpp"
#include "server/data_dir_cell.hpp"
#include "server/main/built_in_services.hpp"
#include "server/main/init_config.hpp"
#include "server/main/install_cli.hpp"
#include "server/main/serve.hpp"
#include "server/not_built.hpp"
#include "server/project/import_prototype.hpp"
#include "server/text/path_text.hpp"

namespace halvane::main {

namespace fs = std::filesystem;
using quarn_core::Error;
using quarn_core::Result;
using quarn_core::Status;

namespace {

// The file name of a program path without its extension; a name whose only
// "." is its first character keeps it.
std::string file_stem(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // "/opt/quarn/" has become "/opt/quarn" by now. A lone "/" is kept by the loop and gives an
  // empty name here.
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Its last dot is at index 1, so the cut below would leave "." as the stem.
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  // "quarn.exe" gives "quarn" and "quarn.tar.gz" gives "quarn.tar".
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return quarn_core::text::to_utf8_lossy(name);
}

// Settings for the subcommands that work in the data directory.
Result<ServerConfig> settings_with_data_dir(const cli::Cli& line, const Environment& env) {
  auto cfg = resolve_settings(line.config, line.data_dir, line.listen, env);
  if (!cfg) return cfg;
  // Handlers that get a value back can rely on this step having succeeded before they use the
  // directory.
  if (auto made = create_data_dir(cfg->data_dir); !made) return std::unexpected(made.error());
  return cfg;
}

// Right-pads to `width` characters (a longer text is kept whole).
std::string pad_right(const std::string& s, std::size_t width) {
  // Counts characters, not bytes: a Chinese character takes three bytes in UTF-8, so a byte count
  // would pad such names too little.
  const std::size_t n = quarn_core::text::count_chars(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

Status import_prototype(const cli::command::ImportPrototype& cmd, const cli::Cli& line,
                        const Environment& env, PrototypeImporter* importer, std::ostream& out) {
  // Checked before the settings are resolved, so a build without the importer creates no data
  // directory.
  if (!importer) return std::unexpected(not_built_error("原型导入", "import-prototype"));
  auto cfg = settings_with_data_dir(line, env);
  if (!cfg) return std::unexpected(cfg.error());
  auto screens = importer->import_prototype_screens(cfg->data_dir, cmd.from, cmd.screen);
  if (!screens) return std::unexpected(screens.error());
  for (const auto& s : *screens) {
    // An error outranks warnings: the warning count appears only when the geometry check passed.
    const std::string geometry = !s.geometry_ok ? std::string("几何体检存在错误")
                                 : s.warning_count == 0
                                     ? std::string("几何体检通过")
                                     : fmt::format("几何体检通过（{} 条提示）", s.warning_count);
    out << fmt::format("已导入 {} | {}（{}，{} 台设备，{} 个测点，{}）-> {}\n", s.id, s.title,
                       s.archetype, s.unit_count, s.point_count, geometry, text::path_text(s.path));
  }
  out << fmt::format("共导入 {} 个画面（源文件未改动）\n", screens->size());
  return {};
}

// Applies the requested changes in a fixed order, switching on or off before rotating the key, and
// prints the settings returned by the last step. Without such options it just shows what was
// loaded. A failed step returns before anything is printed.
Status receive(const cli::command::Receive& cmd, const cli::Cli& line, const Environment& env,
               ReceiveServices* push, std::ostream& out) {
  if (!push) return std::unexpected(not_built_error("接收下发", "receive"));
  auto cfg = settings_with_data_dir(line, env);
  if (!cfg) return std::unexpected(cfg.error());
  const fs::path& dir = cfg->data_dir;

  ReceiveSettingsView settings = push->load_receive_settings(dir);
  if (cmd.enable || cmd.disable) {
    // The single flag covers both options: --disable alone arrives as false, and if both were set,
    // enabling would win.
    auto changed = push->set_receive_enabled(dir, cmd.enable);
    if (!changed) return std::unexpected(changed.error());
    settings = std::move(*changed);
  }
  if (cmd.rotate) {
    auto rotated = push->rotate_receive_key(dir);
    if (!rotated) return std::unexpected(rotated.error());
    settings = std::move(*rotated);
  }

  out << fmt::format("数据目录：{}\n", text::path_text(dir));
  out << fmt::format("接收下发：{}\n", settings.enabled ? "已打开" : "已关闭");
  if (!settings.key.empty())
    out << fmt::format("接收口令：{}（{} 生成；在发起下发的那台 QUARN 添加本机时填）\n",
                       push->format_receive_key(push->normalize_receive_key(settings.key)),
                       settings.key_created_at);
  // Caps the list at the first ten events, in the order the settings hold them.
  const std::size_t shown = std::min<std::size_t>(settings.events.size(), 10);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& e = settings.events[i];
    out << fmt::format("  {} {} {} {}{}\n", e.at, e.ip, e.action, e.ok ? "成功" : "失败",
                       e.detail.empty() ? std::string() : "：" + e.detail);
  }
  return {};
}

// Lists the state of the known clients when none is named, and otherwise installs or uninstalls
// the named one. The home directory and the URL are checked before that choice, so a URL that
// fails validation stops the listing as well.
Status connect_ai(const cli::command::ConnectAi& cmd, ClientServices* clients, std::ostream& out) {
  if (!clients) return std::unexpected(not_built_error(" AI 助手接入", "connect-ai"));
  auto home = clients->client_home();
  if (!home) return std::unexpected(home.error());
  auto url = clients->validate_mcp_url(cmd.url);
  if (!url) return std::unexpected(url.error());

  if (!cmd.client) {
    const auto list = clients->client_statuses(*home, *url);
    out << fmt::format("目标 MCP 端点：{}\n", *url);
    for (const auto& c : list) {
      // The first match wins: an installed client that needs an update shows as needing one, and
      // mere detection counts only when neither of the other two holds.
      const char* state = c.needs_update ? "待更新"
                          : c.installed  ? "已接入"
                          : c.detected   ? "已检测到·未接入"
                                         : "未检测到";
      out << fmt::format("  - {} [{}] 技能 {}/{} ({})\n", pad_right(c.name, 12), state,
                         c.skills_installed, c.skills_total, c.config_path);
    }
    return {};
  }
  auto result = clients->install_client(*home, *cmd.client, *url, cmd.uninstall);
  if (!result) return std::unexpected(result.error());
  out << result->message << '\n';
  out << fmt::format("配置文件：{}\n", result->config_path);
  if (result->backup_path) out << fmt::format("原配置备份：{}\n", *result->backup_path);
  return {};
}

Status serve(const cli::Cli& line, const Environment& env, const Features& features) {
  auto cfg = settings_with_data_dir(line, env);
  if (!cfg) return std::unexpected(cfg.error());
  // features.serve must hold a callable, since calling an empty std::function throws.
  return features.serve(*cfg, RUN_MODE_CONSOLE);
}

// The exit status of a command that ran, or the error that ended it.
Result<int> dispatch(const cli::Cli& line, const Environment& env, const Features& features,
                     std::ostream& out) {
  // Fits handlers that return a Status to the exit status: success becomes 0 and an error is moved
  // on. The client and install_cli supply their own number instead.
  auto done = [](Status s) -> Result<int> {
    if (!s) return std::unexpected(std::move(s.error()));
    return 0;
  };
  if (!line.command) return done(serve(line, env, features));

  namespace c = cli::command;
  // The c:: prefix matters inside: plain Status is the result type, while c::Status is a command.
  return std::visit(
      [&](const auto& cmd) -> Result<int> {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, c::ImportPrototype>) {
          return done(import_prototype(cmd, line, env, features.importer, out));
        } else if constexpr (std::is_same_v<T, c::Receive>) {
          return done(receive(cmd, line, env, features.receive, out));
        } else if constexpr (std::is_same_v<T, c::InitConfig>) {
          return done(init_config(cmd, line, env, out));
        } else if constexpr (std::is_same_v<T, c::Service>) {
          // The service commands end in an error on this path. The short forms below are wrapped
          // in the matching service_command type, so all of them get their answer from the same
          // function.
          return std::unexpected(cli::service_command_error(line, cmd.command));
        } else if constexpr (std::is_same_v<T, c::Install>) {
          return std::unexpected(
              cli::service_command_error(line, cli::service_command::Install{cmd.args}));
        } else if constexpr (std::is_same_v<T, c::Uninstall>) {
          return std::unexpected(
              cli::service_command_error(line, cli::service_command::Uninstall{cmd.service_name}));
        } else if constexpr (std::is_same_v<T, c::Status>) {
          return std::unexpected(
              cli::service_command_error(line, cli::service_command::Status{cmd.service_name}));
        } else if constexpr (std::is_same_v<T, c::ConnectAi>) {
          return done(connect_ai(cmd, features.clients, out));
        } else if constexpr (std::is_same_v<T, c::Cli>) {
          // The client is not handed this stream, so buffered text is sent first to stay ahead of
          // anything the client prints.
          out.flush();
          return features.run_client(cmd.args);
        } else {
          // Makes a command type without a branch of its own fail to compile instead of running as
          // InstallCli.
          static_assert(std::is_same_v<T, c::InstallCli>);
          return install_cli(cmd.dir, cmd.if_missing, env, out);
        }
      },
      *line.command);
}

class BuiltInImporter final : public PrototypeImporter {
 public:
  Result<std::vector<ImportedScreenView>> import_prototype_screens(
      const fs::path& data_dir, const fs::path& from,
      const std::optional<std::string>& screen) override {
    return project::import_prototype_screens(data_dir, from, screen);
  }
};

}  // namespace

Features Features::built_in() {
  // Stateless: one instance serves every call.
  static BuiltInImporter importer;
  Features f;
  // Features does not own its services. These pointers refer to objects with static storage, so
  // copies of the struct stay usable until the process exits.
  f.importer = &importer;
  f.receive = &built_in_receive_services();
  f.clients = &built_in_client_services();
  f.run_client = [](const std::vector<std::string>& args) {
    return quarn_client::run_client(args, cli::kProgramVersion);
  };
  f.serve = [](const ServerConfig& config, std::string_view run_mode) {
    return serve_console(config, run_mode);
  };
  return f;
}

// The program name is tested before the first argument, which decides what happens to the word
// "cli": "quarn cli x" passes on "cli" and "x", while "halvane-bin cli x" passes on only "x".
std::optional<std::vector<std::string>> client_mode_args(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (quarn_core::text::ascii_iequals(file_stem(argv.front()), "quarn")) return args;
  // Guards the front() below, which is undefined on an empty vector. A bare start under another
  // name is left to the parser.
  if (args.empty()) return std::nullopt;
  const std::string_view first = args.front();
  if (first == "cli") return std::vector<std::string>(args.begin() + 1, args.end());
  // The word stays in the list here, because it is itself an argument for the client, whereas
  // "cli" only selects the mode.
  if (first.starts_with("quarn_") || first.starts_with("plugin__")) return args;
  return std::nullopt;
}

void report_failure(const Error& error, std::ostream& err) { err << "Error: " << error.report(); }

int run(const std::vector<std::string>& argv, const Environment& env, const Features& features,
        std::ostream& out, std::ostream& err) {
  // Works on the raw arguments, so in client mode the parser does not see them. A "cli" that
  // follows other options is not caught here and is left to the parser and the c::Cli branch.
  if (auto args = client_mode_args(argv)) {
    out.flush();
    return features.run_client(*args);
  }

  auto parsed = cli::parse_args(argv);
  // The parser ended the run itself: its texts go to their streams, its status is returned, and no
  // command is dispatched.
  if (const auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    out << exit->out;
    err << exit->err;
    return exit->status;
  }

  auto status = dispatch(std::get<cli::Cli>(parsed), env, features, out);
  if (!status) {
    report_failure(status.error(), err);
    return 1;
  }
  return *status;
}

int run_process(int argc, char** argv) {
  const int status = run(std::vector<std::string>(argv, argv + argc), Environment::process(),
                         Features::built_in(), std::cout, std::cerr);
  // Both streams are flushed before the status is handed back, so the output is out even if the
  // caller ends the process without the usual stream clean-up.
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace halvane::main
