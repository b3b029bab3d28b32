#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "server/logging/line_format.hpp"

namespace {

namespace lvl = spdlog::level;

std::string line_of(spdlog::log_clock::time_point t, lvl::level_enum level, const char* target,
                    const char* message) {
  spdlog::details::log_msg msg(t, spdlog::source_loc{"file.cpp", 12, "fn"}, target, level, message);
  msg.thread_id = 4242;
  spdlog::memory_buf_t buf;
  halvane::logging::format_line(msg, buf);
  return std::string(buf.data(), buf.size());
}

spdlog::log_clock::time_point sample_time() {
  using namespace std::chrono;
  // nanoseconds past the last microsecond are cut, not rounded
  return sys_days{year{2025} / 3 / 1} + 8h + 15min + 30s + 123456789ns;
}

TEST(LoggingLineFormat, WholeLineWithoutThreadOrSource) {
  EXPECT_EQ(line_of(sample_time(), lvl::info, "halvane::runtime", "started port=8620"),
            "2025-03-01T08:15:30.123456Z  INFO halvane::runtime: started port=8620\n");
}

TEST(LoggingLineFormat, LevelsRightAlignedInFive) {
  const struct {
    lvl::level_enum level;
    const char* label;
  } rows[] = {
      {lvl::trace, "TRACE"}, {lvl::debug, "DEBUG"}, {lvl::info, " INFO"},
      {lvl::warn, " WARN"},  {lvl::err, "ERROR"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(line_of(sample_time(), r.level, "halvane::push", "m"),
              std::string("2025-03-01T08:15:30.123456Z ") + r.label + " halvane::push: m\n");
}

TEST(LoggingLineFormat, TimeIsUtcWithZeroPaddedFields) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / 1 / 2} + 3h + 4min + 5s + 6us;
  EXPECT_EQ(line_of(t, lvl::warn, "halvane", "x"),
            "2026-01-02T03:04:05.000006Z  WARN halvane: x\n");
}

}  // namespace
