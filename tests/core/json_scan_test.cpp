// The block scanners of the reader: strings are passed 16 bytes at a time with
// UTF-8 checked on the way, so every piece of a string (escapes, multi-byte
// characters, bad sequences, controls) is placed at every offset from a block
// start and every distance from the end of the input, and read by the tree
// parser, as a key and by the skipper. Generated strings are checked against
// nlohmann-json, and their faults at the exact byte. Decimal numbers short
// enough for the exact fast path must read as from_chars reads them.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json/reader.hpp"

namespace {

using namespace quarn_core::json;

// A piece of string text: what it decodes to, or the fault it raises at the
// byte `fault` (counted within the piece).
struct Piece {
  std::string text;
  std::string decoded;
  std::optional<Syntax> error = std::nullopt;
  std::size_t fault = 0;
};

const Piece kPieces[] = {
    {R"(\n)", "\n"},
    {R"(\")", "\""},
    {R"(\\)", "\\"},
    {R"(\u00e9)", "\xC3\xA9"},
    {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
    {"\xC3\xA9", "\xC3\xA9"},
    {"\xE4\xB8\x80", "\xE4\xB8\x80"},
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
    {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, below the surrogates
    {"锅炉房出口温度一号泵站包装线", "锅炉房出口温度一号泵站包装线"},
    {"\xC3(", "", Syntax::invalid_unicode_code_point, 0},
    {"\xC0\x80", "", Syntax::invalid_unicode_code_point, 0},          // overlong
    {"\xE0\x9F\xBF", "", Syntax::invalid_unicode_code_point, 0},      // overlong
    {"\xED\xA0\x80", "", Syntax::invalid_unicode_code_point, 0},      // surrogate
    {"\xF4\x90\x80\x80", "", Syntax::invalid_unicode_code_point, 0},  // above U+10FFFF
    {"\xF8\x88\x80\x80\x80", "", Syntax::invalid_unicode_code_point, 0},
    {"\x80", "", Syntax::invalid_unicode_code_point, 0},
    {"\xC3\xA9\xFF", "", Syntax::invalid_unicode_code_point, 2},
    {"\xE4\xB8", "", Syntax::invalid_unicode_code_point, 0},  // cut by what follows
    {"\xE4\xB8\\n", "", Syntax::invalid_unicode_code_point, 0},
    {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},                                         // U+FFFF
    {"\xE4\xB8\x80\xE4\xB8", "", Syntax::invalid_unicode_code_point, 3},      // a run, cut
    {"\xE4\xB8\x80\xE4\xB8(", "", Syntax::invalid_unicode_code_point, 3},     // third not 80-BF
    {"\xE4\xB8\x80\xE4\xC0\x80", "", Syntax::invalid_unicode_code_point, 3},  // second not 80-BF
    {"\x01", "", Syntax::control_character_while_parsing_string, 0},
    {"\x1F", "", Syntax::control_character_while_parsing_string, 0},
    {"a\tb", "", Syntax::control_character_while_parsing_string, 1},
    {"\xC3\xA9\n", "", Syntax::control_character_while_parsing_string, 2},
    {R"(\q)", "", Syntax::invalid_escape, 1},
};

Position position_in(std::string_view text, std::size_t offset) {
  Position p;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Checks a document holding one string whose content starts at `start`.
void expect_string(const std::string& doc, std::size_t start, const std::string& decoded,
                   std::optional<Syntax> error, std::size_t fault, bool as_key) {
  auto v = parse(doc);
  auto skipped = skip_document(doc);
  if (!error) {
    ASSERT_TRUE(v) << doc << ": " << v.error().text();
    if (as_key) {
      ASSERT_EQ(v->as_object().size(), 1u);
      EXPECT_EQ(v->as_object().begin()->first, decoded) << doc;
    } else {
      EXPECT_EQ(v->as_string(), decoded) << doc;
    }
    EXPECT_TRUE(skipped) << doc;
    return;
  }
  const Position want = position_in(doc, start + fault + 1);
  for (const ReadError* e : {v ? nullptr : &v.error(), skipped ? nullptr : &skipped.error()}) {
    ASSERT_NE(e, nullptr) << doc;
    EXPECT_EQ(e->message(), syntax_message(*error)) << doc;
    EXPECT_EQ(e->position(), want) << doc << ": " << e->text();
  }
}

TEST(JsonScan, EveryPieceAtEveryBlockOffset) {
  for (const Piece& piece : kPieces) {
    for (std::size_t before = 0; before < 32; ++before) {
      for (std::size_t after = 0; after < 32; ++after) {
        const std::string body = std::string(before, 'a') + piece.text + std::string(after, 'b');
        const std::string decoded =
            std::string(before, 'a') + piece.decoded + std::string(after, 'b');
        // The string alone, ending the input; then as a key, inside a document
        // that starts on a later line.
        expect_string('"' + body + '"', 1 + before, decoded, piece.error, piece.fault, false);
        expect_string("\n \n  {\"" + body + "\": 1}", 7 + before, decoded, piece.error, piece.fault,
                      true);
      }
    }
  }
}

// A string that never ends is reported at the end, even past a bad sequence,
// since the run is checked when it ends; a control byte ends a run itself.
TEST(JsonScan, UnterminatedStringAfterFault) {
  for (std::size_t before = 0; before < 32; ++before) {
    for (std::size_t after = 0; after < 20; ++after) {
      const std::string pad(before, 'a');
      const std::string tail(after, 'b');
      for (const std::string doc : {'"' + pad + "\xFF" + tail, "[\"" + pad + "\xE4\xB8" + tail}) {
        auto v = parse(doc);
        auto skipped = skip_document(doc);
        for (const ReadError* e :
             {v ? nullptr : &v.error(), skipped ? nullptr : &skipped.error()}) {
          ASSERT_NE(e, nullptr) << doc;
          EXPECT_EQ(e->message(), "EOF while parsing a string") << doc;
          EXPECT_EQ(e->position(), position_in(doc, doc.size())) << doc;
        }
      }
      const std::string doc = '"' + pad + "\xFF" + tail + "\x02" + tail;
      auto r = parse(doc);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "invalid unicode code point");
      EXPECT_EQ(r.error().position(), position_in(doc, 2 + before));
    }
  }
}

// Random strings of pieces, valid ones compared with nlohmann's reading of the
// same text; each faulty one carries its first fault at a known byte.
TEST(JsonScan, GeneratedStringsAgainstOracle) {
  std::mt19937_64 rng(20261219);
  std::vector<const Piece*> valid, faulty;
  for (const Piece& p : kPieces) (p.error ? faulty : valid).push_back(&p);
  for (int round = 0; round < 3000; ++round) {
    std::string doc = "[";
    std::vector<std::string> expected;
    std::optional<Syntax> error;
    std::size_t fault_at = 0;
    const int strings = 1 + static_cast<int>(rng() % 4);
    const bool with_fault = rng() % 3 == 0;
    const int faulty_string = static_cast<int>(rng() % static_cast<std::uint64_t>(strings));
    for (int s = 0; s < strings; ++s) {
      if (s > 0) doc += rng() % 2 ? ",\n  " : ",";
      doc += '"';
      std::string decoded;
      const int parts = static_cast<int>(rng() % 8);
      const int fault_part = static_cast<int>(rng() % 8);
      for (int k = 0; k < parts || (with_fault && s == faulty_string && k <= fault_part); ++k) {
        const std::string run(rng() % 40, static_cast<char>('c' + rng() % 20));
        doc += run;
        decoded += run;
        if (with_fault && s == faulty_string && k == fault_part && !error) {
          const Piece& p = *faulty[rng() % faulty.size()];
          error = p.error;
          fault_at = doc.size() + p.fault;
          doc += p.text;
        } else {
          const Piece& p = *valid[rng() % valid.size()];
          doc += p.text;
          decoded += p.decoded;
        }
      }
      doc += '"';
      expected.push_back(decoded);
    }
    doc += "]";
    auto ours = parse(doc);
    if (error) {
      ASSERT_FALSE(ours) << doc;
      EXPECT_EQ(ours.error().message(), syntax_message(*error)) << doc;
      EXPECT_EQ(ours.error().position(), position_in(doc, fault_at + 1)) << doc;
      auto skipped = skip_document(doc);
      ASSERT_FALSE(skipped);
      EXPECT_EQ(skipped.error(), ours.error());
      EXPECT_FALSE(nlohmann::json::accept(doc)) << doc;
      continue;
    }
    ASSERT_TRUE(ours) << doc << ": " << ours.error().text();
    const auto oracle = nlohmann::json::parse(doc);
    ASSERT_EQ(ours->as_array().size(), oracle.size());
    for (std::size_t i = 0; i < oracle.size(); ++i) {
      EXPECT_EQ(ours->as_array()[i].as_string(), oracle[i].get<std::string>()) << doc;
      EXPECT_EQ(ours->as_array()[i].as_string(), expected[i]) << doc;
    }
  }
}

// Short decimals take the exact path, longer ones and large scales from_chars;
// both must give the bits from_chars gives for the same text.
TEST(JsonScan, DecimalsReadAsFromChars) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200000; ++round) {
    std::string text = rng() % 4 == 0 ? "-" : "";
    const int int_digits = static_cast<int>(rng() % 12);
    const int frac_digits = static_cast<int>(rng() % 12);
    if (int_digits == 0) {
      text += '0';
    } else {
      text += static_cast<char>('1' + rng() % 9);
      for (int i = 1; i < int_digits; ++i) text += static_cast<char>('0' + rng() % 10);
    }
    const bool exponent = rng() % 3 == 0;
    if (frac_digits > 0 || !exponent) {
      text += '.';
      for (int i = 0; i < std::max(frac_digits, 1); ++i)
        text += static_cast<char>('0' + rng() % 10);
    }
    if (exponent) text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    Reader r(text);
    auto s = r.read_scalar();
    ASSERT_TRUE(s) << text;
    ASSERT_EQ(s->number.kind, NumberKind::f64) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(s->number.d), std::bit_cast<std::uint64_t>(want))
        << text;
  }
}

