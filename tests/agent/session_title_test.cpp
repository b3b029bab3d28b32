#include <gtest/gtest.h>

#include <string>

#include "agent/store/session_title.hpp"
#include "support/text_cases.hpp"

namespace {

using quarn_agent::store::session_title;

using halvane_test::repeat;

TEST(SessionTitle, JoinsWordsAndCutsByCharacters) {
  const std::string han24 = repeat("汉", 24);
  const struct Row {
    std::string text;
    std::string title;
  } rows[] = {
      {"", "新对话"},
      {" \t\r\n\v\f", "新对话"},
      {"\u2028", "新对话"},
      {"\u3000\u00a0\u0085\u2029", "新对话"},
      {"  查看\t报警\n\n列表 ", "查看 报警 列表"},
      {"a\u3000b\u00a0c\u2028d\u205fe\u1680f\u200ag", "a b c d e f g"},
      // Zero-width space and invalid bytes are not white space.
      {"a\u200bb \xff c", "a\u200bb \xff c"},
      {han24, han24},
      {han24 + " \t", han24},
      {han24 + "字", han24 + "…"},
      {repeat("abc ", 6), "abc abc abc abc abc abc"},
      // 45 characters given, 23 after joining: kept whole.
      {repeat("x   ", 11) + "x", repeat("x ", 11) + "x"},
      // 13 words of one letter join to 25 characters: cut, the ellipsis after the 24th.
      {repeat("y\t", 12) + "y", repeat("y ", 12) + "…"},
  };
  for (const Row& r : rows) EXPECT_EQ(session_title(r.text), r.title) << r.text;
}

}  // namespace
