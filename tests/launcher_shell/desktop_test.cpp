// The Linux shell of the launcher driven under Xvfb inside a D-Bus session:
// attach, the window bridge, new windows, hiding and the second launch
// against a scripted server; start and quit with the real server.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "launcher/core/probe.hpp"
#include "platform/child_process.hpp"
#include "support/child_process.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/running_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane_test::FakeUltoGateway;
using halvane_test::ScriptedReply;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Runs the launcher as a separate process on a private X display and judges it from outside: by
// the requests a scripted server records, the windows xdotool sees, the /proc entries of its
// children and the files it leaves. The fixture prepares an install folder, a data root and the
// session; a test then writes the config and starts the program. Since the launcher works at its
// own pace, expected changes are polled through wait_until, while things that must not happen are
// checked after a short pause. The last test needs no display and reads only exported symbols.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One more look after the deadline, so a condition that came true during the last 100 ms sleep
  // still counts and a zero limit still asks once.
  return done();
}

// Copies the stream instead of asking for a size first, because files under /proc report size 0. A
// missing file gives an empty string, which the /proc readers below and the xdg-open log check
// rely on.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool on_path(const char* program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// xvfb-run inside dbus-run-session, kept open by a sleeping shell that
// reports the display and the bus it was given.
class DesktopSession {
 public:
  explicit DesktopSession(const fs::path& folder) : report_(folder / "session.env") {
    // The report is written under a .tmp name and then renamed, so whoever sees session.env sees
    // all four lines. The exec keeps the shell's process id for the sleep, which makes the PID
    // line name the process the destructor has to end.
    const std::string script =
        "printf 'DISPLAY=%s\\nXAUTHORITY=%s\\nDBUS_SESSION_BUS_ADDRESS=%s\\nPID=%s\\n' "
        "\"$DISPLAY\" \"$XAUTHORITY\" \"$DBUS_SESSION_BUS_ADDRESS\" \"$$\" > '" +
        report_.string() + ".tmp' && mv '" + report_.string() + ".tmp' '" + report_.string() +
        "' && exec sleep 600";
    quarn_platform::SpawnOptions options;
    options.output_to_null = true;
    auto started = quarn_platform::spawn_in_group(
        {"dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", "sh",
         "-c", script},
        options);
    if (!started) return;
    pid_ = started->pid;
    // On a timeout env_ stays empty and ready() is false, but pid_ is already set, so the
    // destructor still ends what was started.
    if (!wait_until([&] { return fs::exists(report_); }, 20s)) return;
    std::istringstream lines(slurp(report_));
    for (std::string line; std::getline(lines, line);) {
      // Split at the first '=' only, because a bus address holds more of them:
      // DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/b must keep unix:path=/tmp/b as its value.
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      if (line.substr(0, eq) == "PID")
        sleeper_ = std::stoi(line.substr(eq + 1));
      else
        env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~DesktopSession() {
    if (pid_ <= 0) return;
    // Ending the sleeper lets xvfb-run stop its server and clean up.
    if (sleeper_ > 0) ::kill(sleeper_, SIGTERM);
    int status = 0;
    // Polls with WNOHANG so that a session that does not wind down costs 5 s at most; the group
    // kill after it then takes whatever is left.
    wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s);
    quarn_platform::kill_group(pid_);
    (void)::waitpid(pid_, &status, WNOHANG);
  }
  [[nodiscard]] bool ready() const { return env_.contains("DISPLAY") && !env_["DISPLAY"].empty(); }
  [[nodiscard]] const Env& env() const { return env_; }

 private:
  fs::path report_;
  pid_t pid_ = -1;
  pid_t sleeper_ = -1;
  // Mutable only because ready() is const and reads through operator[]; its contains() check comes
  // first, so the lookup adds no entry.
  mutable Env env_;
};

// Finds direct children only, by reading the parent id of each process in /proc. A process that
// vanishes during the walk reads as an empty stat and is skipped, and zombies are left out.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last one. For "42 (a) b) S 7 ..." the rest starts at "S 7", giving state S
    // and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

// The kernel ends each argument with a NUL: "sh\0-c\0" gives "sh" from 0 to 2 and "-c" from 3 to
// 5, then start is 6, the size, and no empty argument follows. A process that is gone or a zombie
// gives an empty list.
std::vector<std::string> command_line(pid_t pid) {
  const std::string raw = slurp(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> args;
  std::string::size_type start = 0;
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    // Without a final NUL the last argument runs to the end of the text. Leaving here matters,
    // since npos + 1 wraps to 0 and the loop would start over.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// A zombie counts as dead here, although kill(pid, 0) would still succeed for it, so an ended
// child that nobody has reaped yet does not look like a running one.
bool alive(pid_t pid) {
  const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ways out return before session_ is made, and GoogleTest then does not run the test
    // body, so the helpers below can use session_ without a null check.
    if (!on_path("xvfb-run") || !on_path("dbus-run-session") || !on_path("xdotool")) {
      // CI sets this: there a missing tool fails instead of skipping.
      if (const char* strict = std::getenv("HALVANE_REQUIRE_DESKTOP_TESTS"); strict && *strict == '1')
        FAIL() << "xvfb-run, dbus-run-session and xdotool are required here";
      GTEST_SKIP() << "xvfb-run, dbus-run-session or xdotool missing: the desktop shell is not run";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    install_ = fs::path(HALVANE_TEST_OUTPUT) / info->name();
    fs::remove_all(install_);
    fs::create_directories(install_);
    // A folder laid out as an install: the launcher finds the server and the
    // seed screens beside its own program file.
    const fs::path app = HALVANE_APP_PATH;
    std::error_code ec;
    // A hard link gives the program a real path in this folder; for a symlink, /proc/self/exe
    // would name the build folder. Hard links cannot cross file systems, hence the copy as a
    // fallback.
    fs::create_hard_link(app, install_ / "halvane-app", ec);
    if (ec) fs::copy_file(app, install_ / "halvane-app");
    fs::create_symlink(fs::path(HALVANE_APP_PATH).parent_path() / "halvane-bin", install_ / "halvane-bin");
    fs::create_symlink(fs::path(HALVANE_APP_PATH).parent_path() / "seed-screens",
                       install_ / "seed-screens");
    // Stands in for the desktop's browser opener: each call appends its arguments as one line, so
    // the log shows both what was opened and how often.
    tmp.write("fakebin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" +
                                      (tmp.root() / "xdg-open.log").string() + "'\n");
    ::chmod((tmp.root() / "fakebin" / "xdg-open").c_str(), 0755);
    fs::create_directories(tmp.root() / "runtime");
    // The XDG rules ask for a runtime folder that only its owner can enter, mode 0700.
    fs::permissions(tmp.root() / "runtime", fs::perms::owner_all);
    session_ = std::make_unique<DesktopSession>(tmp.root());
    ASSERT_TRUE(session_->ready()) << "no Xvfb display came up";
  }

  fs::path root() const { return tmp.root() / "root"; }

  // Builds on the display and bus of the session. The first and the second launch in a test both
  // get this same environment, so they share the bus, the data root and the runtime folder.
  Env app_env() const {
    Env env = session_->env();
    // The fake folder comes first, so a lookup of xdg-open finds the logging script before an
    // installed one.
    env["PATH"] = (tmp.root() / "fakebin").string() + ":/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = tmp.home().string();
    env["QUARN_DATA_ROOT"] = root().string();
    env["XDG_CONFIG_HOME"] = (tmp.home() / ".config").string();
    env["XDG_RUNTIME_DIR"] = (tmp.root() / "runtime").string();
    // A desktop session has a UTF-8 locale; without one X window titles
    // outside Latin-1 are not set where xdotool reads them.
    env["LANG"] = "C.UTF-8";
    env["NO_AT_BRIDGE"] = "1";
    env["QUARN_APP_SOFTWARE_RENDERING"] = "1";
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    // A container has no user namespaces for the web process sandbox.
    env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    // GTK and WebKit keep their caches to the end; only our own faults count.
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1";
    // Undefined behaviour ends the launcher instead of only printing a line, so a test notices it
    // as a lost process.
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1";
    return env;
  }

  halvane_test::ProcessSpec app_spec() const {
    halvane_test::ProcessSpec spec;
    spec.program = install_ / "halvane-app";
    spec.env = app_env();
    spec.cwd = tmp.root();
    spec.timeout = 30s;
    return spec;
  }

  // Returns the non-empty output lines. A search without a match exits with 1, which is an
  // ordinary answer here and gives an empty list; other codes are recorded as a failure without
  // stopping the test.
  std::vector<std::string> xdotool(std::vector<std::string> args) const {
    halvane_test::ProcessSpec spec;
    spec.program = "/usr/bin/xdotool";
    spec.args = std::move(args);
    spec.env = session_->env();
    spec.timeout = 10s;
    const auto result = halvane_test::run_process(spec);
    if (result.exit_code != 0 && result.exit_code != 1) ADD_FAILURE() << "xdotool: " << result.err;
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

  // The pattern is a regular expression, so callers anchor it: "^Halvane$" leaves out longer
  // titles that merely contain the word. A hidden window is unmapped and drops out of the result,
  // which is how the tests see hiding.
  std::vector<std::string> visible_windows(const std::string& title_pattern) const {
    return xdotool({"search", "--onlyvisible", "--name", title_pattern});
  }

  // Lists hidden windows too and runs xdotool once more per window, so it is kept for failure
  // messages, which GoogleTest builds only when an assertion fails.
  std::string window_names() const {
    std::string names;
    for (const auto& id : xdotool({"search", "--name", "."}))
      for (const auto& name : xdotool({"getwindowname", id})) names += "[" + name + "] ";
    return names;
  }

  // The key goes to whichever window has the focus, so the focus is set first and --sync waits
  // until it has arrived.
  void press(const std::string& window, const std::string& keys) const {
    (void)xdotool({"windowfocus", "--sync", window});
    (void)xdotool({"key", "--clearmodifiers", keys});
  }

  void screenshot(const std::string& name) const {
    halvane_test::ProcessSpec spec;
    spec.program = HALVANE_X_SNAPSHOT;
    spec.args = {(fs::path(HALVANE_TEST_OUTPUT) / name).string()};
    spec.env = session_->env();
    (void)halvane_test::run_process(spec);
  }

  halvane_test::TempDir tmp;
  fs::path install_;
  // Declared after tmp so that it is destroyed first: the session ends while the folder holding
  // its report still exists.
  std::unique_ptr<DesktopSession> session_;
};

// The fetches are signals to the test. The page posts at once, tries both window.open calls at 300
// ms, and at 900 ms posts the same key again before asking for /posted-twice, so that request
// means both posts have been made.
constexpr const char* kConsolePage = R"(<!doctype html><html><head><meta charset="utf-8"><title>console</title></head>
<body><h1>console</h1><iframe src="/frame.html"></iframe><script>
function post() {
  window.webkit.messageHandlers.quarnWindow.postMessage(
      {key: "plugin.report-1", url: location.origin + "/plugin-window.html?id=report", title: "报表"});
}
post();
setTimeout(function () {
  window.open("http://example.invalid/x");
  window.open("file:///etc/passwd");
  fetch("/opened");
}, 300);
setTimeout(function () { post(); fetch("/posted-twice"); }, 900);
</script></body></html>)";

// Reports /frame-done whether the post threw or went through, so the test can wait for the attempt
// itself and then check that no window came of it.
constexpr const char* kFramePage = R"(<!doctype html><html><body><script>
var outcome = "posted";
try {
  window.webkit.messageHandlers.quarnWindow.postMessage(
      {key: "plugin.frame", url: location.origin + "/plugin-window.html?id=frame", title: "内嵌"});
} catch (e) { outcome = "refused"; }
fetch("/frame-done?" + outcome);
</script></body></html>)";

// The charset in the header matters for the frame page, which holds a Chinese title and has no
// meta charset of its own.
ScriptedReply html(const char* body) {
  ScriptedReply reply;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  reply.body = body;
  return reply;
}

TEST_F(Desktop, AttachesBridgesWindowsAndHidesToTheBackground) {
  FakeUltoGateway server;
  server.set_default("/api/health", ScriptedReply::json(R"({"name":"Halvane","version":"0.2.0"})"));
  server.set_default("/", html(kConsolePage));
  server.set_default("/frame.html", html(kFramePage));
  server.set_default("/plugin-window.html", html("<title>plugin</title><p>report</p>"));
  for (const char* path : {"/opened", "/posted-twice", "/frame-done"})
    server.set_default(path, ScriptedReply::json("{}"));
  // Written before the launcher starts, with the port the scripted server already listens on, so
  // the first health request can be answered.
  tmp.write("root/config.toml", "listen = \"127.0.0.1:" + std::to_string(server.port()) + "\"\n");

  halvane_test::RunningProcess app(app_spec());
  // Compares by prefix, so "/frame-done" matches both "/frame-done?posted" and
  // "/frame-done?refused".
  const auto requested = [&](std::string_view target) {
    for (const auto& r : server.requests())
      if (r.target.starts_with(target)) return true;
    return false;
  };
  const auto targets = [&] {
    std::string all;
    for (const auto& r : server.requests()) all += r.target + " ";
    return all;
  };
  const auto count = [&](std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target.starts_with(target) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return requested("/posted-twice") && requested("/frame-done"); }, 60s))
      << app.err();
  // Attached: the console was asked for, and no server was started.
  EXPECT_TRUE(requested("/api/health"));
  // Having children is no fault in itself, as WebKit runs helper processes. A server is told apart
  // by its --config argument, the same mark the next test looks for.
  for (const pid_t child : children_of(app.pid())) {
    const auto args = command_line(child);
    EXPECT_TRUE(std::ranges::find(args, "--config") == args.end()) << "a server was started";
  }

