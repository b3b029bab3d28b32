// Start-up of the stores with their fallbacks, run as the program runs it
// (entry, logging, serving) in a child process over a data directory set up
// so the stores really fail to open: the warnings each fallback logs, the
// failures that end start-up with exit status 1, the collection settings
// file, and the private fallback folder of the history store.

#include "server/support/logging_support.hpp"
#include "server/support/serve_harness.hpp"

#include "server/logging/init.hpp"
#include "server/main/entry.hpp"
#include "server/main/serve.hpp"
#include "server/runtime/private_dir.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quarn_core::Async;
using quarn_core::Error;

// The fallback path is worked out inside the child, and the parent sees only the child's output.
// The child prints the path after this prefix and the parent cuts it off again.
constexpr std::string_view kFallbackPrefix = "fallback folder ";

bool is_fallback(const fs::path& p) {
  return p.filename().string().starts_with("halvane-hist-fallback-");
}

// A file of the size of a few database pages that no database begins with.
void write_garbage(const fs::path& file) {
  // The data folder does not exist yet when a row is prepared, and opening the stream would not
  // create it.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
}

// A plain file where a folder is wanted makes creating that folder, or anything below it, fail
// with "Not a directory".
void write_plain_file(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "not a folder\n";
}

// Finishes as soon as it is awaited. Both start-up tests pass it to serve_on_loops, so the child
// comes up, stops and exits by itself without being sent a signal.
Async<void> at_once() { co_return; }

// One start-up scenario: what stands in the way in the data directory, and what the child must
// then log, report and return.
struct Row {
  std::string name;
  // Run in the child before serving, with the data directory and the fallback folder.
  std::function<void(const fs::path& data_dir, const fs::path& fallback)> prepare;
  // Exit status of the child. The row that expects 1 is also the one with a report, and the start
  // line must be absent there.
  int status;
  // The messages of the warnings, in order; {D} is the data directory, {T} the temporary folder.
  std::vector<std::string> warnings;
  // How the failure report begins; empty when start-up succeeds.
  std::string report;
  // Whether the history store falls back to the temporary folder.
  bool history_fallback = false;
};

// Replaces every occurrence of both keys, so "{D}/data" with the data directory /t/d becomes
// "/t/d/data". Each search starts again from the front, so a value must not contain its own key or
// the loop would not end.
std::string fill(std::string s, const fs::path& data_dir, const fs::path& tmp) {
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"{D}", data_dir.string()}, {"{T}", tmp.string()}}) {
    for (auto at = s.find(key); at != std::string::npos; at = s.find(key))
      s.replace(at, key.size(), value);
  }
  return s;
}

