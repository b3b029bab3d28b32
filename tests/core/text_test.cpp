#include <gtest/gtest.h>

#include "core/expected_list.hpp"
#include "core/text/white_space.hpp"

namespace {

using quarn_core::text::trim_white_space;

TEST(WhiteSpaceTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r", "x"},
      {"\u3000泵\u3000", "泵"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u0085a\u00a0", "a"},
      {"a\u3000b", "a\u3000b"},  // inside stays
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\u3000\u3000", ""},
      {"x\xe3\x80", "x\xe3\x80"},  // a cut sequence at the end is kept
  };
  for (const auto& r : rows) EXPECT_EQ(trim_white_space(r.in), r.out) << r.in;
}

TEST(ExpectedList, FormsByCount) {
  EXPECT_EQ(quarn_core::expected_list({"a"}), "`a`");
  EXPECT_EQ(quarn_core::expected_list({"sim", "ulto"}), "`sim` or `ulto`");
  EXPECT_EQ(quarn_core::expected_list({"listen", "data_dir", "log_level", "log_retention_days"}),
            "one of `listen`, `data_dir`, `log_level`, `log_retention_days`");
}

}  // namespace
