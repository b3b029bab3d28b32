#include <gtest/gtest.h>

#include <string>

#include "core/text/utf8.hpp"

namespace {

using namespace quarn_core::text;

TEST(Utf8, Validation) {
  struct Row {
    std::string text;
    std::size_t first_invalid;
  };
  constexpr auto ok = std::string::npos;
  const Row rows[] = {
      {"", ok},
      {"plain ascii text, long enough for word steps", ok},
      {"汉字 é 😀", ok},
      {"\xF4\x8F\xBF\xBF", ok},  // U+10FFFF
      {"\xEF\xBF\xBD", ok},      // U+FFFD itself
      {"abc\xC0\x80", 3},        // overlong NUL
      {"\xE0\x9F\xBF", 0},       // overlong three-byte form
      {"ab\xED\xA0\x80", 2},     // encoded surrogate
      {"\xF4\x90\x80\x80", 0},   // above U+10FFFF
      {"12345678\xE6\xB1", 8},   // cut at the end, after a word of ASCII
      {"\x80", 0},               // stray continuation byte
      {"a\xFF", 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(find_invalid_utf8(r.text), r.first_invalid) << r.text;
    EXPECT_EQ(is_valid_utf8(r.text), r.first_invalid == ok) << r.text;
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"汉字", "汉字"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE6\xB1", fffd},  // one cut sequence, one replacement
      {"\xE6\xB1x", fffd + "x"},
      {"\xC0\x80", fffd + fffd},             // C0 never starts a sequence
      {"\xED\xA0\x80", fffd + fffd + fffd},  // ED A0 is no valid prefix
      {"\xF0\x9F\x98", fffd},
  };
  for (const auto& r : rows) EXPECT_EQ(to_utf8_lossy(r.in), r.out) << r.in;
}

TEST(Utf8, CountAndCutByCharacters) {
  std::string han;
  for (int i = 0; i < 300; ++i) han += "汉";
  EXPECT_EQ(count_chars(han), 300u);
  EXPECT_EQ(cut_chars(han, 120).size(), 360u);
  EXPECT_EQ(cut_chars(han, 1000), han);
  EXPECT_EQ(cut_chars(han, 0), "");

  const std::string mixed = "a汉é😀b";  // 1, 3, 2, 4 and 1 bytes
  EXPECT_EQ(count_chars(mixed), 5u);
  const std::size_t sizes[] = {0, 1, 4, 6, 10, 11};
  for (std::size_t n = 0; n <= 5; ++n) {
    const auto cut = cut_chars(mixed, n);
    EXPECT_EQ(cut.size(), sizes[n]) << n;
    EXPECT_TRUE(is_valid_utf8(cut)) << n;  // never splits a sequence
  }
  // An invalid byte counts as one character.
  EXPECT_EQ(count_chars("a\xFF\xE6\xB1"), 4u);
}

TEST(Utf8, Encode) {
  std::string s;
  for (char32_t c : {U'A', U'é', U'汉', U'😀', U'\U0010FFFF'}) append_utf8(s, c);
  EXPECT_EQ(s, "Aé汉😀\xF4\x8F\xBF\xBF");
}

}  // namespace
