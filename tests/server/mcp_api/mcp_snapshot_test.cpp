// quarn_snapshot through POST /mcp on loopback, with small shell scripts as
// the browser: what the browser is given, which of its outcomes count as a
// picture, the private folder it writes into, the time limit and the kill
// of its whole process group, the two permits and the closed semaphore.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "server/support/fixture_assets.hpp"
#include "server/support/mcp_answer.hpp"
#include "server/support/router_harness.hpp"
#include "server/routes/app_router.hpp"
#include "server/app_state.hpp"
#include "server/mcp_api/call_tool.hpp"
#include "server/mcp_api/mcp_post.hpp"
#include "server/mcp_api/snapshot_tool.hpp"
#include "core/net/socket_address.hpp"
#include "core/async/async_semaphore.hpp"
#include "support/app/make_app_state.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace core_json = quarn_core::json;
using quarn_core::net::SocketAddress;
using ordered = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Compared in full with the tool's refusal when neither the variable nor the list yields a
// browser.
constexpr std::string_view kNoBrowser =
    "本机未找到 Chrome/Chromium/Edge 可执行文件，无法执行无头截图（可通过环境变量 "
    "QUARN_CHROME_BIN 指定）";

// What the branch of the test routes hands to snapshot_screen.
std::vector<std::string>& fixed_list() {
  // Kept in a function static because the tool branch is a plain function pointer and can capture
  // nothing. It is shared by the whole process, so the fixture's constructor clears it for each
  // test.
  static std::vector<std::string> list;
  return list;
}
std::chrono::milliseconds& time_limit() {
  static std::chrono::milliseconds limit = 5s;
  return limit;
}

// Rebuilds the views from the current list on each call, so a test can change the browser or the
// limit between two calls. The views point into the strings of fixed_list(), so that list must not
// be altered while a call is still using them.
halvane::mcp_api::SnapshotOptions test_options() {
  static std::vector<std::string_view> views;
  views.assign(fixed_list().begin(), fixed_list().end());
  return {.browsers = views, .time_limit = time_limit()};
}

// The options are fetched when the coroutine body runs, not when the routes are built, so settings
// made after the server started still count.
quarn_core::Async<core_json::Value> snapshot_branch(const halvane::AppState& state, core_json::Value args,
                                               bool /*local*/) {
  co_return co_await halvane::mcp_api::snapshot_screen(std::move(args), state, test_options());
}

constexpr std::array<halvane::mcp_api::ToolBranchRow, 1> kRows = {{
    {"quarn_snapshot", &snapshot_branch, true},
}};

// Static, because the handler's coroutines hold a reference to it while they are suspended.
const halvane::mcp_api::ToolRoutes& snapshot_routes() {
  static const halvane::mcp_api::ToolRoutes routes{kRows, nullptr};
  return routes;
}

// Takes the program's own MCP route table and replaces just the handler of the POST route, so a
// request travels the usual way up to the tool lookup and there finds the single tool of kRows.
// The lambda captures nothing and reaches the table through snapshot_routes().
std::unique_ptr<halvane_test::TestServer> serve(std::shared_ptr<halvane::AppState> state) {
  auto mcp = halvane::routes::routes_from(halvane::routes::mcp_route_table());
  halvane_test::route_named(mcp, "halvane::mcp_api::mcp_post").handler =
      [](const halvane::AppState& s,
         halvane::http::Request& r) -> quarn_core::Async<halvane::http::Response> {
    co_return co_await halvane::mcp_api::mcp_post_with(snapshot_routes(), s, r);
  };
  return std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(
      std::move(state), halvane::routes::AppRoutes{.api = std::nullopt,
                                                .mcp = std::move(mcp),
                                                .assets = &halvane_test::fixture_console_assets,
                                                .machine_name = {}}));
}

// The tool result of one quarn_snapshot call with these arguments (JSON text).
ordered call(std::uint16_t port, std::string_view arguments) {
  const std::string body = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"quarn_snapshot","arguments":{}}}}})",
      arguments);
  halvane_test::TestClient client(port);
  const auto reply = client.request("POST", "/mcp", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(reply.status, 200u) << reply.body;
  // The ordered JSON type keeps the keys as they were sent, which lets a test compare dump() text
  // and so check the key order.
  return ordered::parse(reply.body)["result"];
}

