// A forced channel delete over the real collection runtime: the tag table it
// releases and the settings without the channel reach the disk in one commit
// inside the apply. Stopped at each step of that commit as a kill would stop
// it, the settle at the next start leaves both files old or both new, every
// tag naming a channel that is there, and the settings in force follow the
// side that stands; an apply that fails keeps neither file.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async_semaphore.hpp"
#include "core/fs/file_commit.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/record/read.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/changes/channel_changes.hpp"
#include "server/project/project_commit.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/apply_collect_config.hpp"
#include "server/runtime/collect_config.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "support/app/make_app_state.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane_test::ProjectDir;
using quarn_core::fs::CommitStep;
using quarn_core::tag_table::TagDef;

TagDef on_channel(std::string name, std::string channel_id) {
  TagDef t = halvane_test::tag_named(std::move(name));
  t.channel_id = std::move(channel_id);
  return t;
}

// The two files the delete writes, as bytes.
struct Pair {
  std::string tags;
  std::string collect;
  bool operator==(const Pair&) const = default;
};

// Channels "pa" and "pb" in force and on disk; T1 bound to pb (through
// spaces), T2 to pa, T3 to the default channel.
struct DeleteFixture {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(tmp, {.clock = &clock});
  ProjectDir dir{tmp.data_dir()};

  DeleteFixture() {
    // The side files a loader would otherwise seed during the apply's pass.
    dir.alarms({});
    dir.history({});
    dir.oee({});
    halvane::runtime::CollectConfig settings;
    for (const char* id : {"pa", "pb"}) {
      auto c = quarn_core::record::from_text<quarn_core::channel::ChannelConfig>(
          fmt::format(R"({{"id":"{}","kind":"sim"}})", id));
      settings.channels.push_back(*c);
    }
    auto applied = halvane_test::run_awaitable(
        halvane::runtime::apply_collect_config(*state, std::move(settings)));
    EXPECT_TRUE(applied) << applied.error().joined();
    dir.tags({on_channel("T1", " pb "), on_channel("T2", "pa"), on_channel("T3", "")});
  }

  quarn_core::Result<halvane::changes::ChannelDeleted> delete_pb() {
    halvane::changes::ChannelDeleteRequest asked{.id = "pb", .force = true};
    return halvane_test::run_awaitable(halvane::changes::delete_channel(*state, std::move(asked)));
  }

  [[nodiscard]] Pair files() const {
    return {ProjectDir::bytes(dir.file("tags.json")), ProjectDir::bytes(dir.file("collect.json"))};
  }

  // The ids of the channels in force, joined by ",".
  [[nodiscard]] std::string in_force() const {
    std::string out;
    for (const auto& c : halvane::runtime::collect_config(*state->runtime).effective_channels())
      out += (out.empty() ? "" : ",") + c.id;
    return out;
  }

  // Every tag's channel, trimmed, is empty or a channel the file holds.
  void expect_references_resolve() const {
    auto tags = halvane::project::load_tags(tmp.data_dir());
    auto settings = halvane::runtime::read_collect_config(dir.file("collect.json"));
    ASSERT_TRUE(tags) << tags.error().joined();
    ASSERT_TRUE(settings) << settings.error().joined();
    std::set<std::string, std::less<>> ids;
    for (const auto& c : settings->effective_channels()) ids.insert(c.id);
    for (const TagDef& t : *tags) {
      const std::string_view own = quarn_core::text::trim(t.channel_id);
      EXPECT_TRUE(own.empty() || ids.contains(own)) << t.name << " names " << t.channel_id;
    }
  }

  // Nothing staged and no journal left in project/.
  [[nodiscard]] std::set<std::string> project_names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.project())) out.insert(e.path().filename());
    return out;
  }
};

const std::set<std::string> kProjectNames = {"alarms.json", "collect.json", "history.json",
                                             "oee.json", "tags.json"};

// The files a delete that ran through leaves.
Pair files_after_delete() {
  DeleteFixture f;
  auto deleted = f.delete_pb();
  if (!deleted) {
    ADD_FAILURE() << deleted.error().joined();
    return {};
  }
  EXPECT_EQ(deleted->released_tags, std::vector<std::string>{"T1"});
  EXPECT_EQ(f.in_force(), "pa");
  return f.files();
}

