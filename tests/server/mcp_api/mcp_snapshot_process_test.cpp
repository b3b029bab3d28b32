// quarn_snapshot against the real halvane-bin as a child process: Debian's
// chromium photographs the console page of a seeded screen; at the stop a
// call still waiting for a permit is refused and the browsers still running
// do not outlive the server.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/support/mcp_answer.hpp"
#include "server/support/router_harness.hpp"
#include "support/project_dir.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// Folds the bytes in from the most significant end: 00 00 03 E8 gives 3 * 256 + 232 = 1000. The
// cast matters because a plain char of 0x80 or more may be negative and would set the upper bits.
// At most four bytes fit.
std::uint32_t big_endian(std::string_view bytes) {
  std::uint32_t v = 0;
  for (const char c : bytes) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

// Pastes `arguments` into the request as raw JSON, so it must be a valid JSON value. A wrong
// status is only recorded, and the parse still runs; a body that is not JSON makes it throw to the
// caller.
nlohmann::json snapshot_call(std::uint16_t port, std::string_view arguments) {
  const std::string body = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"quarn_snapshot","arguments":{}}}}})",
      arguments);
  halvane_test::TestClient client(port);
  const auto reply = client.request("POST", "/mcp", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return nlohmann::json::parse(reply.body)["result"];
}

// Lists by name prefix what snapshots left directly inside `tmp`. The folder must exist, or the
// iterator throws.
std::vector<std::string> snapshot_leftovers(const fs::path& tmp) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("halvane-snap-")) out.push_back(name);
  }
  return out;
}

// Running members of the process group, zombies not counted.
std::size_t live_member_count(long group) {
  // Reads /proc afresh on each call, so callers can poll it until a group has died out.
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries that are not purely digits, such as "self" or "meminfo", are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text;
    // A process can end between the listing and this read; it is then skipped as gone.
    if (!std::getline(in, text)) continue;
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the fields are counted from the last one. From "12 (a) b) S 1 12" the rest is "S 1 12":
    // state, parent, process group.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z') ++n;
  }
  return n;
}

// The server with its own temporary folder, so what a snapshot leaves there shows.
struct Served {
  // Must stay ahead of `temp_folder`, whose initializer calls tmp.root().
  halvane_test::TempDir tmp;
  fs::path temp_folder = tmp.root() / "tmp";

  // Creates the temporary folder and seeds the screen line-1 before the server is started from the
  // returned spec. Without `browser`, no QUARN_CHROME_BIN is added here.
  halvane_test::ProcessSpec spec(std::optional<fs::path> browser = std::nullopt) {
    fs::create_directories(temp_folder);
    halvane_test::ProjectDir(tmp.data_dir())
        .screen(halvane_test::ScreenBuilder("line-1", "一号线"));
    auto spec = halvane_test::served_program(tmp);
    // The temporary directory lookup of the C++ library on Linux honours TMPDIR, which moves the
    // server's snapshot folders to where snapshot_leftovers() looks and keeps those of other
    // processes out of the count.
    spec.env["TMPDIR"] = temp_folder.string();
    spec.env["HOME"] = tmp.home().string();
    if (browser) spec.env["QUARN_CHROME_BIN"] = browser->string();
    return spec;
  }
};

TEST(McpSnapshotProcess, ChromiumPhotographsTheConsolePage) {
  if (!fs::exists(kChromium))
    GTEST_SKIP() << "chromium is not installed (scripts/debian-packages.txt)";
  Served served;
  halvane_test::RunningProcess server(served.spec());
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();

  const auto result = snapshot_call(port, R"({"id":"line-1","width":1000,"height":700})");
  ASSERT_FALSE(result["isError"].get<bool>()) << result.dump() << "\n" << server.err();
  ASSERT_EQ(result["content"].size(), 2u);
  const auto summary = nlohmann::json::parse(result["content"][0]["text"].get<std::string>());
  const auto& image = result["content"][1];
  EXPECT_EQ(image["mimeType"], "image/png");
  const std::string png = halvane_test::decode_base64(image["data"].get<std::string>());
  // The header fields read below end at byte 24: 8 bytes of signature, 4 of chunk length, 4 of
  // chunk type, then 4 each for width and height.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian(png.substr(16, 4)), 1000u);
  EXPECT_EQ(big_endian(png.substr(20, 4)), 700u);
  // The summary counts the decoded picture, not its longer base64 text.
  EXPECT_EQ(summary["bytes"], png.size());
  EXPECT_EQ(summary["url"], fmt::format("http://127.0.0.1:{}/screens/line-1?view=3d", port));
  EXPECT_TRUE(snapshot_leftovers(served.temp_folder).empty());

  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait(10s).exit_code, 0);
}

