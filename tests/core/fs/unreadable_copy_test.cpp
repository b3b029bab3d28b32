/*
 * Checks that a file which can't be parsed is copied beside itself under a name stamped with local
 * time, leaving the original in place. A manual clock fixes the stamp, so whole names can be
 * compared, and a capturing sink shows that a warning goes out only once a copy exists.
 */
#include "core/fs/unreadable_copy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_core::fs::keep_unreadable_copy;

TEST(KeepUnreadableCopy, CopiesUnderTheClockStampWithoutOverwriting) {
  halvane_test::TempDir tmp;
  // 2026-01-01T00:00:00Z at +08:00: 08:00:00 local.
  halvane_test::ManualClock clock(1'767'225'600'000, 8 * 3600);
  const fs::path file = tmp.write("p/collect.json", "{broken");
  std::vector<std::string> warnings;
  std::vector<std::string> targets;
  // Both views are copied into strings, so the checks below don't depend on how long the caller's
  // text lives.
  const quarn_core::WarnSink warn = [&](std::string_view target, std::string_view m) {
    targets.emplace_back(target);
    warnings.emplace_back(m);
  };

  const fs::path stamp = tmp.root() / "p" / "collect.json.bad-20260101-080000";
  // All three calls fall in the same second: the first gets the bare stamp, the next ones -1 and
  // -2.
  const std::vector<fs::path> want = {stamp, stamp.string() + "-1", stamp.string() + "-2"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // New bytes before each call tell the copies apart, so an overwritten one would show.
    tmp.write("p/collect.json", "{broken " + std::to_string(i));
    const auto copy = keep_unreadable_copy(file, clock, "halvane::project", warn);
    ASSERT_TRUE(copy) << copy.error().joined();
    EXPECT_EQ(*copy, want[i]);
    ASSERT_EQ(warnings.size(), i + 1);
    EXPECT_EQ(warnings.back(), "无法解析的文件 " + file.string() + " 已另存为 " + want[i].string());
    EXPECT_EQ(targets.back(), "halvane::project");
  }
  // Each copy holds the bytes of its own moment; none was overwritten.
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(tmp.read(fs::relative(want[i], tmp.root())), "{broken " + std::to_string(i));
  EXPECT_EQ(tmp.read("p/collect.json"), "{broken 2");

  // One second later the stamp ends in 080001, a free name, so no suffix is added.
  clock.advance(std::chrono::seconds(1));
  const auto later = keep_unreadable_copy(file, clock, "halvane::project", warn);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->filename(), "collect.json.bad-20260101-080001");
}

TEST(KeepUnreadableCopy, MissingFileIsAnErrorAndLogsNothing) {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  int warned = 0;
  const auto copy =
      keep_unreadable_copy(tmp.root() / "gone.json", clock, "halvane::project",
                           [&](std::string_view, std::string_view) { ++warned; });
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(), "读取文件失败：" + (tmp.root() / "gone.json").string());
  EXPECT_EQ(warned, 0);
}

}  // namespace
