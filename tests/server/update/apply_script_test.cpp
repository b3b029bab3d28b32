// The replacement scripts under the real /bin/sh, on temporary folders, with
// a dummy server to stop.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/fs/read_file.hpp"
#include "platform/child_process.hpp"
#include "server/update/apply_fixture.hpp"
#include "server/update/install_layer.hpp"
#include "support/temp_dir.hpp"
#include "server/update/apply_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = halvane::update;
using namespace std::chrono_literals;

// One replacement script with the function that turns the shared ScriptArgs into its own argument
// list, so the tests can loop over both platforms.
struct Script {
  const char* name;
  std::string text;
  std::function<std::vector<std::string>(const update::ScriptArgs&)> args;
};

// Both scripts run on whichever system runs the tests. The Linux one also takes a working folder
// and the server's arguments, which matter only for a reopen, so they are placeholders here.
std::vector<Script> scripts() {
  return {
      {"linux", std::string(update::linux_script_text()),
       [](const update::ScriptArgs& a) { return update::linux_script_args(a, "/", {}); }},
      {"macos", std::string(update::macos::script_text()),
       [](const update::ScriptArgs& a) { return update::macos::script_args(a); }},
  };
}

using halvane_test::read;

// An old and a new installation and the place the old one goes.
struct Swap {
  // Must stay the first member: the paths below are initialised from its root, in order of
  // declaration.
  halvane_test::TempDir tmp;
  fs::path app = tmp.root() / "opt/Halvane";
  fs::path fresh = tmp.root() / "updates/staging/Halvane";
  fs::path backup = tmp.root() / "updates/backup/Halvane";

  // The contents "old" and "new" tell later which installation ended up where. Just the parent of
  // the backup is created; the backup folder itself appears when the script moves the old
  // installation there.
  Swap() {
    tmp.write("opt/Halvane/halvane-bin", "old");
    tmp.write("updates/staging/Halvane/halvane-bin", "new");
    fs::create_directories(backup.parent_path());
  }

  update::ScriptArgs args(pid_t server, bool reopen = false) const {
    return {.app = app, .fresh = fresh, .backup = backup, .server_pid = server, .reopen = reopen};
  }

  // `leaves_children`: what the script starts must outlive it, so its group is
  // not killed when it exits (a reopened server may not have left the group yet).
  quarn_platform::ChildRun run(const std::string& text, std::vector<std::string> args,
                               bool leaves_children = false) const {
    // Written beside the staging and backup folders, outside the installation being moved, so the
    // swap does not touch the running script.
    const fs::path script = tmp.write("updates/apply.sh", text);
    std::vector<std::string> argv{"/bin/sh", script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    quarn_platform::ChildOptions options;
    options.timeout = 60s;
    options.end_group_on_exit = !leaves_children;
    auto run = quarn_platform::run_child(argv, options);
    // A failed start is reported here, and the empty result lets the caller go on to its own
    // checks instead of dereferencing nothing.
    EXPECT_TRUE(run.has_value());
    return run ? *run : quarn_platform::ChildRun{};
  }
};

TEST(ApplyScript, StopsTheServerAndSwapsTheInstallation) {
  for (const auto& script : scripts()) {
    SCOPED_TRACE(script.name);
    Swap s;
    halvane_test::DummyServer server;
    const auto run = s.run(script.text, script.args(s.args(server.pid())));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // Waits because the reaper thread sets the flag a moment after the process is gone, and the
    // script may exit in between.
    EXPECT_TRUE(halvane_test::eventually_true([&] { return server.ended(); }));
    EXPECT_EQ(read(s.app / "halvane-bin"), "new");
    EXPECT_EQ(read(s.backup / "halvane-bin"), "old");
    // The new installation is moved, not copied, so nothing stays in staging.
    EXPECT_FALSE(fs::exists(s.fresh));
    EXPECT_NE(run.out.find("开始升级：" + s.fresh.string() + " -> " + s.app.string()),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("替换完成，旧版在 " + s.backup.string()), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "") << "a missing xattr and a reopen that is off say nothing";
  }
}

TEST(ApplyScript, AFailedMoveLeavesTheOldInstallationInPlace) {
  struct Row {
    const char* what;
    std::function<void(Swap&)> spoil;
    const char* line;
  };
  // The two moves fail at different points. With the new installation missing, the old one has
  // already been moved away and has to be brought back; with a file where the backup's folder
  // should be, the first move fails and the old one never leaves. The expected log lines tell the
  // two apart.
  const std::vector<Row> rows = {
      {"the new one is missing", [](Swap& s) { fs::remove_all(s.fresh); }, "放入新版失败，还原旧版"},
      {"the backup's folder is a file",
       [](Swap& s) {
         // The constructor made this a folder, so it must go before a file can take its name.
         fs::remove_all(s.backup.parent_path());
         s.tmp.write("updates/backup", "a file");
       },
       "挪走旧版失败，没升级"},
  };
  for (const auto& script : scripts()) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(script.name) + ": " + row.what);
      Swap s;
      row.spoil(s);
      halvane_test::DummyServer server;
      const auto run = s.run(script.text, script.args(s.args(server.pid())));
      EXPECT_EQ(run.exit_code, 1) << run.out;
      EXPECT_NE(run.out.find(row.line), std::string::npos) << run.out;
      EXPECT_EQ(read(s.app / "halvane-bin"), "old");
    }
  }
}