TEST(ForcedChannelDelete, AStopAtAnyStepOfItsCommitSettlesToOneSide) {
  const Pair after = files_after_delete();
  struct Stop {
    CommitStep step;
    std::size_t index;  // 0 the tag table, 1 collect.json
    bool stands;        // the new side after the settle
  };
  const Stop stops[] = {
      {CommitStep::checked, 0, false},  {CommitStep::journal_written, 0, false},
      {CommitStep::staged, 0, false},   {CommitStep::staged, 1, false},
      {CommitStep::switched, 0, true},  {CommitStep::applied, 0, true},
      {CommitStep::applied, 1, true},   {CommitStep::finished, 0, true},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(fmt::format("step {} index {}", static_cast<int>(stop.step), stop.index));
    DeleteFixture f;
    const Pair before = f.files();
    ASSERT_NE(before, after);
    f.state->runtime->commit_hooks.after_step = [&](CommitStep step,
                                                    std::size_t index) -> quarn_core::Status {
      if (step == stop.step && index == stop.index) return quarn_core::fail("killed");
      return {};
    };

    auto deleted = f.delete_pb();
    ASSERT_FALSE(deleted);
    EXPECT_NE(deleted.error().joined().find("killed"), std::string::npos)
        << deleted.error().joined();
    // Memory holds what the next start reads.
    EXPECT_EQ(f.in_force(), stop.stands ? "pa" : "pa,pb");

    ASSERT_TRUE(halvane::project::settle_project_commit(f.tmp.data_dir()));
    EXPECT_EQ(f.files(), stop.stands ? after : before);
    f.expect_references_resolve();
    EXPECT_EQ(f.project_names(), kProjectNames);
    // The project lock is free again.
    EXPECT_TRUE(f.state->project_lock->try_lock().has_value());
  }
}

// A folder at each staged name the next `count` file writes would take for
// `target`: staging it fails.
void block_stage(const fs::path& target, std::uint64_t count) {
  for (std::uint64_t ahead = 0; ahead < count; ++ahead)
    fs::create_directories(target.parent_path() /
                           fmt::format(".{}.{}.{}.staged", target.filename().string(), ::getpid(),
                                       quarn_core::fs::WRITE_COUNTER.load() + ahead));
}

// Each failure of the apply's commit answers the settings' save failure
// outermost and keeps neither the released table nor the settings, on disk
// or in force.
TEST(ForcedChannelDelete, AFailedApplyKeepsNeitherFile) {
  const struct {
    const char* name;
    void (*arrange)(const ProjectDir&);
    const char* inner;  // what the chain holds below the outermost text
  } rows[] = {
      {"a folder where collect.json goes",
       [](const ProjectDir& d) {
         fs::remove(d.file("collect.json"));
         fs::create_directories(d.file("collect.json"));
       },
       "collect.json 失败，已回滚本次修改"},
      {"the tag table cannot be staged",
       [](const ProjectDir& d) { block_stage(d.file("tags.json"), 64); },
       "tags.json 失败，已回滚本次修改"},
      {"the settings cannot be staged",
       [](const ProjectDir& d) { block_stage(d.file("collect.json"), 64); },
       "collect.json 失败，已回滚本次修改"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DeleteFixture f;
    row.arrange(f.dir);
    const Pair before = f.files();
    const std::set<std::string> names = f.project_names();

    auto deleted = f.delete_pb();
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "保存采集配置失败：" + f.dir.file("collect.json").string());
    EXPECT_NE(deleted.error().joined().find(row.inner), std::string::npos)
        << deleted.error().joined();
    EXPECT_EQ(f.files(), before);
    EXPECT_EQ(f.project_names(), names) << "nothing staged is left, no journal";
    EXPECT_EQ(f.in_force(), "pa,pb");
    EXPECT_TRUE(f.state->project_lock->try_lock().has_value());
  }
}

}  // namespace