  // One window for the key, loaded once although the message came twice.
  ASSERT_TRUE(wait_until([&] { return visible_windows("^报表$").size() == 1; }, 10s))
      << "requests: " << targets() << "\nwindows: " << window_names()
      << "\nlauncher running: " << alive(app.pid()) << "\n" << app.err();
  // Leaves time for a wrong second window or a reload to show up before the counts are taken.
  std::this_thread::sleep_for(500ms);
  screenshot("plugin.png");
  EXPECT_EQ(count("/plugin-window.html?id=report"), 1u);
  EXPECT_EQ(visible_windows("^报表$").size(), 1u);
  // The iframe's post reached nothing.
  EXPECT_FALSE(requested("/plugin-window.html?id=frame"));
  EXPECT_TRUE(visible_windows("^内嵌$").empty());

  // window.open: http to the browser, file: dropped, no window either way.
  ASSERT_TRUE(wait_until([&] { return !slurp(tmp.root() / "xdg-open.log").empty(); }, 10s));
  // The two addresses are opened one after the other, so a wrongly passed file: address could
  // reach the log a little later. Comparing the whole log then shows that there was exactly one
  // call.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(slurp(tmp.root() / "xdg-open.log"), "http://example.invalid/x\n");

  // Ctrl+W hides the main window; the process stays.
  const auto main_windows = visible_windows("^Halvane$");
  ASSERT_EQ(main_windows.size(), 1u);
  press(main_windows[0], "ctrl+w");
  ASSERT_TRUE(wait_until([&] { return visible_windows("^Halvane$").empty(); }, 10s));
  EXPECT_TRUE(alive(app.pid()));

