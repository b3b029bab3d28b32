/*
 * Checks how the listen address, data directory, log level and log retention are settled from
 * options, environment variables and a TOML file. A table does most of the work: for each row a
 * temporary folder is filled with files and links, resolve_settings gets the row's variables as a
 * map, and either the settings or the whole error chain is compared. Shorter tests call the file
 * loader, the defaults and the unknown key error directly. The last one runs the real program with
 * a real environment and looks at which folder it creates.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "server/main/server_config.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/running_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::main::Environment;
using halvane::main::resolve_settings;
using halvane::main::ServerConfig;
using quarn_core::net::SocketAddress;
using namespace std::chrono_literals;

// Shared by the table's row with an extra key and the direct test of unknown_field_error, so both
// are held to one wording.
const std::string kUnknownPort =
    "unknown field `port`, expected one of `listen`, `data_dir`, `log_level`, "
    "`log_retention_days`";

// "{R}" stands for the temporary root in every text of a row.
std::string at_root(std::string s, const fs::path& root) {
  // Each round replaces one mark and searches again from the start, so the loop ends only if the
  // root's own path does not contain the mark.
  for (auto pos = s.find("{R}"); pos != std::string::npos; pos = s.find("{R}"))
    s.replace(pos, 3, root.string());
  return s;
}

// One case of the table. Rows name only the members that matter to them; the rest keep the
// defaults given here. A row with a non-empty want_error expects a failure, and its other want_
// members are then not looked at.
struct SettingsRow {
  const char* name;
  std::map<std::string, std::string> env{};
  std::map<std::string, std::string> files{};  // relative path -> content
  std::map<std::string, std::string> links{};  // relative link -> relative target
  // These stand for the command-line options --config, --data-dir and --listen; an empty optional
  // means the option was not given.
  std::optional<std::string> config{}, data_dir{}, listen{};
  // Expected on success:
  std::string want_data_dir{};
  // The address and the retention expected when neither a file nor an option sets them, the same
  // values the test of ServerConfig::defaults checks.
  std::string want_listen = "127.0.0.1:8620";
  std::uint32_t want_retention = 14;
  // Expected on failure (message, then causes):
  std::vector<std::string> want_error{};
};

// The rows pin where a relative data directory starts. QUARN_DATA_DIR starts at the data root when
// there is no file and at the file's folder when there is one; data_dir in a file starts beside
// the file, after links are followed; --data-dir stays as typed. With none of them it is "data" in
// the data root, which comes from QUARN_DATA_ROOT, from HOME or, with neither, from TMPDIR.
TEST(ResolveSettings, FindsFileDataDirectoryAndOverrides) {
  // The wording of system errors differs between platforms, so the expected cause is asked for at
  // run time instead of being written out.
  const std::string enoent = std::generic_category().message(ENOENT);
  const SettingsRow rows[] = {
      {.name = "no options, no variables, no file",
       .env = {{"HOME", "{R}/home"}},
       .want_data_dir = "{R}/home/.halvane/data"},
      {.name = "a data root of blanks is ignored",
       .env = {{"HOME", "{R}/home"}, {"QUARN_DATA_ROOT", " \t\u3000"}},
       .want_data_dir = "{R}/home/.halvane/data"},
      {.name = "no HOME, no data root: the temporary folder",
       .env = {{"TMPDIR", "{R}/tmp"}},
       .want_data_dir = "{R}/tmp/halvane/data"},
      {.name = "trimmed relative QUARN_DATA_DIR without a file: inside the data root",
       .env = {{"HOME", "{R}/home"}, {"QUARN_DATA_DIR", "  mydata\n"}},
       .want_data_dir = "{R}/home/.halvane/mydata"},
      {.name = "QUARN_DATA_DIR with blanks around a path: that path",
       .env = {{"HOME", "{R}/home"}, {"QUARN_DATA_DIR", " \t{R}/elsewhere\u3000 "}},
       .want_data_dir = "{R}/elsewhere"},
      {.name = "QUARN_DATA_DIR of blanks only: data in the data root",
       .env = {{"HOME", "{R}/home"}, {"QUARN_DATA_DIR", " \t\u3000\n"}},
       .want_data_dir = "{R}/home/.halvane/data"},
      {.name = "QUARN_DATA_DIR that is not UTF-8 counts as unset",
       .env = {{"HOME", "{R}/home"}, {"QUARN_DATA_DIR", "bad\xff"}},
       .want_data_dir = "{R}/home/.halvane/data"},
      {.name = "relative QUARN_DATA_DIR with a file lacking data_dir: beside the file",
       .env = {{"HOME", "{R}/home"}, {"QUARN_DATA_DIR", "mydata"}},
       .files = {{"x/cfg.toml", "log_retention_days = 30\n"}},
       .config = "{R}/x/cfg.toml",
       .want_data_dir = "{R}/x/mydata",
       .want_retention = 30},
      {.name = "relative data_dir of the file",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "data_dir = \"data\"\n"}},
       .config = "{R}/x/cfg.toml",
       .want_data_dir = "{R}/x/data"},
      {.name = "absolute data_dir of the file",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "data_dir = \"/srv/d\"\n"}},
       .config = "{R}/x/cfg.toml",
       .want_data_dir = "/srv/d"},
      {.name = "a file reached through a link: data_dir beside the link's target",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "data_dir = \"data\"\n"}},
       .links = {{"l/cfg.toml", "x/cfg.toml"}},
       .config = "{R}/l/cfg.toml",
       .want_data_dir = "{R}/x/data"},
      {.name = "config.toml of the data root is found without options",
       .env = {{"QUARN_DATA_ROOT", "{R}/root"}},
       .files = {{"root/config.toml", "listen = \"0.0.0.0:9000\"\n"}},
       .want_data_dir = "{R}/root/data",
       .want_listen = "0.0.0.0:9000"},
      {.name = "QUARN_CONFIG is trimmed and wins over the data root's file",
       .env = {{"QUARN_DATA_ROOT", "{R}/root"}, {"QUARN_CONFIG", " {R}/x/cfg.toml "}},
       .files = {{"root/config.toml", "listen = \"0.0.0.0:9000\"\n"},
                 {"x/cfg.toml", "listen = \"[::1]:8700\"\n"}},
       .want_data_dir = "{R}/root/data",
       .want_listen = "[::1]:8700"},
      {.name = "--config naming a missing file, although the data root has one",
       .env = {{"QUARN_DATA_ROOT", "{R}/root"}},
       .files = {{"root/config.toml", ""}},
       .config = "{R}/missing.toml",
       .want_error = {"读取配置文件失败：{R}/missing.toml", enoent}},
      {.name = "--config naming a folder",
       .env = {{"HOME", "{R}/home"}},
       .config = "{R}/home",
       .want_error = {"读取配置文件失败：{R}/home", std::generic_category().message(EISDIR)}},
      {.name = "a file that is not UTF-8",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "log_level = \"\xff\"\n"}},
       .config = "{R}/x/cfg.toml",
       .want_error = {"读取配置文件失败：{R}/x/cfg.toml", "file is not valid UTF-8 text"}},
      {.name = "an extra key",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "port = 1\n"}},
       .config = "{R}/x/cfg.toml",
       .want_error = {"配置文件格式不对：{R}/x/cfg.toml", kUnknownPort}},
      {.name = "the first bad key in the file is the one named",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "zzz = 1\nlog_level = 3\n"}},
       .config = "{R}/x/cfg.toml",
       .want_error = {"配置文件格式不对：{R}/x/cfg.toml",
                      "unknown field `zzz`, expected one of `listen`, `data_dir`, `log_level`, "
                      "`log_retention_days`"}},
      {.name = "a table is a key of its own",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "[server]\nlisten = \"127.0.0.1:1\"\n"}},
       .config = "{R}/x/cfg.toml",
       .want_error = {"配置文件格式不对：{R}/x/cfg.toml",
                      "unknown field `server`, expected one of `listen`, `data_dir`, "
                      "`log_level`, `log_retention_days`"}},
      {.name = "a host name is no socket address",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "listen = \"localhost:1\"\n"}},
       .config = "{R}/x/cfg.toml",
       .want_error = {"配置文件格式不对：{R}/x/cfg.toml",
                      "invalid value: string \"localhost:1\", expected socket address"}},
      {.name = "negative retention",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "log_retention_days = -1\n"}},
       .config = "{R}/x/cfg.toml",
       .want_error = {"配置文件格式不对：{R}/x/cfg.toml",
                      "invalid value: integer `-1`, expected u32"}},
      {.name = "retention above u32",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "log_retention_days = 4294967296\n"}},
       .config = "{R}/x/cfg.toml",
       .want_error = {"配置文件格式不对：{R}/x/cfg.toml",
                      "invalid value: integer `4294967296`, expected u32"}},
      {.name = "retention as text",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "log_retention_days = \"30\"\n"}},
       .config = "{R}/x/cfg.toml",
       .want_error = {"配置文件格式不对：{R}/x/cfg.toml",
                      "invalid type: string \"30\", expected u32"}},
      // The TOML reader would reach undefined behaviour on U+00E9 between
      // tokens; inside strings and comments it reads it.
      {.name = "a character the TOML reader cannot test, where it would test it",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "log_level = \"info\"\n\u00e9 = 1\n"}},
       .config = "{R}/x/cfg.toml",
       .want_error = {"配置文件格式不对：{R}/x/cfg.toml",
                      "the character U+00E9 cannot stand here at line 2 column 1: outside strings "
                      "and comments (and after a backslash in a multi-line string) the TOML reader "
                      "takes none of U+00A1 to U+0499, U+2C5E to U+3057 and U+FB26 to U+FEFE"}},
      {.name = "the same characters in a comment and a string",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "# caf\u00e9\u3001\ndata_dir = \"/srv/caf\u00e9\"\n"}},
       .config = "{R}/x/cfg.toml",
       .want_data_dir = "/srv/caf\u00e9"},
      {.name = "largest retention",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "log_retention_days = 4294967295\n"}},
       .config = "{R}/x/cfg.toml",
       .want_data_dir = "{R}/home/.halvane/data",
       .want_retention = 4294967295u},
      {.name = "--data-dir is used as given, --listen replaces the file's",
       .env = {{"HOME", "{R}/home"}},
       .files = {{"x/cfg.toml", "data_dir = \"data\"\nlisten = \"0.0.0.0:1\"\n"}},
       .config = "{R}/x/cfg.toml",
       .data_dir = "./d",
       .listen = "[::]:8621",
       .want_data_dir = "./d",
       .want_listen = "[::]:8621"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row, so that no row finds a config.toml or a link left by an earlier
    // one.
    halvane_test::TempDir tmp;
    const fs::path& r = tmp.root();
    for (const auto& [rel, text] : row.files) tmp.write(rel, text);
    for (const auto& [link, target] : row.links) {
      fs::create_directories((r / link).parent_path());
      // The target comes first in this call. It is made absolute because a relative one would be
      // resolved from the link's own folder: x/cfg.toml seen from l would mean l/x/cfg.toml.
      fs::create_symlink(r / target, r / link);
    }
    std::map<std::string, std::string> vars;
    // Only values can carry the root mark; the names of the variables are taken as they are.
    for (const auto& [k, v] : row.env) vars[k] = at_root(v, r);
    // Keeps an option that was not given apart from one with a value, and puts the temporary root
    // into the latter.
    const auto opt_path = [&](const std::optional<std::string>& s) -> std::optional<fs::path> {
      if (!s) return std::nullopt;
      return fs::path(at_root(*s, r));
    };
    std::optional<SocketAddress> listen;
    if (row.listen) listen = SocketAddress::parse(*row.listen);

    const auto got = resolve_settings(opt_path(row.config), opt_path(row.data_dir), listen,
                                      Environment::of(vars));
    if (!row.want_error.empty()) {
      // The streamed text is evaluated only when the assertion fails, which is just when got holds
      // settings to show.
      ASSERT_FALSE(got) << got->data_dir;
      std::vector<std::string> chain;
      for (const auto& part : row.want_error) chain.push_back(at_root(part, r));
      // The message and its causes are compared as one list, so a cause too many, a missing one or
      // a changed order fails as well.
      EXPECT_EQ(got.error().chain(), chain);
      // A failed result holds no settings, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error().joined();
    // Compared as text, which is stricter than comparing paths: "a//b" and "a/b" are equal as
    // paths but not as strings.
    EXPECT_EQ(got->data_dir.string(), at_root(row.want_data_dir, r));
    EXPECT_EQ(got->listen.to_string(), row.want_listen);
    // No row that succeeds sets a log level, so the default is expected in each.
    EXPECT_EQ(got->log_level, "info");
    EXPECT_EQ(got->log_retention_days, row.want_retention);
  }
}

// The three texts lack a value, repeat a key and lack a key. Each must end as the same format
// error naming the file, with the details in a single cause.
TEST(ResolveSettings, BadTomlAndRepeatedKeysAreFormatErrors) {
  for (const char* text : {"listen = \n", "log_level = \"a\"\nlog_level = \"b\"\n", "= 1\n"}) {
    SCOPED_TRACE(text);
    halvane_test::TempDir tmp;
    const fs::path file = tmp.write("c.toml", text);
    const auto got = halvane::main::load_config_file(file, Environment::of({}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "配置文件格式不对：" + file.string());
    // Fatal when it fails, because the next line reads the first cause.
    ASSERT_EQ(got.error().causes().size(), 1u);
    // Only the presence of a position is checked; the rest of the reader's wording is left open.
    EXPECT_NE(got.error().causes()[0].find(" at line "), std::string::npos);
  }
}

TEST(ResolveSettings, RelativeDataRootIsTakenFromTheWorkingDirectory) {
  halvane_test::TempDir tmp;  // the working directory is tmp.work()
  const auto got = resolve_settings(std::nullopt, std::nullopt, std::nullopt,
                                    Environment::of({{"QUARN_DATA_ROOT", "rel"}}));
  ASSERT_TRUE(got);
  // The expected path is built from the directory the system reports, which can be spelt
  // differently from tmp.work() when a link is on the way.
  EXPECT_EQ(got->data_dir, fs::current_path() / "rel" / "data");
}

// Both results are made before either is checked. Defaults computed once and kept for the process
// would give /a twice and fail on the second.
TEST(ServerConfigDefaults, ReadTheEnvironmentAtEachCall) {
  const auto a = ServerConfig::defaults(Environment::of({{"QUARN_DATA_DIR", "/a"}}));
  const auto b = ServerConfig::defaults(Environment::of({{"QUARN_DATA_DIR", "/b"}}));
  EXPECT_EQ(a.data_dir, "/a");
  EXPECT_EQ(b.data_dir, "/b");
  EXPECT_EQ(a.listen.to_string(), "127.0.0.1:8620");
  EXPECT_EQ(a.log_level, "info");
  EXPECT_EQ(a.log_retention_days, 14u);
}

TEST(ServerConfig, UnknownFieldErrorNamesTheKey) {
  EXPECT_EQ(ServerConfig::unknown_field_error("port").message(), kUnknownPort);
}

// The real program reads its real environment: the data root and the file in
// it decide which data directory the serving path creates.
TEST(ResolveSettings, ProgramReadsTheProcessEnvironment) {
  halvane_test::TempDir tmp;
  // The name is relative, so the folder has to appear beside this file, inside the data root.
  tmp.write("root/config.toml", "data_dir = \"from-file\"\n");
  auto env = halvane_test::minimal_env();
  env["QUARN_DATA_ROOT"] = (tmp.root() / "root").string();
  // The program goes on to serve; it is stopped once the folder is there.
  halvane_test::RunningProcess program(
      {.program = halvane_test::halvane_bin(), .env = env, .cwd = tmp.work()});
  // Polls for up to 30 seconds and keeps the answer instead of asserting at once, so that the
  // program is stopped in either case and its stderr can be shown if the folder never came.
  const bool made = halvane_test::eventually(
      [&] { return fs::is_directory(tmp.root() / "root" / "from-file"); }, 30s);
  program.send_signal(SIGTERM);
  const auto ended = program.wait(15s);
  EXPECT_TRUE(made) << ended.err;
  // This is the folder the defaults would give; it must not have been created on the way to the
  // configured one.
  EXPECT_FALSE(fs::exists(tmp.root() / "root" / "data"));
}

}  // namespace
