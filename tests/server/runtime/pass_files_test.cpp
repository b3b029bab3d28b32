// What a collection pass reads of the project: every edit of a project file
// takes effect at the next pass, a file that no longer reads keeps the last
// good version in force with one warning, and a pass after no change reads
// no file at all.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/app_state.hpp"
#include "server/logging/init.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/collect_now.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "support/app/make_app_state.hpp"
#include "support/log_capture.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::runtime::CollectRuntime;
using halvane_test::ProjectDir;

// Moves access and modification time back one hour, in whole seconds. The ASSERT returns from this
// helper alone, so a failure is recorded but the caller carries on.
void age(const fs::path& file) {
  const auto back = std::chrono::system_clock::now() - std::chrono::hours(1);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(back.time_since_epoch());
  const timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A project with every file aged, and its runtime.
struct PassReads {
  // The order matters: write the files, age them, then install a fresh cache with a zero window. A
  // file written after the ageing would carry a current time, which is how the later edits differ
  // from this starting state.
  PassReads() {
    project_.tags({halvane_test::tag_named("T1"), halvane_test::tag_named("T2")});
    project_.screen(halvane_test::ScreenBuilder("s1").unit("u1", "泵", {"T1", "T2"}));
    project_.alarms({halvane_test::rule_on("r1", "T1")});
    project_.history({halvane_test::group_named("g1", {"T1"})});
    quarn_core::oee::OeeProjectConfig oee;
    oee.equipments.push_back(halvane_test::equipment_of("s1", "u1"));
    project_.oee(oee);
    for (const char* name : {"tags.json", "alarms.json", "history.json", "oee.json"})
      age(project_.file(name));
    age(project_.screen_file("s1"));
    // The files are aged past any racy window: only their identities count.
    rt().files = std::make_shared<halvane::project::ProjectFileCache>(std::chrono::milliseconds(0));
  }

  CollectRuntime& rt() { return *state_->runtime; }
  // Runs one whole collection pass and returns when it has finished, so the getters below see its
  // outcome.
  void pass() { halvane_test::run_awaitable(halvane::runtime::collect_now(rt())); }
  // Loader runs of the file cache and screen files decoded, so far.
  std::uint64_t reads() { return rt().files->loads() + rt().screen_cache->files_read(); }

  // Names joined in table order, such as "T1,T2". The table pointer is dereferenced
  // unconditionally, so call this after a pass.
  std::string tag_names() {
    std::string out;
    for (const auto& t : *(*rt().tag_table.lock())->tags) out += (out.empty() ? "" : ",") + t.name;
    return out;
  }
  // "none" means no rule set is in force, which differs from the empty string that a loaded but
  // empty rule list gives.
  std::string rule_ids() {
    const auto rules = *rt().alarm_rules.value.lock();
    if (!rules) return "none";
    std::string out;
    for (const auto& r : *rules) out += (out.empty() ? "" : ",") + r.id;
    return out;
  }

  // Members are built in this order: the state and the project both take paths from the directory,
  // so it must come first, and it is destroyed last.
  halvane_test::TempDir dir_;
  std::shared_ptr<halvane::AppState> state_ = halvane_test::make_app_state(dir_);
  ProjectDir project_{dir_.data_dir()};
};

TEST(PassReads, APassAfterNoChangeReadsNoFile) {
  PassReads t;
  t.pass();
  const std::uint64_t after_first = t.reads();
  // Without this check, counters that never moved would satisfy the equality at the end.
  EXPECT_GT(after_first, 0u);
  t.pass();
  t.pass();
  (void)halvane::runtime::channel_list(t.rt());
  EXPECT_EQ(t.reads(), after_first);
}

// Each row gets its own project, so edits do not add up. The expected strings describe the state
// after the edit, with the untouched file keeping its starting value.
TEST(PassReads, EveryEditCountsAtTheNextPass) {
  struct Row {
    const char* what;
    std::function<void(PassReads&)> edit;
    std::string tags;
    std::string rules;
    std::size_t warnings;
  };
  const std::vector<Row> rows = {
      {"the program's own save of the tag table",
       [](PassReads& t) {
         // The save is handed the same cache the passes read through. The ASSERT leaves only the
         // lambda, and the row's later checks still run.
         ASSERT_TRUE(halvane::project::save_tags(t.dir_.data_dir(), {halvane_test::tag_named("T3")},
                                                 *t.rt().files));
       },
       "T3", "r1", 0},
      {"a hand edit of the rules in place, same size",
       [](PassReads& t) {
         // Ids r1 and r2 have equal length, so the file size stays the same and cannot reveal the
         // edit.
         t.project_.alarms({halvane_test::rule_on("r2", "T1")});
       },
       "T1,T2", "r2", 0},
      {"a broken rules file keeps the last good rules",
       [](PassReads& t) { t.project_.raw("project/alarms.json", "{"); }, "T1,T2", "r1", 1},
      {"a deleted tag table collects as the default from the screens",
       [](PassReads& t) { fs::remove(t.project_.file("tags.json")); },
       "T1,T2", "r1", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PassReads fresh;
    // Attached before the first pass, so warnings from all three passes of the row are counted.
    halvane_test::LogCapture log(halvane::logging::logger("halvane::runtime"));
    fresh.pass();
    ASSERT_EQ(fresh.tag_names(), "T1,T2");
    ASSERT_EQ(fresh.rule_ids(), "r1");
    row.edit(fresh);
    fresh.pass();
    EXPECT_EQ(fresh.tag_names(), row.tags);
    EXPECT_EQ(fresh.rule_ids(), row.rules);
    // A second pass over the unchanged edit. If the broken rules file were reported each time, the
    // count would be 2 instead of 1.
    fresh.pass();
    EXPECT_EQ(log.messages(spdlog::level::warn).size(), row.warnings)
        << "one warning, not one per pass";
  }
}

}  // namespace