// Two browsers hang; a third call waits for a permit when the stop comes.
TEST(McpSnapshotProcess, TheStopRefusesTheWaitingAndLeavesNoBrowser) {
  Served served;
  const fs::path pids = served.tmp.root() / "pids";
  fs::create_directories(pids);
  // Each run writes its own process id to a file of that name, then keeps a background and a
  // foreground sleep alive. Killing the shell alone would therefore leave processes that the group
  // count still sees.
  const fs::path browser = served.tmp.write(
      "browser.sh",
      fmt::format("#!/bin/sh\necho $$ > '{}'/$$\nsleep 60 &\nsleep 60\n", pids.string()));
  fs::permissions(browser, fs::perms::owner_all);
  // Declared before the server, so that a failed assertion ends the server
  // (closing the calls' connections) before these wait for their calls.
  std::future<void> first;
  std::future<void> second;
  std::future<nlohmann::json> third;
  halvane_test::RunningProcess server(served.spec(browser));
  ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  ASSERT_NE(port, 0) << server.err();

  // Returns the ids of the browsers started so far. The shell creates the file before echo fills
  // it, so an empty file is passed over until a later look. The files outlast their processes,
  // which makes this a count of starts and not of live browsers.
  const auto started = [&] {
    std::vector<long> out;
    for (const auto& e : fs::directory_iterator(pids)) {
      std::ifstream in(e.path());
      std::string text;
      if (std::getline(in, text) && !text.empty()) out.push_back(std::stol(text));
    }
    return out;
  };
  // Fails on too few starts after ten seconds and also on too many, since the final comparison is
  // for equality.
  const auto wait_started = [&](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (started().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return started().size() == n;
  };
  // The stop cuts the two running calls; their replies do not matter here.
  const auto cut_call = [port] {
    try {
      (void)snapshot_call(port, R"({"id":"line-1"})");
    } catch (...) {
    }
  };
  // The calls go out one at a time, each waiting for its browser to start, so that these two
  // surely hold the permits and the third is the one left waiting.
  first = std::async(std::launch::async, cut_call);
  ASSERT_TRUE(wait_started(1)) << server.err();
  second = std::async(std::launch::async, cut_call);
  ASSERT_TRUE(wait_started(2)) << server.err();
  third =
      std::async(std::launch::async, [port] { return snapshot_call(port, R"({"id":"line-1"})"); });
  std::this_thread::sleep_for(300ms);  // queued behind the two
  const std::vector<long> groups = started();
  ASSERT_EQ(groups.size(), 2u);
  // The browser's process id is used as a group id, which holds only while the browser leads its
  // own group. A count of zero here would make the check after the stop pass for nothing.
  for (const long g : groups) EXPECT_GT(live_member_count(g), 0u);

  server.send_signal(SIGTERM);
  // Blocks until the refusal arrives: the waiting call still gets a complete reply while the
  // server is stopping. A cut connection would rethrow here and fail the test.
  const auto refused = third.get();
  EXPECT_TRUE(refused["isError"].get<bool>());
  EXPECT_EQ(nlohmann::json::parse(refused["content"][0]["text"].get<std::string>())["error"],
            "截图并发通道已关闭");
  // The limit is far below the 60 seconds the scripts sleep, so the server cannot pass by waiting
  // for its browsers to finish.
  const auto done = server.wait(20s);
  EXPECT_FALSE(done.timed_out);
  first.wait();
  second.wait();
  EXPECT_EQ(started().size(), 2u) << "a browser started during the stop";
  // Killed processes can take a moment to leave /proc, hence the short polling before the final
  // count.
  for (const long g : groups) {
    const auto gone_by = std::chrono::steady_clock::now() + 2s;
    while (live_member_count(g) > 0 && std::chrono::steady_clock::now() < gone_by)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(live_member_count(g), 0u) << "a browser outlived the server";
  }
  EXPECT_TRUE(snapshot_leftovers(served.temp_folder).empty());
}

}  // namespace