TEST(StoreStartup, FallbacksWarnOnceAndFailedFallbacksEndStartUp) {
  const std::string history_warn =
      "打开历史库目录 {D}/data/history 失败（创建历史库目录失败：{D}/data/history: Not a "
      "directory），改用临时目录";
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const auto history_is_a_file = [](const fs::path& d, const fs::path&) {
    write_plain_file(d / "data/history");
  };
  // A folder at a database path fails when the file is opened, whereas garbage is opened and fails
  // only when the tables are set up, as SQLite reads the file header late; hence the two different
  // messages per store. In the last row a plain file named data blocks all three stores, and the
  // warnings must come in the order alarms, history, statistics.
  const Row rows[] = {
      {"nothing in the way, no collect.json", nothing, 0, {}, ""},
      {"collect.json is a folder",
       [](const fs::path& d, const fs::path&) {
         // A folder in place of the settings file counts as no settings and gives no warning,
         // unlike the unparsable text in the next row.
         fs::create_directories(d / "project/collect.json");
       },
       0,
       {},
       ""},
      {"collect.json is not JSON",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "project");
         std::ofstream(d / "project/collect.json") << "{\"mode\": ";
       },
       0,
       {"采集配置文件 {D}/project/collect.json 无法解析，回退到默认仿真模式"},
       ""},
      {"alarm database is a folder",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "data/alarms.sqlite");
       },
       0,
       {"打开报警 SQLite 库 {D}/data/alarms.sqlite 失败（打开报警数据库失败：{D}/data/alarms.sqlite: "
        "unable to open database file），回退到内存模式"},
       ""},
      {"alarm database is not a database",
       [](const fs::path& d, const fs::path&) { write_garbage(d / "data/alarms.sqlite"); },
       0,
       {"打开报警 SQLite 库 {D}/data/alarms.sqlite 失败（初始化报警 SQLite 表结构失败: file is not a "
        "database），回退到内存模式"},
       ""},
      {"history folder is a plain file", history_is_a_file, 0, {history_warn}, "", true},
      {"history fallback folder planted as a link by someone else",
       [](const fs::path& d, const fs::path& fallback) {
         // The plain file forces the fallback, and the link already occupies the fallback path. It
         // leads to a real folder, so a check that followed links would accept it. The first
         // warning is still logged before start-up fails.
         write_plain_file(d / "data/history");
         fs::create_directories(fallback.parent_path() / "elsewhere");
         fs::create_directory_symlink(fallback.parent_path() / "elsewhere", fallback);
       },
       1,
       {history_warn},
       "Error: 初始化兜底历史库失败\n\nCaused by:\n    {T}/halvane-hist-fallback-"},
      {"OEE database is a folder",
       [](const fs::path& d, const fs::path&) { fs::create_directories(d / "data/oee.sqlite"); },
       0,
       {"打开设备统计 SQLite 库 {D}/data/oee.sqlite 失败（打开 OEE SQLite "
        "库失败：{D}/data/oee.sqlite: unable to open database file），回退到内存模式"},
       ""},
      {"OEE database is not a database",
       [](const fs::path& d, const fs::path&) { write_garbage(d / "data/oee.sqlite"); },
       0,
       {"打开设备统计 SQLite 库 {D}/data/oee.sqlite 失败（初始化 OEE 数据表失败: file is not a "
        "database），回退到内存模式"},
       ""},
      {"every fallback at once: the folder of the stores is a plain file",
       [](const fs::path& d, const fs::path&) { write_plain_file(d / "data"); },
       0,
       {"打开报警 SQLite 库 {D}/data/alarms.sqlite 失败（创建报警库目录失败：{D}/data: Not a "
        "directory），回退到内存模式",
        "打开历史库目录 {D}/data/history 失败（创建历史库目录失败：{D}/data/history: Not a "
        "directory），改用临时目录",
        "打开设备统计 SQLite 库 {D}/data/oee.sqlite 失败（创建 OEE 数据库目录失败：{D}/data: Not a "
        "directory），回退到内存模式"},
       "",
       true},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own directories, so nothing planted for one scenario can affect the next.
    halvane_test::TempDir tmp;
    const fs::path data_dir = tmp.data_dir();
    const fs::path tmp_dir = tmp.root() / "tmp";
    fs::create_directories(tmp_dir);

    // The environment and the logging set up here belong to the whole process, so each run gets a
    // child of its own and the test process stays as it was.
    const auto run = halvane_test::run_in_child([&] {
      unsetenv("QUARN_LOG");
      // This has to come before the fallback path is asked for, since that path is expected
      // directly inside this folder.
      setenv("TMPDIR", tmp_dir.c_str(), 1);
      // Asked for in the same process that later falls back, so a row can plant something at
      // exactly the path the server will try.
      const fs::path fallback = halvane::runtime::history_fallback_dir();
      std::cerr << kFallbackPrefix << fallback.string() << "\n";
      row.prepare(data_dir, fallback);
      halvane::main::Features features;
      // Stands where the program's serving step goes: logging is started from the parsed
      // configuration first, so the warnings of the stores reach stderr, and then the server runs
      // with a stop that comes at once.
      features.serve = [&](const halvane::main::ServerConfig& cfg, std::string_view mode) {
        halvane::logging::init(cfg.data_dir, cfg.log_level, cfg.log_retention_days);
        return halvane::main::serve_on_loops(cfg, mode, at_once(), {});
      };
      // Port 0 lets the system pick a free port, so parallel runs do not collide.
      return halvane::main::run(
          {"halvane-bin", "--data-dir", data_dir.string(), "--listen", "127.0.0.1:0"},
          halvane::main::Environment::of({{"QUARN_DATA_ROOT", (tmp.root() / "root").string()}}),
          features, std::cout, std::cerr);
    });
    EXPECT_EQ(run.exit_code, row.status) << run.stderr_text;

    std::vector<std::string> warnings;
    fs::path fallback;
    bool started = false;
    for (const auto& line : halvane_test::split_lines(run.stderr_text)) {
      constexpr std::string_view kWarn = " WARN halvane::runtime: ";
      // Keeps only the text after the level and target, which drops whatever the logger puts in
      // front. Warnings from other targets are not collected.
      if (const auto at = line.find(kWarn); at != std::string::npos)
        warnings.push_back(line.substr(at + kWarn.size()));
      if (line.starts_with(kFallbackPrefix)) fallback = line.substr(kFallbackPrefix.size());
      started |= line.find("已启动（模式 console）") != std::string::npos;
    }
    std::vector<std::string> want;
    for (const auto& w : row.warnings) want.push_back(fill(w, data_dir, tmp_dir));
    // The whole lists are compared, so an extra, repeated or reordered warning fails as well as a
    // missing one.
    EXPECT_EQ(warnings, want);
    EXPECT_EQ(started, row.status == 0) << "the start line and the outcome disagree";

    const auto report_at = run.stderr_text.find("Error: ");
    if (row.report.empty()) {
      EXPECT_EQ(report_at, std::string::npos) << run.stderr_text;
    } else {
      ASSERT_NE(report_at, std::string::npos);
      // Only the beginning is compared, because the expected text stops in the middle of the
      // fallback folder's name and the row leaves the rest open.
      EXPECT_TRUE(
          run.stderr_text.substr(report_at).starts_with(fill(row.report, data_dir, tmp_dir)))
          << run.stderr_text.substr(report_at);
    }

    // A history fallback goes to a private folder in the temporary folder;
    // none is made when the history folder opens.
    ASSERT_FALSE(fallback.empty()) << run.stderr_text;
    EXPECT_EQ(fallback.parent_path(), tmp_dir);
    EXPECT_TRUE(is_fallback(fallback));
    struct stat st {};
    if (row.history_fallback) {
      // lstat does not follow links, so a link to a folder would fail the directory check below.
      ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The mask drops the file type bits and keeps the permissions: the owner has everything,
      // group and others nothing.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else if (row.status == 0) {
      // A failing lstat means nothing exists at the path. The row with the planted link is kept
      // out of this branch by its status of 1, since its link is there.
      EXPECT_NE(::lstat(fallback.c_str(), &st), 0) << "a fallback folder was made";
    }
  }
}

