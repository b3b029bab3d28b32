// Assistants' JSON configuration files: comments and trailing commas, adding
// and removing the entry byte for byte, refusals that leave the file alone,
// OpenCode's two places and reading the entry back. nlohmann-json, which
// sorts keys and indents by two, checks the layout as an outside oracle.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "server/assistants/json_config.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = halvane::assistants;
using ca::McpEntryStyle;

// Feeds small configuration texts to the JSON editing and reading functions and compares bytes,
// return values and folder contents. An update strips comments, parses, changes the entry and
// rewrites the file in sorted layout, leaving a backup beside it; a refusal or a removal with
// nothing to remove must leave the folder as it was. A fixture holds the temporary home and a
// manual clock, which makes the backup's name predictable. The readers go the other way and answer
// with an empty state where the updates would report an error.
constexpr const char* kConfigUrl = "http://127.0.0.1:8620/mcp";

// Lists one level only, which is enough to reveal a backup or temporary file left beside the
// configuration.
std::set<std::string> listed_names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The mask keeps the set-id and sticky bits too, so comparing with 0600 also shows that none of
// them is set. If the call fails, the zeroed struct gives 0 and the comparison fails.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The same text as nlohmann-json lays it out: keys sorted at every depth, two
// blanks, one final line feed.
std::string oracle_layout(const std::string& text) {
  // Parsing throws on invalid JSON, so a malformed result fails the test here before any layout is
  // compared.
  return nlohmann::json::parse(text).dump(2) + "\n";
}

// `tmp` comes before `home`, which is built from its path. The clock belongs to the fixture and is
// passed to the update functions by the tests.
struct Home {
  halvane_test::TempDir tmp;
  fs::path home = tmp.root() / "client";
  halvane_test::ManualClock clock;
  Home() { fs::create_directories(home); }
  fs::path file(const std::string& name, const std::string& text) const {
    return tmp.write(home / name, text);
  }
};

TEST(StripJsonComments, RemovesCommentsAndTrailingCommasOutsideStrings) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {R"({"url": "http://127.0.0.1:8620/mcp"})", R"({"url": "http://127.0.0.1:8620/mcp"})"},
      {R"(["a//b", "/*c*/", ",}", ",]"])", R"(["a//b", "/*c*/", ",}", ",]"])"},
      {R"(["q\"//x", 1])", R"(["q\"//x", 1])"},
      {"1/*x*/2", "12"},
      {"1// to the end\n2", "1\n2"},
      {"1// carriage return stays\r2", "1\r2"},
      {"a/**/b", "ab"},
      {"a/*/b*/c", "ac"},
      {"a/*/", "a"},
      {"[1] /* never closed", "[1] "},
      {"a / b", "a / b"},
      {"[1, 2,]", "[1, 2]"},
      {"{\"a\":1,}", "{\"a\":1}"},
      {"[1,\n  ]", "[1\n  ]"},
      {"[1 /* c */ , ]", "[1   ]"},
      {"1, ", "1, "},
      {"\"open string, }", "\"open string, }"},
  };
  for (const auto& row : rows) EXPECT_EQ(ca::strip_json_comments(row.in), row.out) << row.in;
}

TEST(UpdateJsonConfig, AddsToAMissingFileWithoutBackup) {
  Home h;
  const auto path = h.home / ".claude.json";
  // The result has two levels: it is false on failure, and on success it holds an optional path
  // that is empty when no backup was made.
  const auto backup = ca::update_json_config(path, kConfigUrl, McpEntryStyle::TypeUrl, false, h.clock);
  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(*backup, std::nullopt);
  const std::string expected =
      "{\n"
      "  \"mcpServers\": {\n"
      "    \"halvane\": {\n"
      "      \"type\": \"http\",\n"
      "      \"url\": \"http://127.0.0.1:8620/mcp\"\n"
      "    }\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(h.tmp.read(path), expected);
  // Checks the literal above against the outside layout, so a slip in the expected text cannot
  // pass as the rule.
  EXPECT_EQ(oracle_layout(expected), expected);
  EXPECT_EQ(mode_of(path), 0600u);
  // No temporary file and no backup may remain beside the new file.
  EXPECT_EQ(listed_names(h.home), std::set<std::string>{".claude.json"});
}

