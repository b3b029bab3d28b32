// Plugin logs: rotation at 2 MiB, the written line, and reading the end.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/store/plugin_log.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_plugins::store;
using Lines = std::vector<std::string>;

// 2026-01-01T00:00:00Z at +08:00.
constexpr std::string_view kStamp = "2026-01-01 08:00:00 ";

// The clock stands at the instant whose local form is kStamp, so the tests can compare whole log
// lines byte for byte. Members are initialised in declaration order: `paths` reads `tmp` and
// stores the address of `clock`, so both must stay declared before it.
struct LogFixture : ::testing::Test {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock{1'767'225'600'000, 8 * 3600};
  PluginPaths paths = [&] {
    PluginPaths p = PluginPaths::from_data_dir(tmp.data_dir());
    p.clock = &clock;
    return p;
  }();
  // log_file answers an empty optional for a refused id, so dereferencing it is valid only because
  // "demo" is an accepted one.
  fs::path log() const { return *paths.log_file("demo"); }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // A sparse log of `size` bytes.
  void sized(const fs::path& p, std::uintmax_t size) const {
    fs::create_directories(p.parent_path());
    // resize_file works on an existing file, so an empty one is created and closed first.
    std::ofstream(p).close();
    fs::resize_file(p, size);
  }
};

TEST_F(LogFixture, RotatesOnlyPastTwoMebibytes) {
  struct Row {
    std::uintmax_t size;
    bool rotated;
  };
  // The two rows sit on either side of the limit: a log of exactly kLogRotateBytes is still
  // appended to, and one byte more rotates it.
  for (const Row row : {Row{kLogRotateBytes, false}, Row{kLogRotateBytes + 1, true}}) {
    SCOPED_TRACE(row.size);
    fs::remove_all(paths.log_dir);
    sized(log(), row.size);
    // An older generation is put in place first, so a rotation has to replace it and a plain
    // append has to leave it alone.
    const fs::path old = log().string() + ".1";
    std::ofstream(old) << "older generation\n";
    append_log(paths, "demo", "x");
    if (row.rotated) {
      EXPECT_EQ(fs::file_size(old), row.size);
      EXPECT_EQ(read(log()), std::string(kStamp) + "x\n");
    } else {
      EXPECT_EQ(read(old), "older generation\n");
      // The appended line is the 20-byte stamp plus 2 bytes, the "x" and its line feed.
      EXPECT_EQ(fs::file_size(log()), row.size + kStamp.size() + 2);
    }
  }
}

TEST_F(LogFixture, WritesOneCleanLine) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "字";
  // Each character takes three bytes, so the 5000 make 15,000 bytes and the expected cut keeps
  // 12,000. A limit counted in bytes would fail this row.
  const std::vector<Row> rows = {
      {"CR LF become spaces", "a\r\nb", "a  b"},
      {"5000 characters cut to 4000", many, many.substr(0, 4000 * 3)},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(paths.log_dir);  // the folder is created by the append
    append_log(paths, "demo", row.text);
    EXPECT_EQ(read(log()), std::string(kStamp) + row.want + "\n");
  }
}

TEST_F(LogFixture, BadIdsWriteAndReadNothing) {
  for (const char* id : {"", "../escape", "a/b", "a\\b", ".."}) {
    SCOPED_TRACE(id);
    append_log(paths, id, "x");
    EXPECT_EQ(tail_log(paths, id, 5), Lines{});
  }
  EXPECT_FALSE(fs::exists(paths.log_dir));
  // The log folder is logs/plugins below the data folder, so "../escape" joined to it unchecked
  // would land here.
  EXPECT_FALSE(fs::exists(tmp.data_dir() / "logs" / "escape.log"));
}

TEST_F(LogFixture, TailGivesTheLastLines) {
  struct Row {
    const char* name;
    std::string file;
    std::size_t n;
    Lines want;
  };
  const std::vector<Row> rows = {
      {"n = 0 is one line", "a\nb\nc", 0, {"c"}},
      {"final LF ends the last line", "a\nb\n", 5, {"a", "b"}},
      {"CR before LF dropped", "a\r\nb\rc\n", 5, {"a", "b\rc"}},
      {"empty lines kept", "a\n\nb", 2, {"", "b"}},
      {"empty file", "", 3, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(paths.log_dir);
    std::ofstream(log(), std::ios::binary) << row.file;
    // The rotated file is present in each row, so a tail that went on into it would show up where
    // n exceeds the lines of the log, as with n = 5 and two lines.
    std::ofstream(log().string() + ".1") << "old one\nold two\n";
    EXPECT_EQ(tail_log(paths, "demo", row.n), row.want);
  }
  fs::remove(log());
  EXPECT_EQ(tail_log(paths, "demo", 5), Lines{});  // only .log.1 left: never read
}

TEST_F(LogFixture, TailCutInsideACharacterStartsWithReplacement) {
  fs::create_directories(paths.log_dir);
  // 300 KiB of three-byte characters with one line feed every 100; the cut
  // at 262,144 bytes from the end lands inside a character.
  std::string body;
  while (body.size() < 300 * 1024) {
    for (int i = 0; i < 100; ++i) body += "字";
    body += '\n';
  }
  body += "end\n";
  // A full line is 301 bytes, 100 characters of three bytes and a line feed. The body comes to
  // 1021 lines plus "end\n", 307,325 bytes, so the cut falls 45,181 bytes in, at offset 31 of a
  // line: the second byte of its eleventh character.
  const std::size_t cut_in_line = (body.size() - kLogTailBytes) % 301;
  ASSERT_TRUE(cut_in_line < 300 && cut_in_line % 3 != 0) << cut_in_line;
  std::ofstream(log(), std::ios::binary) << body;
  // The count asked for is far above the lines present, so the byte limit alone decides where the
  // tail starts.
  const Lines lines = tail_log(paths, "demo", 100000);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("\xEF\xBF\xBD")) << lines.front().substr(0, 9);
  EXPECT_EQ(lines.back(), "end");
  // The last 305 bytes are a 300-byte line, its line feed and the four bytes of "end\n".
  EXPECT_EQ(lines[lines.size() - 2], body.substr(body.size() - 305, 300));
}

}  // namespace
