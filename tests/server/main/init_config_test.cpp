/*
 * Checks the init-config command by comparing the written configuration file byte for byte with a
 * full expected text. Most tests run the entry in this process, inside the temporary working
 * folder, and one starts the real binary. The option table also loads each file back, so that
 * writing and reading are held to the same rules. The escaping of strings is checked on its own at
 * the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server/support/entry_fakes.hpp"
#include "server/main/config_template.hpp"
#include "server/main/entry.hpp"
#include "server/main/server_config.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::main::Environment;

// Both arguments go in exactly as given. A caller whose path needs escaping must pass the escaped
// form, or the expectation is not valid TOML.
std::string expected_file(const std::string& listen, const std::string& data_dir) {
  return "# Halvane 服务端配置文件（独立存放于数据目录，不存于程序安装目录）\n"
         "# 修改后重启服务即可生效。\n"
         "\n"
         "# HTTP / WebSocket / MCP 监听地址：\n"
         "# - 仅本机访问：127.0.0.1:8620\n"
         "# - 车间大屏 / 局域网访问：0.0.0.0:8620\n"
         "listen = \"" +
         listen +
         "\"\n"
         "\n"
         "# 独立数据目录（存放工程画面、点表、报警库、历史库、OEE 与运行日志）。\n"
         "# 遵循架构决策 D05：请勿将数据目录放在应用安装目录内。\n"
         "data_dir = \"" +
         data_dir +
         "\"\n"
         "\n"
         "# 运行日志级别（error / warn / info / debug）\n"
         "log_level = \"info\"\n"
         "\n"
         "# 日志文件保留天数（存于 <data_dir>/logs/quarn-YYYY-MM-DD.log）\n"
         "log_retention_days = 14\n";
}

struct InitOutcome {
  int status;
  std::string out;
  std::string err;
};

InitOutcome init_config(const halvane_test::TempDir& tmp, std::vector<std::string> args,
                    std::map<std::string, std::string> env = {}) {
  // Emplace does nothing if the key is there, so a caller could set its own HOME. Otherwise the
  // default data directory falls inside the temporary folder and not in the real home.
  env.emplace("HOME", tmp.home().string());
  args.insert(args.begin(), {"halvane-bin", "init-config"});
  halvane_test::FakeFeatures fakes;
  std::ostringstream out, err;
  const int status =
      halvane::main::run(args, Environment::of(std::move(env)), fakes.features(), out, err);
  return {status, out.str(), err.str()};
}

TEST(InitConfig, SecondRunRefusesUntilForced) {
  halvane_test::TempDir tmp;  // the working directory is tmp.work()
  const std::string defaults =
      expected_file("127.0.0.1:8620", (tmp.home() / ".halvane/data").string());

  auto first = init_config(tmp, {});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "已生成配置文件：config.toml\n");
  EXPECT_EQ(tmp.read("work/config.toml"), defaults);

  // A marker that differs from the template, so that an overwrite by the refused second run would
  // be noticed.
  tmp.write("work/config.toml", "# edited by hand\n");
  auto second = init_config(tmp, {});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Error: 配置文件 config.toml 已存在（如需覆盖请加 --force）\n");
  EXPECT_EQ(tmp.read("work/config.toml"), "# edited by hand\n");

  // Force replaces the whole file: the result equals the defaults, with nothing left of the edited
  // line.
  auto forced = init_config(tmp, {"--force"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(tmp.read("work/config.toml"), defaults);
}

TEST(InitConfig, OptionsFoldersAndTheFileReadsBack) {
  halvane_test::TempDir tmp;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file;  // relative to the working folder
    std::string want_listen;
    std::string want_data_dir_line;  // as written
    std::string want_data_dir;       // as read back
  } rows[] = {
      {"nested output folders are created",
       {"--out", "a/b/c.toml"},
       {},
       "a/b/c.toml",
       "127.0.0.1:8620",
       (tmp.home() / ".halvane/data").string(),
       (tmp.home() / ".halvane/data").string()},
      {"--listen and a data directory with backslashes",
       {"--listen", "0.0.0.0:9000", "--data-dir", "D:\\data", "--out", "w.toml"},
       {},
       "w.toml",
       "0.0.0.0:9000",
       "D:/data",
       "D:/data"},
      {"QUARN_DATA_DIR is the default; --config is not read",
       {"--out", "q.toml", "--config", "/nonexistent.toml"},
       {{"QUARN_DATA_DIR", " /srv/q "}},
       "q.toml",
       "127.0.0.1:8620",
       "/srv/q",
       "/srv/q"},
      {"quotes and controls in the data directory are escaped",
       {"--out", "e.toml", "--data-dir", "/x/\"q\"\t\x01"},
       {},
       "e.toml",
       "127.0.0.1:8620",
       "/x/\\\"q\\\"\\t\\u0001",
       "/x/\"q\"\t\x01"},
      {"IPv6 listen in brackets",
       {"--out", "v6.toml", "--listen", "[::1]:8621"},
       {},
       "v6.toml",
       "[::1]:8621",
       (tmp.home() / ".halvane/data").string(),
       (tmp.home() / ".halvane/data").string()},
  };
  // The rows share one working folder, so each needs an output name of its own; a repeated name
  // would be refused without --force.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = init_config(tmp, row.args, row.env);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "已生成配置文件：" + row.file + "\n");
    EXPECT_EQ(tmp.read("work/" + row.file), expected_file(row.want_listen, row.want_data_dir_line));
    // Loaded with an empty environment, so that no variable can stand in for a value the file
    // should supply.
    const auto loaded = halvane::main::load_config_file(tmp.work() / row.file, Environment::of({}));
    ASSERT_TRUE(loaded) << loaded.error().joined();
    EXPECT_EQ(loaded->listen.to_string(), row.want_listen);
    EXPECT_EQ(loaded->data_dir.string(), row.want_data_dir);
    EXPECT_EQ(loaded->log_level, "info");
    EXPECT_EQ(loaded->log_retention_days, 14u);
  }
}

TEST(InitConfig, ParentThatIsAFileFailsWithTheFileSystemError) {
  halvane_test::TempDir tmp;
  tmp.write("work/f", "plain");
  const auto got = init_config(tmp, {"--out", "f/c.toml"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(got.err.starts_with("Error: ")) << got.err;
  // The error is reported as a single message without a cause beneath it, unlike the data
  // directory failure of the serving command.
  EXPECT_EQ(got.err.find("Caused by"), std::string::npos);
  EXPECT_EQ(tmp.read("work/f"), "plain");
}

// In the child process the relative default name config.toml is resolved against the folder it was
// started in.
TEST(InitConfig, RealProgramWritesIntoItsWorkingFolder) {
  halvane_test::TempDir tmp;
  auto env = halvane_test::minimal_env();
  env["HOME"] = tmp.home().string();
  const auto run = halvane_test::run_process({.program = halvane_test::halvane_bin(),
                                              .args = {"init-config"},
                                              .env = env,
                                              .cwd = tmp.work()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "已生成配置文件：config.toml\n");
  EXPECT_EQ(tmp.read("work/config.toml"),
            expected_file("127.0.0.1:8620", (tmp.home() / ".halvane/data").string()));
}

TEST(TomlBasicEscape, OrdinaryTextIsUnchanged) {
  const struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"/home/用户/数据", "/home/用户/数据"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x1f\x7f", "\\u001f\\u007f"},
  };
  for (const auto& row : rows) EXPECT_EQ(halvane::main::toml_basic_escape(row.in), row.want);
}

}  // namespace
