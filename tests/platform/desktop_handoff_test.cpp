// The clipboard and URL openers through fake tools on a PATH of the test's
// own: which tool the session picks, what it is handed, and a tool that
// never ends.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "platform/desktop_handoff.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn_platform::Environment;

struct Tools {
  halvane_test::TempDir tmp;
  fs::path bin = tmp.root() / "bin";

  // A tool that writes its arguments and its input to `<name>.rec`.
  void recorder(const std::string& name, int status = 0) const {
    const auto rec = (tmp.root() / (name + ".rec")).string();
    script(name, "echo \"$*\" > '" + rec + "'\ncat >> '" + rec + "'\nexit " +
                     std::to_string(status));
  }
  void script(const std::string& name, const std::string& body) const {
    fs::permissions(tmp.write(bin / name, "#!/bin/sh\n" + body + "\n"), fs::perms::owner_all);
  }
  std::string record(const std::string& name) const {
    return fs::exists(tmp.root() / (name + ".rec")) ? tmp.read(name + ".rec") : "<none>";
  }
  Environment env(std::map<std::string, std::string> vars) const {
    vars["PATH"] = bin.string();
    return Environment::of(std::move(vars));
  }
};

TEST(DesktopHandoff, TheSessionDecidesWhichClipboardToolGetsTheText) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> vars;
    bool copied;
    std::string wl_copy, xclip;  // what each recorded
  };
  const Row rows[] = {
      {"wayland first", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, true, "\n你好\n",
       "<none>"},
      {"x only", {{"DISPLAY", ":0"}}, true, "<none>", "-selection clipboard\n你好\n"},
      {"blank wayland name counts as none", {{"WAYLAND_DISPLAY", " "}, {"DISPLAY", ":0"}}, true,
       "<none>", "-selection clipboard\n你好\n"},
      {"no display at all", {}, false, "<none>", "<none>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Tools tools;
    tools.recorder("wl-copy");
    tools.recorder("xclip");
    EXPECT_EQ(quarn_platform::copy_text("你好\n", tools.env(row.vars)), row.copied);
    EXPECT_EQ(tools.record("wl-copy"), row.wl_copy);
    EXPECT_EQ(tools.record("xclip"), row.xclip);
  }
}

TEST(DesktopHandoff, AFailingMissingOrHangingToolIsNoSuccess) {
  struct Row {
    const char* what;
    std::string body;  // empty: no tool on PATH
  };
  const Row rows[] = {{"exit 1", "cat >/dev/null; exit 1"}, {"missing", ""}, {"hangs", "exec sleep 30"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Tools tools;
    if (!row.body.empty()) tools.script("wl-copy", row.body);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(quarn_platform::copy_text("x", tools.env({{"WAYLAND_DISPLAY", "w"}}), 300ms));
    // The limit ends the run, not the tool.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

// A clipboard owner stays behind after the tool exits; the copy neither
// waits for it nor ends it.
TEST(DesktopHandoff, WhatTheToolLeavesRunningOutlivesTheCopy) {
  Tools tools;
  const auto alive = tools.tmp.root() / "alive";
  tools.script("wl-copy", "cat >/dev/null\n(sleep 1; touch '" + alive.string() + "') &\nexit 0");
  EXPECT_TRUE(quarn_platform::copy_text("x", tools.env({{"WAYLAND_DISPLAY", "w"}}), 5s));
  EXPECT_FALSE(fs::exists(alive));
  for (int i = 0; i < 100 && !fs::exists(alive); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(alive));
}

TEST(DesktopHandoff, UrlsGoToTheDesktopOpener) {
  for (const int status : {0, 3}) {
    Tools tools;
    tools.recorder("xdg-open", status);
    EXPECT_EQ(quarn_platform::open_url("workbuddy://home", tools.env({}), 5s), status == 0);
    EXPECT_EQ(tools.record("xdg-open"), "workbuddy://home\n");
  }
  EXPECT_EQ(quarn_platform::paste_key(), "Ctrl+V");
}

}  // namespace