TEST(StoreStartup, AFailedFlushAtTheStopIsOnlyLogged) {
  halvane_test::TempDir tmp;
  const auto run = halvane_test::run_in_child([&] {
    unsetenv("QUARN_LOG");
    // Called directly, because this test goes straight to serve_on_loops and does not pass through
    // the serving step that starts logging above.
    halvane::logging::init(tmp.data_dir(), "info", 14);
    auto oee = std::make_shared<halvane_test::FakeOee>();
    // The context is wrapped around the cause, and the log line prints the outer text first:
    // "写入设备状态段失败: disk I/O error".
    oee->flush_error = Error("disk I/O error").context("写入设备状态段失败");
    halvane::runtime::ServeSetup setup;
    halvane_test::serve_fake_oee(setup, oee);
    halvane::main::ServerConfig config;
    config.listen = *quarn_core::net::SocketAddress::parse("127.0.0.1:0");
    config.data_dir = tmp.data_dir();
    const auto served =
        halvane::main::serve_on_loops(config, "console", at_once(), std::move(setup));
    // The child reports through its exit status: 0 requires that serving succeeded in spite of the
    // failed flush and that the flush was tried exactly once.
    return served && oee->flushes == 1 ? 0 : 1;
  });
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::string warning =
      " WARN halvane::runtime: 退出前刷盘设备状态段失败：写入设备状态段失败: disk I/O error\n";
  const auto warned = run.stderr_text.find(warning);
  const auto last = run.stderr_text.find(" INFO halvane: 服务已优雅刷盘并退出\n");
  ASSERT_NE(warned, std::string::npos) << run.stderr_text;
  ASSERT_NE(last, std::string::npos) << run.stderr_text;
  // The closing line comes after the warning, so the failed flush did not cut the shutdown short.
  EXPECT_LT(warned, last);
}

// Each row plants something at a path of its own and then asks for a private folder there. Links
// are refused whether or not they lead to a real folder, and a missing parent is not created.
TEST(PrivateDir, AcceptsOnlyARealDirectoryOfThisUser) {
  halvane_test::TempDir tmp;
  const fs::path base = tmp.root() / "shared";
  fs::create_directories(base / "real");
  const struct Row {
    std::string name;
    std::function<void(const fs::path&)> plant;
    bool ok;
  } rows[] = {
      {"absent: created", [](const fs::path&) {}, true},
      {"our own folder", [](const fs::path& p) { fs::create_directory(p); }, true},
      {"a plain file", [](const fs::path& p) { std::ofstream(p) << "x"; }, false},
      {"a link to a folder",
       [&](const fs::path& p) { fs::create_directory_symlink(base / "real", p); }, false},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(base / "nowhere", p); },
       false},
      {"below a missing folder", [](const fs::path&) {}, false},
  };
  // The rows get the names d0, d1 and so on. The check after the loop relies on d0 being the row
  // where nothing was planted, so that row has to stay first.
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::path p = base / ("d" + std::to_string(i++));
    if (r.name == "below a missing folder") p = base / "missing" / "d";
    r.plant(p);
    const auto made = halvane::runtime::make_private_dir(p);
    EXPECT_EQ(made.has_value(), r.ok) << (made ? "" : made.error().joined());
    if (r.ok) {
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
  // d0 was created by make_private_dir itself, so its permissions are that function's doing; the
  // folder planted in the second row got its own from create_directory.
  EXPECT_EQ(fs::status(base / "d0").permissions() & fs::perms::all, fs::perms::owner_all);

  // Giving a folder to another user needs root, so this part runs only when the tests do.
  if (::geteuid() == 0) {
    const fs::path theirs = base / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(halvane::runtime::make_private_dir(theirs).has_value())
        << "a folder of another user was accepted";
  }
}

}  // namespace
