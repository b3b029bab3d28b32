/*
 * Formats single log messages and compares the whole line, byte for byte: UTC time with
 * microseconds, level, target, message and a line feed. A helper builds the spdlog message from
 * fixed values, so no logger, file or clock is involved. The escaping of control characters is
 * tested both alone and as part of a finished line.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "server/logging/line_format.hpp"

namespace {

namespace lvl = spdlog::level;

std::string line_of(spdlog::log_clock::time_point t, lvl::level_enum level, const char* target,
                    std::string_view message) {
  // Source location and thread id are filled in on purpose: the expected lines contain neither,
  // which shows that the formatter leaves them out.
  spdlog::details::log_msg msg(t, spdlog::source_loc{"file.cpp", 12, "fn"}, target, level, message);
  msg.thread_id = 4242;
  spdlog::memory_buf_t buf;
  halvane::logging::format_line(msg, buf);
  // The buffer is not null-terminated, so the copy needs its size.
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

// Four-letter names carry their own leading space in the label, so INFO and WARN stand two spaces
// after the time stamp and the targets line up.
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

// Whatever a peer, a file name or a program's output puts into a message, the
// event stays one line: control characters come out escaped, the rest as it is.
TEST(LoggingLineFormat, ControlCharactersNeverBreakTheLine) {
  const struct {
    const char* what;
    std::string message;
    std::string written;
  } rows[] = {
      {"a forged line after CR LF",
       "下发接收：预检，对方 10.0.0.9（a\r\n2025-03-01T08:15:30.000000Z  INFO halvane: forged）",
       "下发接收：预检，对方 10.0.0.9（a\\r\\n2025-03-01T08:15:30.000000Z  INFO halvane: forged）"},
      {"a lone line feed", "a\nb", "a\\nb"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL, escape and DEL", std::string("a\0b\x1b[31mc\x7f", 10), "a\\x00b\\x1b[31mc\\x7f"},
      {"C1 next line", "a\xc2\x85" "b", "a\\u0085b"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"other text stays", "中文 é \xe2\x80\xa6 \\n", "中文 é \xe2\x80\xa6 \\n"},
      {"invalid UTF-8 stays", "a\xc2", "a\xc2"},
      {"a bare lead byte before C1 range", "\xc2\xa0", "\xc2\xa0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(halvane::logging::escape_controls(r.message), r.written);
    // The second check makes sure the formatter really applies the escaping, not just that the
    // function exists.
    EXPECT_EQ(line_of(sample_time(), lvl::warn, "halvane::push", r.message),
              "2025-03-01T08:15:30.123456Z  WARN halvane::push: " + r.written + "\n");
  }
}

}  // namespace