TEST(ApplyScript, AServerThatIgnoresTheStopIsKilledAfterTheWait) {
  for (const auto& script : scripts()) {
    SCOPED_TRACE(script.name);
    std::string text = script.text;
    // Shortens the wait from 60 rounds to 2. By the script's message 60 rounds are 30 seconds, so
    // a round is half a second and the test waits about one. The assert stops the test if the
    // script's loop is worded differently. The message is fixed text and still says 30 seconds.
    const auto rounds = text.find("-lt 60");
    ASSERT_NE(rounds, std::string::npos);
    text.replace(rounds, 6, "-lt 2");
    Swap s;
    // An ignored signal stays ignored across exec, so the sleep does not react to SIGTERM and has
    // to be killed.
    halvane_test::DummyServer server(/*ignore_term=*/true);
    const auto run = s.run(text, script.args(s.args(server.pid())));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(server.ended());
    EXPECT_NE(run.out.find("服务 30 秒没退，强制结束"), std::string::npos) << run.out;
    EXPECT_EQ(read(s.app / "halvane-bin"), "new");
  }
}

TEST(ApplyScript, LinuxReopenStartsTheNewServerWithItsArgumentsInItsFolder) {
  struct Row {
    const char* what;
    bool launcher;
    const char* started;
  };
  for (const Row& row : {Row{"no launcher: the server", false, "halvane-bin"},
                         Row{"the launcher as parent: the launcher", true, "halvane-app"}}) {
    SCOPED_TRACE(row.what);
    Swap s;
    const fs::path record = s.tmp.root() / "started.txt";
    // Each stand-in records its name, folder and arguments.
    const std::string recorder = "#!/bin/sh\nprintf '%s|%s' \"$(basename \"$0\") $(pwd)\" \"$*\" > '" +
                                 record.string() + "'\n";
    for (const char* program : {"halvane-bin", "halvane-app"}) {
      // Overwrites the staged "new" file and adds the launcher beside it, so whichever program the
      // script starts after the swap leaves its name in the record.
      const fs::path p = s.tmp.write("updates/staging/Halvane/" + std::string(program), recorder);
      fs::permissions(p, fs::perms(0755));
    }
    // The script is to start the server in this folder, so it has to exist beforehand.
    fs::create_directories(s.tmp.work());
    halvane_test::DummyServer server;
    halvane_test::DummyServer launcher;
    auto args = s.args(server.pid(), /*reopen=*/true);
    // The second dummy runs in both rows, but its pid is passed only in the launcher row. The
    // other row thus shows that a process the script was not told about is left alone.
    if (row.launcher) args.launcher_pid = launcher.pid();
    const auto run = s.run(std::string(update::linux_script_text()),
                           update::linux_script_args(args, s.tmp.work(), {"--port", "8620", "a b"}),
                           /*leaves_children=*/true);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(launcher.ended(), row.launcher) << "the launcher is stopped only when it is the parent";
    // The shell creates the file before printf fills it, so existence alone is not enough. Polling
    // is needed because the started program outlives the script.
    ASSERT_TRUE(halvane_test::eventually_true([&] { return fs::exists(record) && fs::file_size(record) > 0; }));
    // The launcher is started without the server's arguments. In the other row $* joins them with
    // spaces, so "a b" appears as two plain words.
    const std::string expected_args = row.launcher ? "" : "--port 8620 a b";
    EXPECT_EQ(read(record), std::string(row.started) + " " + s.tmp.work().string() + "|" + expected_args);
  }
}

}  // namespace
