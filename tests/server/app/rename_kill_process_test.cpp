// The real halvane-bin renaming a tag that screens, alarm rules and a history
// group name, killed with SIGKILL at a random moment and started again: after
// each start every project file reads whole and every reference names the
// tag as the tag table holds it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/support/router_harness.hpp"
#include "support/project_dir.hpp"
#include "support/running_process.hpp"
#include "support/served_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kScreens = 40;
constexpr int kTrials = 5;

// Renames the tag over and over, one request after the other, until the
// server goes away or `stop` is set.
void keep_renaming(std::uint16_t port, std::string name, int trial,
                   const std::atomic<bool>& stop, std::atomic<int>& renamed) {
  try {
    halvane_test::TestClient client(port);
    for (int k = 0; k < 10'000 && !stop.load(); ++k) {
      const std::string next = fmt::format("Flow_{}_{}", trial, k);
      const auto r = client.request("PUT", "/api/tags/" + name,
                                    {{"Content-Type", "application/json"}},
                                    fmt::format(R"({{"name":"{}"}})", next));
      ASSERT_EQ(r.status, 200u) << r.body;
      name = next;
      ++renamed;
    }
  } catch (const std::exception&) {
    // The kill closed the connection.
  }
}

// The project as the store reads it: every file whole, one name for the tag.
void expect_one_name(const fs::path& data_dir, const std::string& context) {
  SCOPED_TRACE(context);
  auto tags = halvane::project::load_tags(data_dir);
  auto rules = halvane::project::load_alarm_rules(data_dir);
  auto groups = halvane::project::load_history_config(data_dir);
  auto screens = halvane::project::load_all_screens(data_dir);
  ASSERT_TRUE(tags) << tags.error().joined();
  ASSERT_TRUE(rules) << rules.error().joined();
  ASSERT_TRUE(groups) << groups.error().joined();
  ASSERT_TRUE(screens) << screens.error().joined();

  std::set<std::string> table;
  for (const auto& t : *tags) table.insert(t.name);
  ASSERT_EQ(table.size(), 2u);
  ASSERT_TRUE(table.contains("Spare"));
  table.erase("Spare");
  const std::string name = *table.begin();

  std::set<std::string> named;
  for (const auto& r : *rules) named.insert(r.tag);
  for (const auto& g : *groups) named.insert(g.tags.begin(), g.tags.end());
  ASSERT_EQ(screens->size(), static_cast<std::size_t>(kScreens));
  for (const auto& s : *screens)
    s.visit_points([&](const auto& p) {
      if (p.point.tag) named.insert(*p.point.tag);
    });
  EXPECT_EQ(named, std::set<std::string>{name}) << "the table names " << name;
}

TEST(RenameKillProcess, EveryStartFindsTheRenameWholeOrNotAtAll) {
  halvane_test::TempDir tmp;
  halvane_test::ProjectDir project(tmp.data_dir());
  project.tags({halvane_test::tag_named("Flow"), halvane_test::tag_named("Spare")});
  for (int i = 0; i < kScreens; ++i)
    project.screen(halvane_test::ScreenBuilder(fmt::format("s{}", i)).unit("u1", "泵", {"Flow"}));
  project.alarms({halvane_test::rule_on("r1", "Flow"), halvane_test::rule_on("r2", "Flow")});
  project.history({halvane_test::group_named("g1", {"Flow"})});

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 500);
  int settled = 0;
  std::atomic<int> renamed{0};

  for (int trial = 0; trial <= kTrials; ++trial) {
    halvane_test::RunningProcess server(halvane_test::served_program(tmp));
    ASSERT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
    const std::uint16_t port = halvane_test::started_port(server.err());
    ASSERT_NE(port, 0) << server.err();
    if (server.err().find("上次中断的工程修改") != std::string::npos) ++settled;
    expect_one_name(tmp.data_dir(), fmt::format("start {}", trial));
    if (HasFatalFailure() || trial == kTrials) {
      server.send_signal(SIGTERM);
      EXPECT_FALSE(server.wait(15s).timed_out);
      break;
    }

    auto tags = halvane::project::load_tags(tmp.data_dir());
    ASSERT_TRUE(tags);
    const std::string name = (*tags)[0].name == "Spare" ? (*tags)[1].name : (*tags)[0].name;
    std::atomic<bool> stop{false};
    const int renamed_before = renamed.load();
    std::thread renamer(keep_renaming, port, name, trial, std::cref(stop), std::ref(renamed));
    // The kill comes while renames run: after the first one of this start.
    bool running = false;
    for (int i = 0; i < 2000 && !running; ++i) {
      std::this_thread::sleep_for(10ms);
      running = renamed.load() > renamed_before;
    }
    EXPECT_TRUE(running) << "no rename answered within 20 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    server.send_signal(SIGKILL);
    const auto ended = server.wait(15s);
    stop.store(true);
    renamer.join();
    EXPECT_EQ(ended.term_signal, SIGKILL) << ended.err;
  }
  // How many kills landed inside a change; not a condition, only what happened.
  RecordProperty("renamed", renamed.load());
  RecordProperty("settled_at_start", settled);
}

}  // namespace
