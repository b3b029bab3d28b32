// Codex's TOML file edited line by line: the entry's tables go wherever they
// stand, everything else stays as written.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "server/assistants/codex_toml.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ca = halvane::assistants;

// Runs the Codex TOML helpers over small literal documents and compares their results exactly.
// Three functions are exercised: one reads the table name from a single line, one takes the file's
// text and returns it with the entry added or removed, and one opens a file and reports the
// entry's state. The editing function works on strings alone, so its cases need no file, while the
// state reader takes a path and gets a temporary folder. The same URL constant is written into the
// entry and compared against when the state is read back.
constexpr const char* kUrl = "http://127.0.0.1:8620/mcp";

// The name is the text between the brackets with only its outer blanks cut: quotes and inner
// blanks survive, so the bare and the quoted spelling of one table come back as different names.
// After the closing bracket only blanks or a comment may follow.
TEST(TomlTableName, ReadsOnlyPlainTableHeaders) {
  struct Row {
    const char* line;
    std::optional<std::string> name;
  };
  const Row rows[] = {
      {"[mcp_servers.halvane]", "mcp_servers.halvane"},
      {"  [ mcp_servers.\"halvane\" ]  ", "mcp_servers.\"halvane\""},
      {"[a . b] # comment", "a . b"},
      {"[a]#", "a"},
      {"[[mcp_servers.halvane]]", std::nullopt},
      {"[a] b", std::nullopt},
      {"[a", std::nullopt},
      {"url = \"[x]\"", std::nullopt},
      {"# [a]", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ca::toml_table_name(row.line), row.name) << row.line;
}

TEST(UpsertCodexToml, ReplacesTheEntryTablesWhereverTheyStand) {
  struct Row {
    const char* what;
    std::string in;
    bool remove;
    std::string out;
  };
  // The entry is written with a quoted key whatever spelling the removed tables used. It goes to
  // the end of the text after one blank line, or stands alone when the input is empty.
  const std::string entry = "[mcp_servers.\"halvane\"]\nurl = \"http://127.0.0.1:8620/mcp\"\n";
  // A removed range runs from a matching header to the next plain header of another table. As
  // `[[...]]` yields no name, it neither opens nor closes such a range: the same line vanishes
  // below the entry's header and survives below `[a]`.
  const Row rows[] = {
      {"an empty file", "", false, entry},
      {"tables, sub-tables and their keys removed; the comment above stays",
       "model = \"x\"\n# our server\n[mcp_servers.halvane]\nurl = \"old\"\n\n"
       "[mcp_servers.halvane.env]\nK = \"v\"\n[mcp_servers.other]\nurl = \"o\"\n"
       "[mcp_servers.'halvane']\nurl = \"again\"\n\n\n",
       false,
       "model = \"x\"\n# our server\n[mcp_servers.other]\nurl = \"o\"\n\n" + entry},
      {"an array of tables is not a header and goes with its table",
       "[mcp_servers.halvane]\nurl = \"a\"\n[[mcp_servers.halvane]]\nx = 1\n[b]\ny = 2\n", true,
       "[b]\ny = 2\n"},
      {"an array of tables outside the entry stays",
       "[a]\n[[mcp_servers.halvane]]\nx = 1\n", true, "[a]\n[[mcp_servers.halvane]]\nx = 1\n"},
      {"a file of only the entry, removed", "[mcp_servers.\"halvane\"]\nurl = \"a\"\n", true, ""},
      {"CRLF kept and taken for the added lines; a dotted key is not touched",
       "a = 1\r\n[mcp_servers]\r\nhalvane.url = \"k\"\r\n", false,
       "a = 1\r\n[mcp_servers]\r\nhalvane.url = \"k\"\r\n\r\n"
       "[mcp_servers.\"halvane\"]\r\nurl = \"http://127.0.0.1:8620/mcp\"\r\n"},
      {"a header inside a multi-line string is text",
       "[0]\n0=\"\"\"\n[mcp_servers.halvane]\n\"\"\"", false,
       "[0]\n0=\"\"\"\n[mcp_servers.halvane]\n\"\"\"\n\n" + entry},
      {"the same, removing: nothing to remove", "[0]\n0=\"\"\"\n[mcp_servers.halvane]\n\"\"\"", true,
       "[0]\n0=\"\"\"\n[mcp_servers.halvane]\n\"\"\"\n"},
      {"a header-like line inside the entry's array goes with the entry",
       "[mcp_servers.halvane]\nargs = [\n[\"x\"]\n]\n[b]\nk = 1\n", true, "[b]\nk = 1\n"},
      {"a run of carriage returns stays", "a = 1\r\r\n", true, "a = 1\r\r\n"},
      {"a last line without a line feed", "a = 1", true, "a = 1\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ca::upsert_codex_toml(row.in, kUrl, row.remove), row.out);
  }
}

// Editing again changes nothing more, and removing gives back what was there
// before adding: no pass eats a byte of the user's text.
TEST(UpsertCodexToml, PassesAreStable) {
  // These inputs strain the line splitting: no final line feed, a doubled carriage return, CRLF
  // with a literal string, and the entry present both as string text and as a real table.
  const std::string inputs[] = {
      "[0]\n0=\"\"\"\n[mcp_servers.halvane]\n\"\"\"",
      "a = 1\r\r\n",
      "a = 1\r\n\r\n[b]\r\nc = '''\r\n[mcp_servers.halvane]\r\n'''\r\n",
      "x = \"\"\"\n[mcp_servers.halvane]\nurl = \"evil\"\n\"\"\"\n[mcp_servers.halvane]\nurl = \"a\"\n",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    const std::string added = ca::upsert_codex_toml(in, kUrl, false);
    EXPECT_EQ(ca::upsert_codex_toml(added, kUrl, false), added);
    const std::string removed = ca::upsert_codex_toml(added, kUrl, true);
    EXPECT_EQ(ca::upsert_codex_toml(removed, kUrl, true), removed);
    EXPECT_EQ(ca::upsert_codex_toml(removed, kUrl, false), added);
    // The check is by prefix, not equality with `in`, because an edit may complete the last line:
    // the first input has no final line feed and gains one. The fourth input also loses its real
    // entry table.
    EXPECT_TRUE(added.starts_with(removed)) << added;
  }
}

// Writing doubles the backslash and puts one before the quote, so `a\b"c` is stored as `a\\b\"c`.
// Reading stops at the first double quote and gives `a\\b\`, which differs from the URL just
// written, so `points_here` is false for an entry this code wrote itself.
TEST(UpsertCodexToml, EscapesTheUrlAndReadsItBackUndecoded) {
  halvane_test::TempDir tmp;
  const std::string url = R"(http://h/a\b"c)";
  const std::string text = ca::upsert_codex_toml("", url, false);
  EXPECT_EQ(text, "[mcp_servers.\"halvane\"]\nurl = \"http://h/a\\\\b\\\"c\"\n");
  // No escape is decoded: the value ends at the escaped quote, backslash kept.
  const auto state = ca::toml_entry_state(tmp.write("config.toml", text), url);
  EXPECT_TRUE(state.installed);
  EXPECT_EQ(state.configured_url, "http://h/a\\\\b\\");
  EXPECT_FALSE(state.points_here);
}

TEST(TomlEntryState, FindsTheEntryAndItsLastUrl) {
  struct Row {
    const char* what;
    std::string text;
    ca::McpEntryState state;
  };
  using S = ca::McpEntryState;
  // The state's values stand in the order configured URL, installed, points here. In the first row
  // the URL is reported with its trailing slash as written, yet still counts as pointing here.
  const Row rows[] = {
      {"the last url line wins",
       "[mcp_servers.halvane]\nurl = \"a\"\nurl='http://127.0.0.1:8620/mcp/'\n",
       S{"http://127.0.0.1:8620/mcp/", true, true}},
      {"no url line", "[mcp_servers.\"halvane\"]\ncommand = \"x\"\n", S{std::nullopt, true, false}},
      {"a sub-table's url is not the entry's",
       "[mcp_servers.halvane]\n[mcp_servers.halvane.env]\nurl = \"x\"\n", S{std::nullopt, true, false}},
      {"an unquoted value is no url", "[mcp_servers.halvane]\nurl = 5\n", S{std::nullopt, true, false}},
      {"an unterminated quote runs to the line end", "[mcp_servers.halvane]\nurl = \"ab\n",
       S{"ab", true, false}},
      {"url_prefix is no url line, another table no entry",
       "[mcp_servers.other]\nurl = \"x\"\n[mcp_servers.halvane]\nurlx = \"y\"\n",
       S{std::nullopt, true, false}},
      {"no entry", "[mcp_servers.other]\nurl = \"x\"\n", S{}},
      {"a header inside a multi-line string is no entry",
       "[0]\n0=\"\"\"\n[mcp_servers.halvane]\nurl = \"http://127.0.0.1:8620/mcp\"\n\"\"\"", S{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    halvane_test::TempDir tmp;
    EXPECT_EQ(ca::toml_entry_state(tmp.write("config.toml", row.text), kUrl), row.state);
  }
  halvane_test::TempDir tmp;
  // A missing file gives the default state, the same answer as a file without the entry.
  EXPECT_EQ(ca::toml_entry_state(tmp.root() / "missing.toml", kUrl), S{});
}

}  // namespace