TEST(UpdateJsonConfig, RewritesCommentedFilesSortedAndKeepsTheOriginalInTheBackup) {
  struct Row {
    const char* what;
    std::string before;
    McpEntryStyle style;
    bool remove;
    std::string after;
  };
  // The old entry is replaced and not merged, so `extra` disappears with it, while the other
  // server keeps its members and only their order changes. The blank file still exists, so its
  // three characters are backed up like any other content.
  const Row rows[] = {
      {"comments and trailing commas dropped, keys sorted",
       "{\"z\": 1, // note\n\"a\": [1, 2,],}", McpEntryStyle::TypeUrl, false,
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"mcpServers\": {\n    \"halvane\": {\n"
       "      \"type\": \"http\",\n      \"url\": \"http://127.0.0.1:8620/mcp\"\n    }\n  },\n"
       "  \"z\": 1\n}\n"},
      {"another server re-sorted at every depth, the old entry replaced whole",
       R"({"mcpServers": {"x": {"z": {"b": 1, "a": []}, "a": {}}, "halvane": {"url": "old", "extra": 1}}})",
       McpEntryStyle::ServerUrl, false,
       "{\n  \"mcpServers\": {\n    \"halvane\": {\n      \"serverUrl\": "
       "\"http://127.0.0.1:8620/mcp\"\n    },\n    \"x\": {\n      \"a\": {},\n      \"z\": {\n"
       "        \"a\": [],\n        \"b\": 1\n      }\n    }\n  }\n}\n"},
      {"a blank file is an empty object", " \n\t", McpEntryStyle::HttpUrl, false,
       "{\n  \"mcpServers\": {\n    \"halvane\": {\n      \"httpUrl\": "
       "\"http://127.0.0.1:8620/mcp\"\n    }\n  }\n}\n"},
      {"removal leaves the other members", R"({"mcpServers": {"halvane": {"url": "u"}, "b": 2}})",
       McpEntryStyle::Url, true, "{\n  \"mcpServers\": {\n    \"b\": 2\n  }\n}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Home h;
    const auto path = h.file("mcp.json", row.before);
    ::chmod(path.c_str(), 0644);
    const auto backup = ca::update_json_config(path, kConfigUrl, row.style, row.remove, h.clock);
    ASSERT_TRUE(backup) << backup.error().message();
    const std::string written = h.tmp.read(path);
    EXPECT_EQ(written, row.after);
    EXPECT_EQ(oracle_layout(written), written);
    // The file was set to 0644 before the update, so 0600 here shows that the rewrite narrows the
    // mode instead of carrying the old one over.
    EXPECT_EQ(mode_of(path), 0600u);
    // `*backup` is the optional inside the result, so this requires a path and not merely success.
    ASSERT_TRUE(*backup);
    // The suffix is the manual clock's time in seconds; with the system clock the name could not
    // be written out here.
    EXPECT_EQ(backup->value(), h.home / "mcp.json.quarn-bak-1767225600");
    // The rewritten file has lost its comments and layout, so the backup is where they survive.
    EXPECT_EQ(h.tmp.read(**backup), row.before);
  }
}

TEST(UpdateJsonConfig, RefusesFilesItCannotKeepAndLeavesThemAlone) {
  struct Row {
    const char* what;
    std::string before;
    bool remove;
    std::string message;  // the path stands for "{}"
  };
  // A `mcpServers` that is present but null is refused like an array or a string, not treated as
  // missing, and this holds for removal too. A byte-order mark is not skipped. Text that is not
  // UTF-8 fails while reading, before parsing, hence the different message.
  const Row rows[] = {
      {"not JSON after stripping", R"({"a": /* x */ })", false, "{} 不是合法 JSON，已放弃修改以保护原配置"},
      {"a byte-order mark", "\xEF\xBB\xBF{}", false, "{} 不是合法 JSON，已放弃修改以保护原配置"},
      {"a top-level array", "[]", false, "{} 顶层不是 JSON 对象，已放弃修改以保护原配置"},
      {"mcpServers an array, adding", R"({"mcpServers": []})", false,
       "{} 中的 mcpServers 不是对象，请手动处理后再重试"},
      {"mcpServers an array, removing", R"({"mcpServers": []})", true,
       "{} 中的 mcpServers 不是对象，请手动处理后再重试"},
      {"mcpServers a string", R"({"mcpServers": "x"})", false,
       "{} 中的 mcpServers 不是对象，请手动处理后再重试"},
      {"mcpServers null", R"({"mcpServers": null})", true,
       "{} 中的 mcpServers 不是对象，请手动处理后再重试"},
      {"not UTF-8", "{\"a\": \"\xff\"}", false, "读取配置失败：{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Home h;
    const auto path = h.file("settings.json", row.before);
    const auto result = ca::update_json_config(path, kConfigUrl, McpEntryStyle::TypeUrl, row.remove, h.clock);
    ASSERT_FALSE(result);
    std::string expected = row.message;
    // Each message in this table contains `{}`; without it `find` would return npos and `replace`
    // would throw.
    expected.replace(expected.find("{}"), 2, path.string());
    EXPECT_EQ(result.error().message(), expected);
    EXPECT_EQ(h.tmp.read(path), row.before);
    // The single name shows that the refusal comes before a backup or temporary file is left in
    // the folder.
    EXPECT_EQ(listed_names(h.home), std::set<std::string>{"settings.json"});
  }
}

// The empty text stands for a missing file, which must not be created. The other file ends in a
// comment that a rewrite would drop, so equal bytes show it was not written.
TEST(UpdateJsonConfig, ARemovalWithoutEntryWritesNothing) {
  for (const char* before : {"", R"({"mcpServers": {"other": {}}} // kept as it is)"}) {
    SCOPED_TRACE(before);
    Home h;
    const auto path = h.home / "mcp.json";
    if (*before) h.file("mcp.json", before);
    const auto result = ca::update_json_config(path, kConfigUrl, McpEntryStyle::TypeUrl, true, h.clock);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, std::nullopt);
    if (*before) {
      EXPECT_EQ(h.tmp.read(path), before);
      EXPECT_EQ(listed_names(h.home), std::set<std::string>{"mcp.json"});
    } else {
      EXPECT_TRUE(listed_names(h.home).empty());
    }
  }
}

TEST(UpdateJsonConfig, AFailedWriteKeepsTheBackupAndTheFile) {
  Home h;
  // A file where the folder of the configuration should be.
  h.file("notdir", "x");
  // `notdir` is a plain file, so no configuration can be created below it. The call must fail and
  // not replace `notdir` with a folder.
  const auto result =
      ca::update_json_config(h.home / "notdir/mcp.json", kConfigUrl, McpEntryStyle::TypeUrl, false, h.clock);
  EXPECT_FALSE(result);
  EXPECT_EQ(h.tmp.read(h.home / "notdir"), "x");
}

TEST(UpdateOpencodeConfig, PutsTheEntryInTheFlatOrTheNestedPlace) {
  struct Row {
    const char* what;
    std::string before;  // empty: no file
    bool remove;
    // In nlohmann-json a braced list whose items are all pairs starting with a string becomes an
    // object, which is why the rows below need so many braces.
    nlohmann::json after;
  };
  // The nested place `mcp.servers` is used when the file has `providers` or when `mcp.servers` is
  // already an object; otherwise the entry goes directly under `mcp`. Only the flat form carries
  // `enabled`. Adding to the nested place also takes out a flat entry, so that two entries with
  // different URLs cannot remain.
  const Row rows[] = {
      {"neither: flat with enabled", "", false,
       {{"mcp", {{"halvane", {{"enabled", true}, {"type", "remote"}, {"url", kConfigUrl}}}}}}},
      {"providers: nested without enabled", R"({"providers": {"p": 1}})", false,
       {{"providers", {{"p", 1}}}, {"mcp", {{"servers", {{"halvane", {{"type", "remote"}, {"url", kConfigUrl}}}}}}}}},
      {"servers an object: nested, the flat entry moved",
       R"({"mcp": {"halvane": {"url": "old"}, "servers": {}}})", false,
       {{"mcp", {{"servers", {{"halvane", {{"type", "remote"}, {"url", kConfigUrl}}}}}}}}},
      {"an entry in both places removed from both",
       R"({"mcp": {"halvane": {}, "servers": {"halvane": {}, "o": 1}}})", true,
       {{"mcp", {{"servers", {{"o", 1}}}}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Home h;
    const auto path = h.home / "opencode.json";
    if (!row.before.empty()) h.file("opencode.json", row.before);
    const auto result = ca::update_opencode_config(path, kConfigUrl, row.remove, h.clock);
    ASSERT_TRUE(result) << result.error().message();
    const std::string written = h.tmp.read(path);
    // Values are compared here, so the rows need not spell out the layout; the next check covers
    // sorting and indentation.
    EXPECT_EQ(nlohmann::json::parse(written), row.after);
    EXPECT_EQ(oracle_layout(written), written);
    // A backup path is returned exactly when a file existed before.
    EXPECT_EQ(result->has_value(), !row.before.empty());
  }
}

TEST(UpdateOpencodeConfig, RefusesWhatItCannotEdit) {
  struct Row {
    const char* before;
    bool remove;
    std::string message;
  };
  // In the second row `providers` selects the nested place, and the string found at `mcp.servers`
  // cannot take an entry. Its message does not name the file, so the path is filled in below only
  // where `{}` occurs.
  const Row rows[] = {
      {R"({"mcp": []})", true, "{} 中的 mcp 不是对象，请手动处理后再重试"},
      {R"({"providers": {}, "mcp": {"servers": "x"}})", false, "mcp.servers 不是对象"},
      {"[1]", false, "{} 顶层不是 JSON 对象，已放弃修改以保护原配置"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.before);
    Home h;
    const auto path = h.file("opencode.json", row.before);
    const auto result = ca::update_opencode_config(path, kConfigUrl, row.remove, h.clock);
    ASSERT_FALSE(result);
    std::string expected = row.message;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path.string());
    EXPECT_EQ(result.error().message(), expected);
    EXPECT_EQ(h.tmp.read(path), row.before);
    EXPECT_EQ(listed_names(h.home), std::set<std::string>{"opencode.json"});
  }

  // Removing from a file without the entry succeeds, returns no backup path and adds nothing to
  // the folder.
  Home h;
  const auto path = h.file("opencode.json", R"({"mcp": {"other": {}}})");
  const auto nothing = ca::update_opencode_config(path, kConfigUrl, true, h.clock);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);
  EXPECT_EQ(listed_names(h.home), std::set<std::string>{"opencode.json"});
}

TEST(JsonEntryState, ReadsTheEntryAndTreatsEveryProblemAsNone) {
  struct Row {
    const char* what;
    std::string text;  // empty: no file
    McpEntryStyle style;
    ca::McpEntryState state;
  };
  using S = ca::McpEntryState;
  // The URL is reported as written, blanks and slash included, while the comparison ignores them;
  // a scheme in capitals still counts as another address. When `mcpServers` is repeated, the last
  // one replaces the earlier one whole, so an entry found only in the first is gone. An error
  // after the entry discards what was already found: the deep row nests 130 arrays inside two
  // objects and yields the empty state.
  const Row rows[] = {
      {"pointing here, commented, trailing slash",
       "{\"mcpServers\": {\"halvane\": {\"url\": \" http://127.0.0.1:8620/mcp/ \",}}} // c",
       McpEntryStyle::TypeUrl, S{" http://127.0.0.1:8620/mcp/ ", true, true}},
      {"another URL", R"({"mcpServers": {"halvane": {"url": "HTTP://127.0.0.1:8620/mcp"}}})",
       McpEntryStyle::TypeUrl, S{"HTTP://127.0.0.1:8620/mcp", true, false}},
      {"no URL of the style's keys", R"({"mcpServers": {"halvane": {"url": 5, "httpUrl": "h"}}})",
       McpEntryStyle::ServerUrl, S{std::nullopt, true, false}},
      {"a non-string key passed over", R"({"mcpServers": {"halvane": {"url": 5, "httpUrl": "h"}}})",
       McpEntryStyle::TypeUrl, S{"h", true, false}},
      {"no file", "", McpEntryStyle::TypeUrl, S{}},
      {"not JSON", "{", McpEntryStyle::TypeUrl, S{}},
      {"an array", "[]", McpEntryStyle::TypeUrl, S{}},
      {"servers not an object", R"({"mcpServers": []})", McpEntryStyle::TypeUrl, S{}},
      {"entry not an object", R"({"mcpServers": {"halvane": "u"}})", McpEntryStyle::TypeUrl, S{}},
      // The entry is looked up while reading: the whole file still counts.
      {"repeated servers, the last wins",
       R"({"mcpServers": {"halvane": {"url": "u"}}, "mcpServers": {"other": {}}})",
       McpEntryStyle::TypeUrl, S{}},
      {"repeated entry, the last wins",
       R"({"mcpServers": {"halvane": {"url": "u"}, "halvane": {"url": "http://127.0.0.1:8620/mcp"}}})",
       McpEntryStyle::TypeUrl, S{"http://127.0.0.1:8620/mcp", true, true}},
      {"escaped names", R"({"mcp\u0053ervers": {"halv\u0061ne": {"url": "u"}}})",
       McpEntryStyle::TypeUrl, S{"u", true, false}},
      {"broken after the entry", R"({"mcpServers": {"halvane": {"url": "u"}}, "x": tru})",
       McpEntryStyle::TypeUrl, S{}},
      {"nested deeper than a document may be, after the entry",
       R"({"mcpServers": {"halvane": {"url": "u"}, "deep": )" + std::string(130, '[') +
           std::string(130, ']') + "}}",
       McpEntryStyle::TypeUrl, S{}},
      {"commented and repeated", "{\"mcpServers\": {\"halvane\": {\"url\": \"u\"},}, /* c */ "
       "\"mcpServers\": {\"halvane\": {\"url\": \"v\"}}}",
       McpEntryStyle::TypeUrl, S{"v", true, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Home h;
    const auto path = h.home / "mcp.json";
    if (!row.text.empty()) h.file("mcp.json", row.text);
    EXPECT_EQ(ca::json_entry_state(path, kConfigUrl, row.style), row.state);
  }
}

// There are three outcomes: nullopt when no entry object is found or the file does not parse, an
// empty string when the entry exists without a usable URL, as with `url` 1, and otherwise the URL.
// With entries in both places the flat one is reported, so `a` wins over `b`.
TEST(ServersEntryState, ReadsOpencodesEntryFlatFirst) {
  struct Row {
    const char* text;
    std::optional<std::string> url;
  };
  const Row rows[] = {
      {R"({"mcp": {"halvane": {"url": "a"}, "servers": {"halvane": {"url": "b"}}}})", "a"},
      {R"({"mcp": {"servers": {"halvane": {"url": "b"}}}})", "b"},
      {R"({"mcp": {"halvane": {"url": 1}}})", ""},
      {R"({"mcp": {"halvane": "a"}})", std::nullopt},
      {R"({"mcp": []})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& row : rows) {
    Home h;
    EXPECT_EQ(ca::servers_entry_state(h.file("o.json", row.text)), row.url) << row.text;
  }
}

}  // namespace
