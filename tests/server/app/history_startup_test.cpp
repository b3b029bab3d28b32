// The history engine the program opens at start-up: over data/history when it
// can, else over the private fallback folder with one warning.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/history/group.hpp"
#include "core/tag_table/live_value.hpp"
#include "server/app/build_app.hpp"
#include "server/logging/init.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/private_dir.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_core::history::HistoryGroup;
using quarn_core::screen::PointQuality;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;

// Builds the application state over a temporary data directory, records one row through its
// history engine and checks in which folder the day's file appears. The fixture points TMPDIR into
// that temporary directory before a test calls build(), so the fallback folder lands there too,
// and restores the variable afterwards. The clock and the recorded tick share kT0, hence
// 2026-01-01 in the expected file names.
constexpr std::int64_t kT0 = 1'767'225'600'000;  // 2026-01-01 08:00 at the manual clock's +8

// One tick of one tag through the engine the state holds; the rows written.
std::uint64_t record_one(halvane::AppState& state) {
  HistoryGroup g;
  g.id = "g";
  g.name = "g";
  g.tags = {"t"};
  LiveValues values;
  values.emplace("t", LiveValue{"t", 1.0, PointQuality::good, "", ""});
  const std::vector<HistoryGroup> groups = {g};
  auto engine = state.runtime->history.lock();
  auto rows = engine->record_tick(groups, values, kT0);
  EXPECT_TRUE(rows) << rows.error().joined();
  // A failed tick counts as 0 rows, so the caller's comparison with 1 fails as well and no missing
  // value is read.
  return rows.value_or(0);
}

class HistoryStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, since the pointer from getenv may not outlive the setenv
    // below.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    fs::create_directories(tmp());
    setenv("TMPDIR", tmp().c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      setenv("TMPDIR", saved_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  [[nodiscard]] fs::path tmp() const { return temp_.root() / "tmp"; }
  [[nodiscard]] quarn_core::Result<std::shared_ptr<halvane::AppState>> build() {
    halvane::runtime::AppSetup setup;
    setup.clock = &clock_;
    return halvane::runtime::build_state(temp_.data_dir(), std::nullopt, "console", setup);
  }

  halvane_test::TempDir temp_;
  halvane_test::ManualClock clock_{kT0};

 private:
  // Empty when TMPDIR was not set, so that TearDown unsets it again and does not leave an empty
  // value.
  std::optional<std::string> saved_;
};

TEST_F(HistoryStartup, OpensDataHistoryOnTheRuntimeClock) {
  auto state = build();
  ASSERT_TRUE(state) << state.error().joined();
  EXPECT_EQ(record_one(**state), 1U);
  EXPECT_TRUE(fs::is_regular_file(temp_.data_dir() / "data/history/hist-2026-01-01.sqlite"));
  EXPECT_FALSE(fs::exists(halvane::runtime::history_fallback_dir()));
}

TEST_F(HistoryStartup, AFileInThePlaceOfTheFolderFallsBackWithOneWarning) {
  const fs::path blocked = temp_.data_dir() / "data" / "history";
  // Only the parent is made, which leaves the name free for a plain file.
  fs::create_directories(blocked.parent_path());
  std::ofstream(blocked) << "not a folder";
  // Must be in place before build(), which is when the warning is logged.
  halvane_test::LogCapture log(halvane::logging::logger("halvane::runtime"));

  auto state = build();
  ASSERT_TRUE(state) << state.error().joined();
  const fs::path fallback = halvane::runtime::history_fallback_dir();
  EXPECT_EQ(fallback.parent_path(), tmp());
  const std::string cause = std::make_error_code(std::errc::not_a_directory).message();
  // Comparing the whole list also catches a second warning. The cause is taken from the standard
  // error code, so it follows the platform's wording.
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"打开历史库目录 " + blocked.string() + " 失败（创建历史库目录失败：" +
                                     blocked.string() + ": " + cause + "），改用临时目录"});
  EXPECT_EQ(record_one(**state), 1U);
  EXPECT_TRUE(fs::is_regular_file(fallback / "hist-2026-01-01.sqlite"));
}

}  // namespace
