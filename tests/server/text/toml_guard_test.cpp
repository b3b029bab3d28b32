// Where the TOML reader would test a character of its three faulty blocks:
// between tokens, after values and bare keys, after a backslash in a
// multi-line basic string; never inside other strings or comments.

#include "server/text/toml_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using halvane::text::toml_reader_trap;

// The expected finding. Line and column count from 1, and a column is one code point, not one
// byte.
struct Trap {
  std::size_t line;
  std::size_t column;
  char32_t code_point;
};

TEST(TomlReaderTrap, FindsOnlyThePlacesTheReaderTests) {
  struct Row {
    const char* what;
    std::string text;
    std::optional<Trap> trap;
  };
  const Row rows[] = {
      {"a bare key", "\u00e9 = 1\n", Trap{1, 1, 0xE9}},
      {"after a value", "a = 1\u00e9\n", Trap{1, 6, 0xE9}},
      {"in leading white space", "  \u0400x = 1\n", Trap{1, 3, 0x400}},
      {"on a later line, columns in code points", "a = \"\u4e2d\u6587\"\nb = \u2c8e\n",
       Trap{2, 5, 0x2C8E}},
      {"in a table header", "[\u00e9]\n", Trap{1, 2, 0xE9}},
      {"after a bare key in a header", "[a\u3001]\n", Trap{1, 3, 0x3001}},
      {"after a closing four-quote string", "a = \"\"\"x\"\"\"\"\n\u00e9 = 1\n", Trap{2, 1, 0xE9}},
      {"escaped in a multi-line basic string", "a = \"\"\"\\\u00e9\"\"\"\n", Trap{1, 9, 0xE9}},
      {"after a line-ending backslash", "a = \"\"\"x\\  \r\n\n  \u00e9\"\"\"\n", Trap{3, 3, 0xE9}},
      {"a comment", "# caf\u00e9 \u3001\u3002\n", std::nullopt},
      {"a basic string", "a = \"caf\u00e9 \\\" \u00e9\"\n", std::nullopt},
      {"a literal string", "a = 'caf\u00e9'\n", std::nullopt},
      {"a quoted key", "\"k\u00e9\" = 1\n", std::nullopt},
      {"a multi-line literal string", "a = '''\n\u00e9\\\n\u00e9'''\n", std::nullopt},
      {"a multi-line basic string", "a = \"\"\"\n\u00e9 \"\" \u00e9\n\"\"\"\n", std::nullopt},
      {"after an escaped backslash", "a = \"\"\"\\\\\u00e9\"\"\"\n", std::nullopt},
      {"white space the reader knows", "\u00a0\u3000\ufeffa = 1\n", std::nullopt},
      {"beside the blocks", "a = 1\u049a\u2c5d\u3058\ufb25\n", std::nullopt},
      {"a byte that is not UTF-8", "\xe9 = 1\n", std::nullopt},
      {"the blocks' edges", "\u00a1", Trap{1, 1, 0xA1}},
      {"the last of the first block", "\u0499", Trap{1, 1, 0x499}},
      {"the second block", "\u2c5e", Trap{1, 1, 0x2C5E}},
      {"the end of the second block", "\u3057", Trap{1, 1, 0x3057}},
      {"the third block", "\ufb26", Trap{1, 1, 0xFB26}},
      {"the end of the third block", "\ufefe", Trap{1, 1, 0xFEFE}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto got = toml_reader_trap(row.text);
    // Ends the test when just one side has a trap, so past the continue both optionals hold a
    // value.
    ASSERT_EQ(got.has_value(), row.trap.has_value());
    if (!got) continue;
    EXPECT_EQ(got->line, row.trap->line);
    EXPECT_EQ(got->column, row.trap->column);
    // Cast so that a failure prints plain numbers rather than characters.
    EXPECT_EQ(static_cast<std::uint32_t>(got->code_point), static_cast<std::uint32_t>(row.trap->code_point));
  }
}

}  // namespace
