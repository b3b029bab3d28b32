// The real halvane-bin renaming a tag that screens, alarm rules and a history
// group name, importing one project over another, or deleting a channel that
// tags are bound to with force, killed with SIGKILL at a random moment and
// started again: after each start every project file reads whole, and the
// project is all of one side of the change.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/text/white_space.hpp"
#include "server/backup/project_file_set.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_config.hpp"
#include "server/support/package_fixture.hpp"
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

// Waits for a start to serve and answers its port (0, with the failure
// recorded, when it does not); a start that settled an interrupted change is
// counted in `settled`.
std::uint16_t served_port(halvane_test::RunningProcess& server, int& settled) {
  EXPECT_TRUE(server.wait_for_err("已启动", 20s)) << server.err();
  const std::uint16_t port = halvane_test::started_port(server.err());
  EXPECT_NE(port, 0) << server.err();
  if (server.err().find("上次中断的工程修改") != std::string::npos) ++settled;
  return port;
}

// Ends the last start, or one whose checks failed, as a person would.
void stop_gracefully(halvane_test::RunningProcess& server) {
  server.send_signal(SIGTERM);
  EXPECT_FALSE(server.wait(15s).timed_out);
}

// Runs `work` on a thread of its own and kills the server while it runs:
// once `moment` returns, which is called after the first change of this start
// that `work` counted in `done`.
template <class Work, class Moment>
void kill_at(halvane_test::RunningProcess& server, const std::atomic<int>& done, Moment moment,
             const char* what, Work work) {
  const int before = done.load();
  std::atomic<bool> stop{false};
  std::thread worker([&] { work(stop); });
  bool running = false;
  for (int i = 0; i < 2000 && !running; ++i) {
    std::this_thread::sleep_for(10ms);
    running = done.load() > before;
  }
  EXPECT_TRUE(running) << "no " << what << " counted within 20 s";
  moment();
  server.send_signal(SIGKILL);
  const auto ended = server.wait(15s);
  stop.store(true);
  worker.join();
  EXPECT_EQ(ended.term_signal, SIGKILL) << ended.err;
}

// kill_at `after` past that first change.
template <class Work>
void kill_while_working(halvane_test::RunningProcess& server, const std::atomic<int>& done,
                        std::chrono::milliseconds after, const char* what, Work work) {
  kill_at(server, done, [after] { std::this_thread::sleep_for(after); }, what, std::move(work));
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
    const std::uint16_t port = served_port(server, settled);
    ASSERT_NE(port, 0);
    expect_one_name(tmp.data_dir(), fmt::format("start {}", trial));
    if (HasFatalFailure() || trial == kTrials) {
      stop_gracefully(server);
      break;
    }

    auto tags = halvane::project::load_tags(tmp.data_dir());
    ASSERT_TRUE(tags);
    const std::string name = (*tags)[0].name == "Spare" ? (*tags)[1].name : (*tags)[0].name;
    kill_while_working(server, renamed, std::chrono::milliseconds(delay_ms(random)), "rename",
                       [&](const std::atomic<bool>& stop) {
                         keep_renaming(port, name, trial, stop, renamed);
                       });
  }
  // How many kills landed inside a change; not a condition, only what happened.
  RecordProperty("renamed", renamed.load());
  RecordProperty("settled_at_start", settled);
}

// Imports the two packages in turn, precheck then apply, until the server
// goes away or `stop` is set.
void keep_importing(std::uint16_t port, const std::string (&packages)[2],
                    const std::atomic<bool>& stop, std::atomic<int>& imported) {
  try {
    halvane_test::TestClient client(port);
    for (int k = 0; k < 10'000 && !stop.load(); ++k) {
      const auto checked =
          client.request("POST", "/api/project/import/precheck", {}, packages[k % 2]);
      ASSERT_EQ(checked.status, 200u) << checked.body;
      const std::string token = nlohmann::json::parse(checked.body)["token"].get<std::string>();
      const auto applied =
          client.request("POST", "/api/project/import/apply", {{"Content-Type", "application/json"}},
                         nlohmann::json{{"token", token}}.dump());
      ASSERT_EQ(applied.status, 200u) << applied.body;
      ++imported;
    }
  } catch (const std::exception&) {
    // The kill closed the connection.
  }
}

// The project's files without collect.json, which every import rewrites
// with the settings it puts in force.
halvane::backup::ProjectFiles project_files(const fs::path& data_dir) {
  auto files = halvane::backup::read_project_files(data_dir);
  EXPECT_TRUE(files) << files.error().joined();
  if (!files) return {};
  files->erase("collect.json");
  return *files;
}

