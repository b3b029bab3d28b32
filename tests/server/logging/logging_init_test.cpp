/*
 * Exercises the logging set-up from outside: each run happens in a child process, because the
 * set-up takes effect once per process and a second call is ignored. The child sets the
 * environment, calls init and logs through named loggers; the parent then compares the captured
 * standard error with the daily file in the temporary folder. Time stamps differ between runs, so
 * they are cut off or matched by shape.
 */
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "server/support/logging_support.hpp"
#include "server/logging/init.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::logging::init;
using halvane::logging::logger;
using halvane_test::run_in_child;
using halvane_test::split_lines;

// The part of a line after its time stamp.
std::string without_time(const std::string& line) {
  // The stamp's 27 characters and the space after it. A line no longer than that yields an empty
  // string instead of an exception.
  return line.size() > 28 ? line.substr(28) : "";
}

std::vector<std::string> tails(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : split_lines(text)) out.push_back(without_time(l));
  return out;
}

class LoggingInit : public ::testing::Test {
 protected:
  // Returns the first entry the folder iteration gives, so it is only meaningful while logs holds
  // a single file. With the error_code overload a missing folder simply ends the loop, and the
  // fallback text then shows up in the failed comparison.
  std::string todays_file(const fs::path& data_dir) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir / "logs", ec))
      return tmp.read(fs::relative(e.path(), tmp.root()));
    return "<no file>";
  }
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock{halvane_test::local_ms(2026, 12, 17, 9, 0, 0)};
};

TEST_F(LoggingInit, SameLinesOnStandardErrorAndInTheDailyFile) {
  const auto run = run_in_child([&] {
    // A value inherited from the environment of the test run would otherwise take precedence over
    // the level passed to init.
    unsetenv("QUARN_LOG");
    // The reference is taken before init and used again after it, so the set-up has to reach
    // loggers that already exist. What was logged through it beforehand must not appear.
    auto& runtime = logger("halvane::runtime");  // made before the set-up
    runtime.info("before set-up");
    init(tmp.data_dir(), "  debug ", 14, clock);
    // Setting up alone may not create the folder; only the first line does. The exit code 3 tells
    // this failure apart.
    if (fs::exists(tmp.data_dir() / "logs")) return 3;
    runtime.info("started port={}", 8620);
    logger("halvane::push").debug("hello");
    logger("halvane::push").trace("too fine");
    spdlog::warn("through the default logger");
    return 0;
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const auto lines = split_lines(run.stderr_text);
  // Five lines are logged, but the one before the set-up and the trace below the debug level are
  // dropped.
  ASSERT_EQ(lines.size(), 3u) << run.stderr_text;
  EXPECT_TRUE(std::regex_match(
      lines[0] + "\n",
      std::regex(
          R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO halvane::runtime: started port=8620\n$)")))
      << lines[0];
  EXPECT_EQ(without_time(lines[1]), "DEBUG halvane::push: hello");
  // A call through spdlog's default logger must carry the plain target "halvane".
  EXPECT_EQ(without_time(lines[2]), " WARN halvane: through the default logger");
  EXPECT_EQ(halvane_test::names_in(tmp.data_dir() / "logs"),
            std::set<std::string>{"quarn-2026-12-17.log"});
  EXPECT_EQ(todays_file(tmp.data_dir()), run.stderr_text);
}

TEST_F(LoggingInit, FilterVariableWinsOnlyWhenWhollyReadable) {
  // The second row puts the same unreadable text in both places, yet one note is expected: the
  // variable is dropped silently and only the setting reports what it skipped.
  const struct {
    const char* variable;
    const char* log_level;
    std::vector<std::string> expected;  // stderr lines without time stamps; notes as written
  } rows[] = {
      {"warn", "debug", {" WARN halvane::runtime: w"}},
      {"info,demo=loud",
       "info,demo=loud",
       {"无法识别的日志过滤指令，已跳过：demo=loud", " INFO halvane::runtime: i",
        " WARN halvane::runtime: w"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.variable);
    const auto run = run_in_child([&] {
      setenv("QUARN_LOG", r.variable, 1);
      init(tmp.data_dir(), r.log_level, 14, clock);
      auto& l = logger("halvane::runtime");
      l.debug("d");
      l.info("i");
      l.warn("w");
      return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    std::vector<std::string> got;
    // The note has no time stamp, so cutting 28 bytes would damage it. It is recognised by its
    // first characters.
    for (const auto& line : split_lines(run.stderr_text))
      got.push_back(line.starts_with("无法") ? line : without_time(line));
    EXPECT_EQ(got, r.expected);
  }
}

TEST_F(LoggingInit, SecondCallChangesAndReportsNothing) {
  const fs::path other = tmp.root() / "other-data";
  const auto run = run_in_child([&] {
    unsetenv("QUARN_LOG");
    init(tmp.data_dir(), "info", 14, clock);
    // Both arguments would leave a trace if they were used: "loud" would print a note about a
    // skipped directive, and the other folder would be created by the next line.
    init(other, "loud", 14, clock);
    logger("halvane::runtime").info("kept");
    return 0;
  });
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(tails(run.stderr_text), std::vector<std::string>{" INFO halvane::runtime: kept"});
  EXPECT_EQ(todays_file(tmp.data_dir()), run.stderr_text);
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(LoggingInit, NoColourWhateverNoColorSays) {
  // A null argument stands for NO_COLOR being unset, which has to give the same plain output as
  // "1".
  auto lines_with = [&](const char* no_color) {
    return run_in_child([&] {
      unsetenv("QUARN_LOG");
      if (no_color)
        setenv("NO_COLOR", no_color, 1);
      else
        unsetenv("NO_COLOR");
      init(tmp.data_dir(), "trace", 0, clock);
      auto& l = logger("halvane::project");
      l.trace("t");
      l.debug("d");
      l.info("i");
      l.warn("w");
      l.error("e");
      return 0;
    });
  };
  const auto plain = lines_with("1");
  const auto unset = lines_with(nullptr);
  ASSERT_EQ(plain.exit_code, 0);
  ASSERT_EQ(unset.exit_code, 0);
  EXPECT_EQ(split_lines(plain.stderr_text).size(), 5u) << plain.stderr_text;
  EXPECT_EQ(tails(plain.stderr_text), tails(unset.stderr_text));
  // The stamps have a fixed width but different values, so equal sizes stand in for comparing the
  // raw text of the two runs.
  EXPECT_EQ(plain.stderr_text.size(), unset.stderr_text.size());
  EXPECT_EQ(plain.stderr_text.find('\x1b'), std::string::npos);
  EXPECT_EQ(unset.stderr_text.find('\x1b'), std::string::npos);
}

}  // namespace
