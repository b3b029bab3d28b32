#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/expected_list.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/unicode_case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace {

using quarn_core::text::ascii_iequals;
using quarn_core::text::contains_white_space;
using quarn_core::text::to_ascii_lower;
using quarn_core::text::trim;
using quarn_core::text::trim_end;
using quarn_core::text::trim_start;
using quarn_core::text::unicode_lower;

std::string utf8(char32_t c) {
  std::string out;
  quarn_core::text::append_utf8(out, c);
  return out;
}

std::vector<char32_t> white_space_points() {
  std::vector<char32_t> v;
  for (char32_t c = 0x09; c <= 0x0D; ++c) v.push_back(c);
  for (char32_t c : {0x20, 0x85, 0xA0, 0x1680}) v.push_back(c);
  for (char32_t c = 0x2000; c <= 0x200A; ++c) v.push_back(c);
  for (char32_t c : {0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) v.push_back(c);
  return v;
}

TEST(WhiteSpace, EveryListedPointIsRemovedAtEitherEndAndFoundInside) {
  for (const char32_t c : white_space_points()) {
    const std::string ws = utf8(c);
    EXPECT_EQ(trim(ws + "泵" + ws), "泵") << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trim_start(ws + "a" + ws), "a" + ws) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trim_end(ws + "a" + ws), ws + "a") << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(contains_white_space("D" + ws + "100")) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimTable) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"", ""},
      {"  a b  ", "a b"},        // inner blanks stay
      {"a\u3000b", "a\u3000b"},  // inner ideographic space stays
      {"\u3000", ""},
      {"\u3000\u3000\u3000", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space: not White_Space
      {"\ufeffx\ufeff", "\ufeffx\ufeff"},  // byte-order mark
      {"\u180ex\u180e", "\u180ex\u180e"},  // Mongolian vowel separator
      {" 开\u3000", "开"},                 // ends in a 3-byte non-space
      {" \u00e9", "\u00e9"},               // ends in a 2-byte non-space
      {"\U0001F600 ", "\U0001F600"},       // a 4-byte character is kept whole
      {" \u2000\u2001", ""},               // shares lead bytes with U+3000's neighbours
      {"\u3001 ", "\u3001"},               // U+3001 is punctuation, not space
      {"x\xe3\x80", "x\xe3\x80"},          // a cut sequence at the end is kept
      {"\xe3\x80 x", "\xe3\x80 x"},        // and at the start
      // Overlong forms of white space are invalid bytes, not white space.
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},              // U+0020 in two bytes
      {"\xc0\x89x\xc1\x89", "\xc0\x89x\xc1\x89"},              // U+0009 behind C0 and C1
      {"\xe0\x80\xa0x\xe0\x80\xa0", "\xe0\x80\xa0x\xe0\x80\xa0"},  // U+0020 in three bytes
      {"\xe0\x82\xa0x\xe0\x82\x85", "\xe0\x82\xa0x\xe0\x82\x85"},  // U+00A0, U+0085
      {" \xc0\xa0 x \xe0\x80\xa0 ", "\xc0\xa0 x \xe0\x80\xa0"},  // real blanks around them go
  };
  for (const auto& r : rows) EXPECT_EQ(trim(r.in), r.out) << r.in;
}

TEST(WhiteSpace, ContainsFindsOnlyWhiteSpace) {
  struct Row {
    std::string in;
    bool found;
  };
  const Row rows[] = {
      {"", false},
      {"D100", false},
      {"泵站开\u3001", false},
      {"\u200b\ufeff\u180e", false},
      {"a\xe3\x80", false},    // cut sequence
      {"\xe3\x80\x20", true},  // a real blank after a cut sequence
      {"a\u3000", true},
      {"a\xc0\xa0" "b\xc0\x89" "c\xc1\x85", false},  // overlong two-byte forms
      {"a\xe0\x80\xa0" "b\xe0\x82\xa0" "c\xe0\x80\x8a", false},  // overlong three-byte forms
      {"\xe0\x80\xa0\xc2\xa0", true},  // a real U+00A0 after an overlong one
  };
  for (const auto& r : rows) EXPECT_EQ(contains_white_space(r.in), r.found) << r.in;
}

TEST(AsciiCase, LowersOnlyAsciiLetters) {
  EXPECT_EQ(to_ascii_lower("CRITICAL Ärger ÉTÉ @[`{"), "critical Ärger ÉtÉ @[`{");
  EXPECT_EQ(to_ascii_lower("紧急 STOP"), "紧急 stop");
}

TEST(AsciiCase, EqualsIgnoringOnlyAsciiLetterCase) {
  struct Row {
    std::string_view a, b;
    bool equal;
  };
  const Row rows[] = {
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"websocket", "WebSocket", true},
      {"inf", "infinity", false},  // a prefix is not equal
      {"@[\\", "`{|", false},      // 0x20 apart but not letters
      {"ÉTÉ", "été", false},       // non-ASCII bytes compare exactly
      {"紧急 STOP", "紧急 stop", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ascii_iequals(r.a, r.b), r.equal) << r.a << " / " << r.b;
    EXPECT_EQ(ascii_iequals(r.b, r.a), r.equal) << r.b << " / " << r.a;
  }
}

TEST(UnicodeCase, LowersByTheDefaultMapping) {
  struct Row {
    std::string_view in, out;
  };
  const Row rows[] = {
      {"MPa", "mpa"},
      {"°C", "°c"},
      {"MΩ", "mω"},
      {"\u2126", "ω"},                  // OHM SIGN
      {"\u212A", "k"},                  // KELVIN SIGN
      {"\u0130", "i\u0307"},            // two code points out of one
      {"ΟΔΟΣ", "οδο\u03C2"},            // final sigma at the word's end
      {"ΣΑ ΟΔΟΣ.", "σα οδο\u03C2."},    // a sigma that starts a word is not final
      {"℃", "℃"},                       // DEGREE CELSIUS has no lower case
      {"ＭＰａ", "ｍｐａ"},             // full width lowers to full width
      {"出水压力 泵2", "出水压力 泵2"},
      {"", ""},
      {"\xFF" "AΩ", "\uFFFD" "aω"},     // an invalid byte first, the rest still lowered
      {"A\xE6\x97", "a\uFFFD"},         // a cut sequence is one replacement
  };
  for (const auto& r : rows) EXPECT_EQ(unicode_lower(r.in), r.out) << r.in;
}

TEST(ExpectedList, FormsByCount) {
  EXPECT_EQ(quarn_core::expected_list({"a"}), "`a`");
  EXPECT_EQ(quarn_core::expected_list({"sim", "ulto"}), "`sim` or `ulto`");
  EXPECT_EQ(quarn_core::expected_list({"listen", "data_dir", "log_level", "log_retention_days"}),
            "one of `listen`, `data_dir`, `log_level`, `log_retention_days`");
}

}  // namespace