  // A second launch shows it again and ends at once.
  auto again = app_spec();
  again.timeout = 30s;
  // Returns only when the second process has ended, while the first is still running and holds the
  // hidden window.
  const auto second = halvane_test::run_process(again);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(wait_until([&] { return visible_windows("^Halvane$").size() == 1; }, 10s));
  EXPECT_TRUE(alive(app.pid()));
  app.send_signal(SIGTERM);
  (void)app.wait(10s);
}

TEST_F(Desktop, StartsTheRealServerAndStopsItOnQuit) {
  // Nothing answers on this port, so there is no server to attach to and the launcher has to start
  // its own.
  const unsigned short port = halvane_test::closed_local_port();
  tmp.write("root/config.toml", "listen = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  halvane_test::RunningProcess app(app_spec());
  ASSERT_TRUE(wait_until([&] { return visible_windows("^Halvane$").size() == 1; }, 30s)) << app.err();
  screenshot("splash.png");

  pid_t server = -1;
  ASSERT_TRUE(wait_until([&] {
    for (const pid_t child : children_of(app.pid())) {
      const auto args = command_line(child);
      // Right after the fork a child still shows the launcher's own command line, so the search
      // goes on until one has the three arguments of the server.
      if (args.size() == 3 && args[1] == "--config") {
        server = child;
        return true;
      }
    }
    return false;
  }, 30s)) << app.err();
  EXPECT_EQ(command_line(server),
            (std::vector<std::string>{(install_ / "halvane-bin").string(), "--config",
                                      (root() / "config.toml").string()}));
  quarn_launcher::HttpHealthProbe probe;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(wait_until([&] {
    auto reply = probe.probe(base);
    return reply && quarn_launcher::names_our_server(*reply);
  }, 90s));
  // The marker is waited for but the screen folder is checked once, so this order needs the marker
  // to be written after the screens.
  EXPECT_TRUE(wait_until([&] { return fs::exists(root() / "data/project/screens/.seeded"); }, 10s));
  EXPECT_TRUE(fs::exists(root() / "data/project/screens/cooling-water"));
  // symlink_status looks at the link itself; plain exists would follow it and report false for a
  // link whose target is absent.
  EXPECT_TRUE(wait_until([&] { return fs::exists(fs::symlink_status(tmp.home() / ".local/bin/quarn")); }, 30s));
  std::this_thread::sleep_for(3s);
  screenshot("console.png");

  const auto main_windows = visible_windows("^Halvane$");
  ASSERT_EQ(main_windows.size(), 1u);
  press(main_windows[0], "ctrl+q");
  const auto ended = app.wait(20s);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // The server's id was taken while the launcher ran. Once its parent is gone the server may need
  // a moment to end, hence the wait.
  EXPECT_TRUE(wait_until([&] { return !alive(server); }, 5s));
}

// The program exports no C++ library inline code: GTK's link flags export
// everything by default, and then WebKit's own calls of, say, a shared_ptr
// release land in the program's sanitized copy, which cannot check WebKit's
// RTTI-less objects and stops the launcher some seconds after a bridge message.
TEST(DesktopProgram, ExportsNoSharedPtrInlineCode) {
  if (!fs::exists("/usr/bin/nm")) GTEST_SKIP() << "nm is missing";
  halvane_test::ProcessSpec spec;
  spec.program = "/usr/bin/nm";
  // -D reads the dynamic symbol table, the names other libraries can bind to, and --defined-only
  // drops those the program merely imports.
  spec.args = {"-D", "--defined-only", HALVANE_APP_PATH};
  spec.timeout = 30s;
  const auto result = halvane_test::run_process(spec);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> exported;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    // The name is the last column: "0000000000012340 W _ZNSt16..." is cut after its last space. A
    // line without a space is kept whole, since npos + 1 is 0.
    const auto name = line.substr(line.rfind(' ') + 1);
    // The K in the second prefix marks const member functions in the mangled name, so both kinds
    // are caught.
    if (name.starts_with("_ZNSt16_Sp_counted_base") || name.starts_with("_ZNKSt16_Sp_counted_base"))
      exported.push_back(name);
  }
  EXPECT_TRUE(exported.empty()) << exported.size() << " exported, e.g. "
                                << (exported.empty() ? "" : exported.front());
}

}  // namespace