TEST(ImportKillProcess, EveryStartFindsOneProjectWhole) {
  // Two projects that share no file: other tags, other screens.
  const auto side = [](int k) {
    halvane_test::TempDir scratch;
    halvane_test::ProjectDir p(scratch.data_dir());
    const std::string tag = k == 0 ? "Flow" : "Level";
    p.tags({halvane_test::tag_named(tag)});
    for (int i = k; i < kScreens + k; ++i)
      p.screen(halvane_test::ScreenBuilder(fmt::format("s{}", i)).unit("u1", "泵", {tag}));
    p.alarms({halvane_test::rule_on("r1", tag)});
    p.history({halvane_test::group_named("g1", {tag})});
    p.oee(quarn_core::oee::OeeProjectConfig{});
    return halvane_test::files_of(p);
  };
  const halvane::backup::ProjectFiles wanted[2] = {side(0), side(1)};
  const std::string packages[2] = {halvane_test::package_bytes({.files = wanted[1]}),
                                   halvane_test::package_bytes({.files = wanted[0]})};
  halvane_test::TempDir tmp;
  for (const auto& [key, bytes] : wanted[0])
    halvane_test::ProjectDir(tmp.data_dir()).raw(fs::path("project") / key, bytes);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 500);
  std::atomic<int> imported{0};
  int settled = 0;

  for (int trial = 0; trial <= kTrials; ++trial) {
    halvane_test::RunningProcess server(halvane_test::served_program(tmp));
    const std::uint16_t port = served_port(server, settled);
    ASSERT_NE(port, 0);
    const auto now = project_files(tmp.data_dir());
    EXPECT_TRUE(now == wanted[0] || now == wanted[1]) << "start " << trial << ": a mixed project";
    if (HasFailure() || trial == kTrials) {
      stop_gracefully(server);
      break;
    }

    kill_while_working(server, imported, std::chrono::milliseconds(delay_ms(random)), "import",
                       [&](const std::atomic<bool>& stop) {
                         keep_importing(port, packages, stop, imported);
                       });
  }
  RecordProperty("imported", imported.load());
  RecordProperty("settled_at_start", settled);
}

// The tags a forced delete releases; the table holds spare ones beside them.
constexpr const char* kBoundTags[] = {"T1", "T2", "T3"};
constexpr int kSpareTags = 300;