// Integers up to 19 digits are summed unchecked; from the 20th on, overflow is
// watched, and what does not fit 64 bits reads as a double.
TEST(JsonScan, LongIntegersAtTheWidthEdge) {
  struct Row {
    std::string text;
    NumberKind kind;
    std::uint64_t u;
    std::int64_t i;
  };
  const Row rows[] = {
      {"9999999999999999999", NumberKind::u64, 9999999999999999999ULL, 0},
      {"18446744073709551615", NumberKind::u64, 18446744073709551615ULL, 0},
      {"18446744073709551616", NumberKind::f64, 0, 0},
      {"-9223372036854775808", NumberKind::i64, 0, INT64_MIN},
      {"-9223372036854775809", NumberKind::f64, 0, 0},
      {"-9999999999999999999", NumberKind::f64, 0, 0},
      {"1000000000000000000000", NumberKind::f64, 0, 0},
  };
  for (const Row& row : rows) {
    Reader r(row.text);
    auto s = r.read_scalar();
    ASSERT_TRUE(s) << row.text;
    EXPECT_EQ(s->number.kind, row.kind) << row.text;
    EXPECT_TRUE(s->number.integer_literal) << row.text;
    if (row.kind == NumberKind::u64) EXPECT_EQ(s->number.u, row.u) << row.text;
    if (row.kind == NumberKind::i64) EXPECT_EQ(s->number.i, row.i) << row.text;
    if (row.kind == NumberKind::f64) {
      double want = 0;
      std::from_chars(row.text.data(), row.text.data() + row.text.size(), want);
      EXPECT_EQ(s->number.d, want) << row.text;
    }
  }
}

}  // namespace