// The refusal is JSON inside the text of the first content item, so it is parsed a second time. A
// success gives "<no error>", which makes a failed comparison readable and does not throw.
std::string error_of(const ordered& result) {
  if (!result.value("isError", false)) return "<no error>";
  return ordered::parse(result["content"][0]["text"].get<std::string>())["error"];
}

// A missing file gives an empty list, just as an empty file does; callers that care check the
// size.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The state letter of /proc/<pid>/stat and its process group; none when gone.
struct ProcState {
  char state;
  long parent;
  long group;
};
// Gives nullopt when the process is gone, which callers take as a normal outcome since a process
// can end at any moment.
std::optional<ProcState> proc_state(long pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The search runs from the end because the command name may contain a parenthesis. From "7 (sh)
  // S 1 7" the remaining text is "S 1 7", read as state, parent and group.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  ProcState st{};
  rest >> st.state >> st.parent >> st.group;
  return st;
}

// Running members of the process group, zombies not counted.
std::vector<long> live_members(long group) {
  std::vector<long> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    // A process that vanished after the listing yields no state and is left out.
    if (auto st = proc_state(pid); st && st->group == group && st->state != 'Z') out.push_back(pid);
  }
  return out;
}

// Running children of this test process, zombies not counted.
std::vector<long> live_children() {
  std::vector<long> out;
  // The servers of these tests run inside the test process, so the browsers they fork are its
  // direct children.
  const long self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    if (auto st = proc_state(pid); st && st->parent == self && st->state != 'Z') out.push_back(pid);
  }
  return out;
}