// The numbers n of the channels "c<n>" in collect.json, ascending, after
// checking the start found a forced delete whole or not at all: both files
// read, every tag names a channel that is there, and while an older c<n>
// stands beside the newest one the three tags are all still bound to it (the
// delete releases them together with dropping the channel).
std::vector<int> expect_delete_whole(const fs::path& data_dir, const std::string& context) {
  SCOPED_TRACE(context);
  auto tags = halvane::project::load_tags(data_dir);
  auto settings = halvane::runtime::read_collect_config(data_dir / "project" / "collect.json");
  EXPECT_TRUE(tags) << tags.error().joined();
  EXPECT_TRUE(settings) << settings.error().joined();
  if (!tags || !settings) return {};

  std::set<std::string, std::less<>> ids;
  std::vector<int> numbers;
  for (const auto& c : settings->effective_channels()) {
    ids.insert(c.id);
    if (c.id.starts_with('c')) numbers.push_back(std::stoi(c.id.substr(1)));
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_TRUE(ids.contains("base"));
  EXPECT_FALSE(numbers.empty());
  EXPECT_LE(numbers.size(), 2u);
  if (numbers.empty()) return {};
  for (const auto& t : *tags) {
    const std::string_view own = quarn_core::text::trim(t.channel_id);
    EXPECT_TRUE(own.empty() || ids.contains(own)) << t.name << " names a channel that is gone: "
                                                  << t.channel_id;
  }
  if (numbers.size() == 2) {
    const std::string older = fmt::format("c{}", numbers.front());
    for (const auto& t : *tags)
      if (std::ranges::find(kBoundTags, t.name) != std::end(kBoundTags))
        EXPECT_EQ(t.channel_id, older) << t.name << ": released while " << older << " stands";
  }
  return numbers;
}

// The file's inode, 0 when it cannot be read: a file renamed over it has another.
ino_t inode_of(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Cycles until the server goes away or `stop` is set: binds the three tags to
// the newest channel, creates the next one, then deletes the newest with
// force. An older channel a kill left beside the newest is deleted first.
// Each delete is counted in `sent` as it goes out, with the tag table's inode
// just before in `tags_before`, so that a kill timed from there lands inside
// a delete, not among the binds; in `deleted` once answered.
void keep_deleting(std::uint16_t port, const fs::path& tags_file, std::vector<int> numbers,
                   const std::atomic<bool>& stop, std::atomic<ino_t>& tags_before,
                   std::atomic<int>& sent, std::atomic<int>& deleted) {
  try {
    halvane_test::TestClient client(port);
    const auto remove = [&](int n) {
      tags_before.store(inode_of(tags_file));
      ++sent;
      const auto r = client.request("DELETE", fmt::format("/api/channels/c{}?force=true", n), {}, "");
      ASSERT_EQ(r.status, 200u) << r.body;
      ++deleted;
    };
    int newest = numbers.back();
    if (numbers.size() == 2) remove(numbers.front());
    for (int k = 0; k < 10'000 && !stop.load(); ++k) {
      for (const char* tag : kBoundTags) {
        const auto r = client.request(
            "PUT", fmt::format("/api/tags/{}", tag), {{"Content-Type", "application/json"}},
            fmt::format(R"({{"name":"{}","channel_id":"c{}"}})", tag, newest));
        ASSERT_EQ(r.status, 200u) << r.body;
      }
      const auto created =
          client.request("POST", "/api/channels", {{"Content-Type", "application/json"}},
                         fmt::format(R"({{"id":"c{}","kind":"sim"}})", newest + 1));
      ASSERT_EQ(created.status, 200u) << created.body;
      remove(newest);
      ++newest;
    }
  } catch (const std::exception&) {
    // The kill closed the connection.
  }
}

TEST(ChannelDeleteKillProcess, EveryStartFindsTheForcedDeleteWholeOrNotAtAll) {
  halvane_test::TempDir tmp;
  halvane_test::ProjectDir project(tmp.data_dir());
  std::vector<quarn_core::tag_table::TagDef> tags;
  for (const char* name : kBoundTags) {
    auto t = halvane_test::tag_named(name);
    t.channel_id = "c0";
    tags.push_back(std::move(t));
  }
  for (int i = 0; i < kSpareTags; ++i) tags.push_back(halvane_test::tag_named(fmt::format("Spare_{}", i)));
  project.tags(tags);
  project.alarms({});
  project.history({});
  project.oee(quarn_core::oee::OeeProjectConfig{});
  project.raw("project/collect.json",
              R"({"channels":[{"id":"base","kind":"sim"},{"id":"c0","kind":"sim"}]})");

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  // A forced delete here takes from about 100 ms to more than a second.
  std::uniform_int_distribution<int> delay_ms(0, 300);
  std::atomic<int> sent{0};
  std::atomic<int> deleted{0};
  int settled = 0;

  for (int trial = 0; trial <= kTrials; ++trial) {
    halvane_test::RunningProcess server(halvane_test::served_program(tmp));
    const std::uint16_t port = served_port(server, settled);
    ASSERT_NE(port, 0);
    const std::vector<int> numbers =
        expect_delete_whole(tmp.data_dir(), fmt::format("start {}", trial));
    if (HasFailure() || trial == kTrials) {
      stop_gracefully(server);
      break;
    }

    // Every other start is killed the moment the next delete replaces the tag
    // table: were the two files written one after the other, the settings
    // would then still hold the channel the table no longer names.
    const fs::path tags_file = tmp.data_dir() / "project" / "tags.json";
    std::atomic<ino_t> tags_before{0};
    const std::chrono::milliseconds delay(delay_ms(random));
    const auto moment = [&] {
      if (trial % 2 == 0) return std::this_thread::sleep_for(delay);
      const auto until = std::chrono::steady_clock::now() + 20s;
      const auto waiting = [&] { return std::chrono::steady_clock::now() < until; };
      const int seen = sent.load();
      while (sent.load() == seen && waiting()) std::this_thread::sleep_for(50us);
      while (inode_of(tags_file) == tags_before.load() && waiting())
        std::this_thread::sleep_for(50us);
      EXPECT_TRUE(waiting()) << "no delete replaced the tag table within 20 s";
    };
    kill_at(server, sent, moment, "forced channel delete", [&](const std::atomic<bool>& stop) {
      keep_deleting(port, tags_file, numbers, stop, tags_before, sent, deleted);
    });
  }
  RecordProperty("sent", sent.load());
  RecordProperty("deleted", deleted.load());
  RecordProperty("settled_at_start", settled);
}

}  // namespace