// Looks before it checks the clock, so a group that is already empty succeeds even with no
// patience left. Zombies do not hold it up, because live_members() leaves them out.
bool group_gone_within(long group, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!live_members(group).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits for the name to exist and no more. A shell redirection creates the file before anything is
// written, so it can still be empty when this returns true.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sets or unsets an environment variable for a scope and puts the former state back at the end.
// The environment belongs to the whole process, so nested uses must end in reverse order, as
// scoped objects do. The name is kept as a pointer and must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer that
    // getenv returned. A variable that was unset leaves `old_` empty, and the destructor then
    // unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A pattern of `n` bytes, every byte value present.
std::string picture_bytes(std::size_t n) {
  std::string out;
  // 7 shares no factor with 256, so 256 steps in a row hit each byte value once: 3, 10, 17 and so
  // on, with 255 at i = 36 and 6 right after. It takes n of at least 256 to have them all.
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>((i * 7 + 3) % 256);
  return out;
}

// Fixture that runs the snapshot tool inside the test process with shell scripts as browsers. A
// test sets the script and the limit, calls snapshot(), and then reads from the runs folder what
// the script was given. The server is started by the first call that needs it and shares `state_`,
// so later changes to the state reach it.
class McpSnapshot : public ::testing::Test {
 protected:
  McpSnapshot() : project_(tmp_.data_dir()) {
    state_ = halvane_test::make_app_state(tmp_);
    // A fixed address, not the port the test server listens on. The page address in the results is
    // thus known beforehand, and the fake browsers never open it.
    state_->bound_addr->set(SocketAddress::v4({127, 0, 0, 1}, 8620));
    project_.screen(halvane_test::ScreenBuilder("line-1", "一号线"));
    // These settings are statics that outlive a test, so what the previous one left must be undone
    // here.
    fixed_list().clear();
    time_limit() = 5s;
    fs::create_directories(tmp_.root() / "runs");
    // 300 bytes lie above the limit for a picture: the outcome table below shows 257 accepted and
    // 256 refused.
    tmp_.write("picture.bin", picture_bytes(300));
  }

  // A fake browser: records its arguments, one a line, and the mode of the
  // folder it is told to write into in runs/<pid>.args, then runs `body`
  // with $out set to the screenshot path.
  fs::path browser(std::string_view body, std::string_view name = "browser.sh") {
    const fs::path runs = tmp_.root() / "runs";
    // The arguments go to a .part file that is renamed to .args only after the mode has been
    // written, so whoever sees an .args file finds both records complete. Doubled braces are
    // literal ones for fmt; braces inside `body` need no doubling, because it is inserted as an
    // argument.
    const std::string script = fmt::format(
        "#!/bin/sh\n"
        "for a in \"$@\"; do case \"$a\" in --screenshot=*) out=\"${{a#--screenshot=}}\";; esac; "
        "done\n"
        "dir=$(dirname \"$out\")\n"
        "printf '%s\\n' \"$@\" > '{0}/'$$.part\n"
        "stat -c '%a' \"$dir\" > '{0}/'$$.mode\n"
        "mv '{0}/'$$.part '{0}/'$$.args\n"
        "{1}\n",
        runs.string(), body);
    const fs::path path = tmp_.write(name, script);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The browser through the fixed list.
  void use_browser(std::string_view body) { fixed_list() = {browser(body).string()}; }

  [[nodiscard]] std::string picture_path() const { return (tmp_.root() / "picture.bin").string(); }

  // Every recorded run, by the browser's process id.
  std::vector<std::pair<long, std::vector<std::string>>> runs() const {
    std::vector<std::pair<long, std::vector<std::string>>> out;
    for (const auto& e : fs::directory_iterator(tmp_.root() / "runs")) {
      // Skips the .mode files and the .part files of runs that are still recording, so the number
      // of results is the number of browsers that got as far as their body.
      if (e.path().extension() != ".args") continue;
      out.emplace_back(std::stol(e.path().stem().string()), lines_of(e.path()));
    }
    // Sorted by process id, which gives a stable order but does not prove which browser started
    // first.
    std::sort(out.begin(), out.end());
    return out;
  }
  // With no run it returns an empty list after recording the failure, so the caller's check for
  // eleven arguments ends the test before it indexes into them.
  std::vector<std::string> only_run() const {
    auto all = runs();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? std::vector<std::string>{} : all.front().second;
  }
  std::string mode_of(long pid) const {
    auto l = lines_of(tmp_.root() / "runs" / fmt::format("{}.mode", pid));
    return l.empty() ? "" : l.front();
  }

  ordered snapshot(std::string_view arguments) {
    if (!server_) server_ = serve(state_);
    return call(server_->port(), arguments);
  }

  // Declared first because `project_` is built from its data directory, and so destroyed last,
  // after the server and the state that use the folder.
  halvane_test::TempDir tmp_;
  halvane_test::ProjectDir project_;
  std::shared_ptr<halvane::AppState> state_;
  std::unique_ptr<halvane_test::TestServer> server_;
  // Hides a QUARN_CHROME_BIN set on the machine, which would otherwise be tried before the fake
  // browser of the list.
  ScopedEnv no_variable_{"QUARN_CHROME_BIN", std::nullopt};
};

// The eleven arguments for a page, a size and the picture path.
std::vector<std::string> expected_args(std::string_view width_height, std::string_view screenshot,
                                       std::string_view url) {
  // The order is part of the check, and other tests rely on the positions: 8 is the window size, 9
  // the screenshot path, 10 the page address.
  return {"--headless=new",
          "--disable-gpu-sandbox",
          "--no-sandbox",
          "--hide-scrollbars",
          "--use-gl=angle",
          "--use-angle=swiftshader",
          "--enable-unsafe-swiftshader",
          "--virtual-time-budget=3500",
          fmt::format("--window-size={}", width_height),
          fmt::format("--screenshot={}", screenshot),
          std::string(url)};
}

TEST_F(McpSnapshot, APictureComesBackWholeAndItsFolderIsGone) {
  use_browser(fmt::format("cp '{}' \"$out\"", picture_path()));
  const ordered result = snapshot(R"({"id":"line-1"})");
  ASSERT_FALSE(result["isError"].get<bool>()) << result.dump();

  const auto args = only_run();
  ASSERT_EQ(args.size(), 11u);
  const fs::path shot = args[9].substr(std::string_view("--screenshot=").size());
  // rfind with position 0 tests for a prefix. The process id in the name is this test's own, since
  // the server runs in it.
  EXPECT_EQ(shot.filename().string().rfind(fmt::format("halvane-snap-{}-", ::getpid()), 0), 0u)
      << shot;
  EXPECT_EQ(shot.parent_path().parent_path(), fs::temp_directory_path());
  EXPECT_EQ(args, expected_args("1600,900", shot.string(),
                                "http://127.0.0.1:8620/screens/line-1?view=3d"));
  // The script noted the mode while it ran; by now the folder has been removed and could not be
  // asked.
  EXPECT_EQ(mode_of(runs().front().first), "700") << "the folder is not private";
  EXPECT_FALSE(fs::exists(shot.parent_path())) << "the private folder stayed";

  const ordered& content = result["content"];
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0]["type"], "text");
  const ordered summary = ordered::parse(content[0]["text"].get<std::string>());
  EXPECT_EQ(summary.dump(),
            R"({"bytes":300,"height":900,"screen_id":"line-1","title":"一号线",)"
            R"("url":"http://127.0.0.1:8620/screens/line-1?view=3d","view":"3d","width":1600})");
  // Parsing drops the white space, so the indentation has to be looked for in the raw text.
  EXPECT_NE(content[0]["text"].get<std::string>().find("\n  \"bytes\": 300,"), std::string::npos)
      << "not pretty-printed";
  // Nine characters cover the opening brace, the quoted key, the colon and the opening quote,
  // which shows that "data" comes first.
  EXPECT_EQ(content[1].dump().substr(0, 9), R"({"data":")");
  EXPECT_EQ(content[1]["mimeType"], "image/png");
  EXPECT_EQ(content[1]["type"], "image");
  const std::string data = content[1]["data"];
  EXPECT_EQ(data.find('\n'), std::string::npos);
  // 300 bytes are 100 groups of three, each turned into four characters, so there is no padding.
  EXPECT_EQ(data.size(), 400u);
  EXPECT_EQ(halvane_test::decode_base64(data), picture_bytes(300));
}

struct OutcomeRow {
  const char* name;
  const char* body;   // $picture stands for the 300-byte file
  const char* error;  // empty: a picture is expected
};

TEST_F(McpSnapshot, WhatTheBrowserLeavesDecidesTheAnswer) {
  // One byte that is not valid UTF-8 and then 399 characters make 400 in all. The cut at 300
  // leaves the replacement character and 299 of the others, which is what `cut` spells out.
  const std::string long_err =
      "{ printf '\\377'; for i in $(seq 399); do printf '画'; done; } >&2";
  std::string cut = "\xEF\xBF\xBD";
  for (int i = 0; i < 299; ++i) cut += "画";
  // The size of the file decides, not the exit status: 257 bytes count as a picture even with
  // status 3, while 256 bytes are refused with status 0. A refusal carries the status, or None
  // after a signal, and the browser's standard error.
  const std::vector<OutcomeRow> rows = {
      {"257 bytes and a failing status", "head -c 257 \"$picture\" > \"$out\"; exit 3", ""},
      {"256 bytes", "head -c 256 \"$picture\" > \"$out\"; echo 'GPU gone' >&2; exit 0",
       "未生成有效 PNG 截图（exit=Some(0)）：GPU gone\n"},
      {"no file", "echo 'bad flag' >&2; exit 1", "未生成有效 PNG 截图（exit=Some(1)）：bad flag\n"},
      {"a folder where the file should be", "mkdir \"$out\"; exit 0",
       "未生成有效 PNG 截图（exit=Some(0)）："},
      {"ended by a signal", "kill -9 $$", "未生成有效 PNG 截图（exit=None）："},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    use_browser(fmt::format("picture='{}'\n{}", picture_path(), row.body));
    const ordered result = snapshot(R"({"id":"line-1"})");
    if (*row.error == '\0')
      EXPECT_FALSE(result["isError"].get<bool>()) << result.dump();
    else
      EXPECT_EQ(error_of(result), row.error);
  }
  {
    SCOPED_TRACE("standard error is cut to 300 characters, bad bytes replaced");
    use_browser(long_err + "\nexit 2");
    EXPECT_EQ(error_of(snapshot(R"({"id":"line-1"})")),
              "未生成有效 PNG 截图（exit=Some(2)）：" + cut);
  }
  {
    SCOPED_TRACE("a browser that cannot be executed");
    const fs::path path = browser("exit 0");
    // The file still exists, so it is chosen from the list, and the failure comes from executing
    // it.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    fixed_list() = {path.string()};
    EXPECT_EQ(error_of(snapshot(R"({"id":"line-1"})")), "启动无头浏览器失败：Permission denied");
    // The forked child whose exec failed must end, not run this program's
    // exit handlers (the blocking pool's destructor would wait in it forever).
    const auto until = std::chrono::steady_clock::now() + 2s;
    // The child may need a moment to end, so this polls for up to two seconds. Zombies are not
    // counted.
    while (!live_children().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(live_children().empty()) << "a forked child is left: " << live_children().front();
  }
  // No folder of any of these calls is left behind.
  for (const auto& [pid, args] : runs()) {
    // The runs were not cleared between the rows, so this goes through each script that ran. The
    // one that could not be executed recorded nothing and is not among them.
    ASSERT_EQ(args.size(), 11u);
    EXPECT_FALSE(fs::exists(fs::path(args[9].substr(13)).parent_path())) << args[9];
  }
}

TEST_F(McpSnapshot, ABrowserThatKeepsRunningIsKilledWithItsGroup) {
  time_limit() = 1s;
  const fs::path pids = tmp_.root() / "child.pid";
  // The shell stays in the foreground sleep with a second sleep behind it, whose id it writes
  // down. Killing the shell alone would leave both sleeps running.
  use_browser(fmt::format("sleep 60 &\necho $! > '{}'\nsleep 60", pids.string()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(snapshot(R"({"id":"line-1"})")), "无头浏览器截图超时（>1s）");
  // Far less than the 60 seconds of the sleeps, so the call cannot have waited for them to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  // The group checks below use this id as the group's, which relies on the browser being started
  // as a group leader.
  const long browser_pid = all.front().first;
  EXPECT_TRUE(group_gone_within(browser_pid, 2s))
      << "left running: " << live_members(browser_pid).size();
  const auto child = lines_of(pids);
  ASSERT_EQ(child.size(), 1u);
  // A killed child whose shell is also dead stays a zombie until its new parent collects it, so
  // that state counts as dead too.
  const auto child_state = proc_state(std::stol(child.front()));
  EXPECT_TRUE(!child_state || child_state->state == 'Z') << "the browser's child survived";
  EXPECT_FALSE(fs::exists(fs::path(all.front().second[9].substr(13)).parent_path()));
}

TEST_F(McpSnapshot, ArgumentsAreReadLenientlyAndClamped) {
  use_browser(fmt::format("cp '{}' \"$out\"", picture_path()));
  struct Row {
    const char* arguments;
    const char* tail;  // of the page address
    const char* size;
  };
  // The id is trimmed, but the view must match exactly, and anything unknown falls back to 3d.
  // Sizes are held within 800 to 2560 by 600 to 1440, so 100 by 100 becomes 800 by 600; negative
  // values give the default 1600 by 900. An empty tail matches any address.
  const std::vector<Row> rows = {
      {R"({"id":" line-1 "})", "/screens/line-1?view=3d", "1600,900"},
      {R"({"id":"line-1","view":"Visual"})", "?view=3d", "1600,900"},
      {R"({"id":"line-1","view":"3D"})", "?view=3d", "1600,900"},
      {R"({"id":"line-1","view":" 2d"})", "?view=3d", "1600,900"},
      {R"({"id":"line-1","view":"2d"})", "?view=2d", "1600,900"},
      {R"({"id":"line-1","view":"visual"})", "?view=visual", "1600,900"},
      {R"({"id":"line-1","width":100,"height":100})", "", "800,600"},
      {R"({"id":"line-1","width":5000,"height":3000})", "", "2560,1440"},
      {R"({"id":"line-1","width":-5,"height":-5})", "", "1600,900"},
      {R"({"id":"line-1","width":1200,"height":700})", "", "1200,700"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments);
    // Without this the records of earlier rows would remain and only_run() would find more than
    // one.
    for (const auto& e : fs::directory_iterator(tmp_.root() / "runs")) fs::remove(e.path());
    const ordered result = snapshot(row.arguments);
    ASSERT_FALSE(result["isError"].get<bool>()) << result.dump();
    const auto args = only_run();
    ASSERT_EQ(args.size(), 11u);
    EXPECT_TRUE(args[10].ends_with(row.tail)) << args[10];
    EXPECT_EQ(args[8], fmt::format("--window-size={}", row.size));
    const ordered summary = ordered::parse(result["content"][0]["text"].get<std::string>());
    EXPECT_EQ(summary["url"], args[10]);
    EXPECT_EQ(fmt::format("{},{}", summary["width"].get<int>(), summary["height"].get<int>()),
              row.size);
  }
}

TEST_F(McpSnapshot, FailuresBeforeTheBrowserStartNothing) {
  // Even this script records its arguments before it exits, so an empty runs folder at the end
  // proves that no browser was started.
  use_browser("exit 0");
  project_.raw("project/screens/broken/screen.json", "{not json");
  struct Row {
    const char* arguments;
    const char* error;  // a prefix
    std::int64_t rpc_code = 0;  // 0: the tool's own refusal
  };
  // A missing id or a wrong type is answered as a JSON-RPC error, -32602 for invalid params. A
  // blank id has the right type and is refused by the tool itself, with code 0. The lookup is
  // case-sensitive, and the message names the id after trimming.
  const std::vector<Row> rows = {
      {"{}", "quarn_snapshot 的参数不合要求：缺少必填参数 id（应为 string）", -32602},
      {R"({"id":"   "})", "缺少必填参数 id"},
      {R"({"id":5})", "quarn_snapshot 的参数不合要求：参数 id 应为 string，收到的是 integer", -32602},
      {R"(["line-1"])", "quarn_snapshot 的参数不合要求：参数 arguments 应为 object，收到的是 array",
       -32602},
      {R"({"id":"Line-1"})", "找不到画面：Line-1"},
      {R"({"id":"line-1/x"})", "找不到画面：line-1/x"},
      {R"({"id":" pump "})", "找不到画面：pump"},
      {R"({"id":"broken"})", "读取画面失败："},
  };
  if (!server_) server_ = serve(state_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments);
    const halvane_test::McpAnswer a =
        halvane_test::call_mcp_tool(server_->port(), "quarn_snapshot", row.arguments);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.rpc_code, row.rpc_code);
    const std::string error = a.body.value("error", std::string("<no error>"));
    // Only the beginning is compared, because the table holds prefixes: the message for the
    // unreadable screen goes on with a detail.
    EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(McpSnapshot, TheSummaryNamesTheDocumentsOwnId) {
  use_browser(fmt::format("cp '{}' \"$out\"", picture_path()));
  // The document's id differs from the id it is stored and requested under. The summary reports
  // the one in the document, while the page address keeps the requested one.
  project_.screen(halvane_test::ScreenBuilder("written-id", "别名"), "line-2");
  const ordered result = snapshot(R"({"id":"line-2"})");
  ASSERT_FALSE(result["isError"].get<bool>()) << result.dump();
  const ordered summary = ordered::parse(result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(summary["screen_id"], "written-id");
  EXPECT_EQ(summary["title"], "别名");
  EXPECT_EQ(summary["url"], "http://127.0.0.1:8620/screens/line-2?view=3d");
}

TEST_F(McpSnapshot, ThePageIsOnTheBoundAddress) {
  use_browser(fmt::format("cp '{}' \"$out\"", picture_path()));
  struct Row {
    std::optional<SocketAddress> bound;
    const char* page;  // empty: the unbound message
  };
  const std::vector<Row> rows = {
      {SocketAddress::v4({0, 0, 0, 0}, 8621), "http://127.0.0.1:8621/screens/line-1?view=3d"},
      {SocketAddress::v4({192, 168, 1, 5}, 8620), "http://192.168.1.5:8620/screens/line-1?view=3d"},
      {SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8622),
       "http://[::1]:8622/screens/line-1?view=3d"},
      {SocketAddress::v6({}, 8623), "http://127.0.0.1:8623/screens/line-1?view=3d"},
      {std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page);
    for (const auto& e : fs::directory_iterator(tmp_.root() / "runs")) fs::remove(e.path());
    // Changed while the server is running: each call reads the address anew.
    state_->bound_addr->set(row.bound);
    const ordered result = snapshot(R"({"id":"line-1"})");
    if (*row.page == '\0') {
      EXPECT_EQ(error_of(result), "服务尚未绑定 HTTP 监听端口，无法截取页面画面");
      EXPECT_TRUE(runs().empty());
      continue;
    }
    const auto args = only_run();
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(args[10], row.page);
  }
}

TEST_F(McpSnapshot, TheVariableComesFirstAndOnlyForARegularFile) {
  const fs::path which = tmp_.root() / "which";
  // Each script writes its own name to `which`, so the test can tell which of the two was run. The
  // file names differ so that both exist side by side.
  const auto script = [&](std::string_view name) {
    return browser(
        fmt::format("echo {} > '{}'\ncp '{}' \"$out\"", name, which.string(), picture_path()),
        fmt::format("{}.sh", name));
  };
  const fs::path named = script("named");
  const fs::path listed = script("listed");
  // A folder normally has execute bits too, so this row shows that an executable path is not
  // enough.
  fs::create_directories(tmp_.root() / "a-folder");
  struct Row {
    std::optional<std::string> variable;
    bool listed;      // the fixed list holds listed.sh
    const char* ran;  // empty: the not-found message
  };
  // The named script wins over the list, even with white space around its path. A folder, a
  // missing file, an empty value and an unset variable each fall through to the list, and with an
  // empty list to the refusal.
  const std::vector<Row> rows = {
      {" " + named.string() + "\t", true, "named"},
      {(tmp_.root() / "a-folder").string(), true, "listed"},
      {(tmp_.root() / "missing.sh").string(), true, "listed"},
      {"", true, "listed"},
      {std::nullopt, true, "listed"},
      {(tmp_.root() / "a-folder").string(), false, ""},
      {std::nullopt, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variable.value_or("<unset>") + (row.listed ? " + list" : ""));
    // Removes the previous row's answer, which could otherwise pass for this one's.
    fs::remove(which);
    // Lives for one pass of the loop; its end brings back the unset state made by the fixture.
    const ScopedEnv variable("QUARN_CHROME_BIN", row.variable);
    fixed_list().clear();
    if (row.listed) fixed_list().push_back(listed.string());
    const ordered result = snapshot(R"({"id":"line-1"})");
    if (*row.ran == '\0') {
      EXPECT_EQ(error_of(result), kNoBrowser);
      EXPECT_FALSE(fs::exists(which));
      continue;
    }
    EXPECT_FALSE(result["isError"].get<bool>()) << result.dump();
    EXPECT_EQ(lines_of(which), std::vector<std::string>{row.ran});
  }
}

TEST_F(McpSnapshot, AClosedSemaphoreRefusesBeforeAnyBrowser) {
  use_browser("exit 0");
  state_->snapshot_permits->close();
  EXPECT_EQ(error_of(snapshot(R"({"id":"line-1"})")), "截图并发通道已关闭");
  EXPECT_TRUE(runs().empty());
}

// The sequence number in a picture path.
std::uint64_t sequence_of(const std::vector<std::string>& args) {
  const std::string name = fs::path(args.at(9)).filename().string();  // halvane-snap-P-N.png
  const auto dash = name.rfind('-');
  // Drops the dash and the four characters of ".png", hence 5. For "halvane-snap-12-7.png" the
  // size is 21 and the last dash is at 15, which leaves one character, "7".
  return std::stoull(name.substr(dash + 1, name.size() - dash - 5));
}

TEST_F(McpSnapshot, TwoRunAtOnceAndTheThirdTakesItsNumberOnceAPermitIsFree) {
  const fs::path release = tmp_.root() / "release";
  // Blocks until released, except on the other server's screen.
  use_browser(
      fmt::format("case \"$*\" in *line-9*) ;; *) while [ ! -e '{}' ]; do sleep 0.02; done;; esac\n"
                  "cp '{}' \"$out\"",
                  release.string(), picture_path()));
  if (!server_) server_ = serve(state_);
  const std::uint16_t port = server_->port();

  std::vector<std::future<ordered>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(
        std::async(std::launch::async, [port] { return call(port, R"({"id":"line-1"})"); }));
    // Each of the first two calls must have its browser running before the next is sent, so that
    // the third is surely the one that finds no permit.
    if (i < 2) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (runs().size() < static_cast<std::size_t>(i + 1) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    }
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (state_->snapshot_permits->waiting() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state_->snapshot_permits->waiting(), 1u);
  // Time for a wrongly admitted third browser to record itself before the runs are counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs().size(), 2u) << "a third browser started";

  // Another server of the process snapshots meanwhile and takes the next number.
  halvane_test::TempDir other_dir;
  // This state has its own permits, so its call is not held up by the two that are blocked. Its
  // browser comes from the same list and so records into the same runs folder.
  auto other = halvane_test::make_app_state(other_dir);
  other->bound_addr->set(SocketAddress::v4({127, 0, 0, 1}, 8630));
  halvane_test::ProjectDir(other_dir.data_dir()).screen(halvane_test::ScreenBuilder("line-9"));
  const auto other_server = serve(other);
  ASSERT_FALSE(call(other_server->port(), R"({"id":"line-9"})")["isError"].get<bool>());

  // Ends the loops of the two waiting scripts. The permits they free let the third call in, and
  // its script finds the file already there.
  tmp_.write("release", "");
  for (auto& c : calls) EXPECT_FALSE(c.get()["isError"].get<bool>());

  std::vector<std::uint64_t> ours;
  std::optional<std::uint64_t> theirs;
  for (const auto& [pid, args] : runs()) {
    ASSERT_EQ(args.size(), 11u);
    if (args[10].find("line-9") != std::string::npos)
      theirs = sequence_of(args);
    else
      ours.push_back(sequence_of(args));
  }
  ASSERT_TRUE(theirs);
  ASSERT_EQ(ours.size(), 3u);
  std::sort(ours.begin(), ours.end());
  // If the first two have 5 and 6, the other server takes 7 and the third call gets 8. Had the
  // third taken its number while queued, it would hold 7 and the other server 8, and the next
  // check would fail.
  EXPECT_LT(ours[1], *theirs);
  EXPECT_GT(ours[2], *theirs) << "the third took its number while it waited";
  EXPECT_EQ(state_->snapshot_permits->available(), 2u);
}

TEST_F(McpSnapshot, AnAbandonedCallLeavesNoBrowserBehind) {
  const fs::path pids = tmp_.root() / "child.pid";
  use_browser(fmt::format("sleep 60 &\necho $! > '{}'\nsleep 60", pids.string()));

  boost::asio::io_context ioc;
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  // Runs the tool without a server, so that the test itself holds the signal that cancels it. The
  // completion handler ignores the exception, since being cancelled may end the call with one.
  boost::asio::co_spawn(
      ioc,
      halvane::mcp_api::snapshot_screen(core_json::Object{{"id", "line-1"}}, *state_, test_options()),
      boost::asio::bind_cancellation_slot(cancel.slot(),
                                          [&](std::exception_ptr, core_json::Value) { ended = true; }));
  std::thread loop([&] {
    // Keeps the loop from running out of work, so that the posted cancellation is still handled.
    // The loop lasts until stop() or twenty seconds.
    auto work = boost::asio::make_work_guard(ioc);
    ioc.run_for(20s);
  });
  ASSERT_TRUE(wait_for_file(pids, 5s));
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  const long group = all.front().first;
  // Shows that the group really was alive before the cancellation, so that finding it empty later
  // means something.
  EXPECT_FALSE(live_members(group).empty());

  // A cancellation signal is not thread-safe, so it is emitted on the loop's own thread. The
  // terminal type is the one a coroutine started by co_spawn accepts by default.
  boost::asio::post(ioc, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Must precede the join, or the work guard would keep the thread running for the rest of its
  // twenty seconds.
  ioc.stop();
  loop.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(group_gone_within(group, 2s)) << "left running: " << live_members(group).size();
  EXPECT_FALSE(fs::exists(fs::path(all.front().second[9].substr(13)).parent_path()));
  EXPECT_EQ(state_->snapshot_permits->available(), 2u);
}

TEST_F(McpSnapshot, AClientThatHangsUpEndsTheCallAndItsBrowser) {
  // Longer than the waits below, so the time limit cannot be what ends the browser.
  time_limit() = 60s;
  const fs::path pids = tmp_.root() / "child.pid";
  use_browser(fmt::format("sleep 60 &\necho $! > '{}'\nsleep 60", pids.string()));
  server_ = serve(state_);
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quarn_snapshot","arguments":{"id":"line-1"}}})";
  {
    // The request is written by hand because the test must not wait for a reply. The enclosing
    // block ends the client's life, and with it the connection, right after the browser has
    // started.
    halvane_test::TestClient client(server_->port());
    client.write(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                             "application/json\r\nContent-Length: {}\r\n\r\n{}",
                             server_->port(), body.size(), body));
    ASSERT_TRUE(wait_for_file(pids, 5s));
  }  // the client hangs up while the browser runs

  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  const long group = all.front().first;
  EXPECT_TRUE(group_gone_within(group, 10s)) << "left running: " << live_members(group).size();
  const fs::path folder = fs::path(all.front().second[9].substr(13)).parent_path();
  // The folder and the permit may be released a little after the processes have gone, so both are
  // polled before the final checks.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while ((fs::exists(folder) || state_->snapshot_permits->available() != 2u) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(state_->snapshot_permits->available(), 2u);
}

}  // namespace
