#include "core/json/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text/utf8.hpp"

namespace quarn_core::json {

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte at or after i that a string cannot pass over unexamined: '"',
// '\\', a control, or a byte of a multi-byte character (>= 0x80); n when none.
// Whole blocks of plain ASCII are passed in one step.
inline std::size_t find_string_special(const char* p, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed compare puts the bytes >= 0x80 below the space, with the controls.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    // Exact for the lowest flagged byte, which is all that is looked at.
    const std::uint64_t hit = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | (w - kOnes * 0x20) | w;
    if (const std::uint64_t m = hit & kHigh; m != 0)
      return i + static_cast<std::size_t>(std::countr_zero(m) / 8);
    i += 8;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<std::uint8_t>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return i;
  }
  return n;
}

// The first byte at or after i that ends a raw run: '"', '\\' or a control.
inline std::size_t find_string_stop(const char* p, std::size_t i, std::size_t n) noexcept {
  for (; i < n; ++i) {
    const auto c = static_cast<std::uint8_t>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

inline bool is_continuation(const char* p, std::size_t i, std::size_t n) noexcept {
  return i < n && (static_cast<std::uint8_t>(p[i]) & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence whose lead byte (>= 0x80) is p[i],
// or 0 when it is none: overlong forms, surrogates and values above U+10FFFF
// are refused. A stop byte is never a continuation, so a sequence cut by one
// is refused at its lead, as over the run alone.
[[gnu::always_inline]] inline std::size_t utf8_length_at(const char* p, std::size_t i,
                                                         std::size_t n) noexcept {
  const auto lead = static_cast<std::uint8_t>(p[i]);
  // Most of the non-ASCII text read here is CJK: three bytes, a lead whose
  // second byte may be any continuation (all but E0 and ED), tested first.
  if (i + 2 < n && (lead & 0xF0) == 0xE0 && lead != 0xE0 && lead != 0xED &&
      (static_cast<std::uint8_t>(p[i + 1]) & 0xC0) == 0x80 &&
      (static_cast<std::uint8_t>(p[i + 2]) & 0xC0) == 0x80)
    return 3;
  const auto second = [&](std::uint8_t lo, std::uint8_t hi) {
    if (i + 1 >= n) return false;
    const auto c = static_cast<std::uint8_t>(p[i + 1]);
    return c >= lo && c <= hi;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return is_continuation(p, i + 1, n) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const bool ok = lead == 0xE0   ? second(0xA0, 0xBF)
                    : lead == 0xED ? second(0x80, 0x9F)
                                   : second(0x80, 0xBF);
    return ok && is_continuation(p, i + 2, n) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const bool ok = lead == 0xF0   ? second(0x90, 0xBF)
                    : lead == 0xF4 ? second(0x80, 0x8F)
                                   : second(0x80, 0xBF);
    return ok && is_continuation(p, i + 2, n) && is_continuation(p, i + 3, n) ? 4 : 0;
  }
  return 0;
}

// Whitespace runs (the indentation of pretty text) are passed a block at a time.
inline std::size_t skip_whitespace(const char* p, std::size_t i, std::size_t n) noexcept {
  if (i < n && !is_ws(p[i])) return i;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i tab = _mm_set1_epi8('\t');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, lf)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, tab)));
    const unsigned mask = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (i < n && is_ws(p[i])) ++i;
  return i;
}

// Exact powers of ten as doubles: a significand below 2^53 scaled by one of
// them is correctly rounded by one multiplication or division.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The nesting stack of skip_value: runs of equal kinds, so that a deep pile of
// one kind of bracket costs one entry. Entries beyond the inline ones spill to
// the heap.
class SkipStack {
 public:
  [[nodiscard]] bool empty() const noexcept { return runs_ == 0; }
  [[nodiscard]] bool top_is_object() const noexcept { return (at(runs_ - 1) & kObject) != 0; }

  void push(bool object) {
    if (runs_ > 0) {
      std::uint32_t& top = at(runs_ - 1);
      if (((top & kObject) != 0) == object && (top & kCount) != kCount) {
        ++top;
        return;
      }
    }
    if (runs_ >= kInline) spill_.push_back(0);
    at(runs_++) = (object ? kObject : 0) | 1;
  }

  void pop() noexcept {
    std::uint32_t& top = at(runs_ - 1);
    if ((top & kCount) > 1) {
      --top;
      return;
    }
    --runs_;
    if (runs_ >= kInline) spill_.pop_back();
  }

 private:
  static constexpr std::size_t kInline = 128;
  static constexpr std::uint32_t kObject = 0x8000'0000u;
  static constexpr std::uint32_t kCount = 0x7FFF'FFFFu;

  [[nodiscard]] std::uint32_t& at(std::size_t i) noexcept {
    return i < kInline ? inline_[i] : spill_[i - kInline];
  }
  [[nodiscard]] std::uint32_t at(std::size_t i) const noexcept {
    return i < kInline ? inline_[i] : spill_[i - kInline];
  }

  std::uint32_t inline_[kInline];
  std::vector<std::uint32_t> spill_;
  std::size_t runs_ = 0;
};

}  // namespace

Value Number::to_value() const noexcept {
  switch (kind) {
    case NumberKind::u64:
      return Value(u);
    case NumberKind::i64:
      return Value(i);
    case NumberKind::f64:
      return Value(d);
  }
  return Value();
}

double Number::to_double() const noexcept {
  switch (kind) {
    case NumberKind::u64:
      return static_cast<double>(u);
    case NumberKind::i64:
      return static_cast<double>(i);
    case NumberKind::f64:
      return d;
  }
  return 0.0;
}

Value Scalar::to_value() const {
  switch (kind) {
    case Next::boolean:
      return Value(boolean);
    case Next::number:
      return number.to_value();
    case Next::string:
      return Value(text.view);
    default:
      return Value();
  }
}

ReadError Reader::error_at(std::size_t offset, std::string message, ErrorClass error_class) const {
  return ReadError(std::move(message), error_class, position_of(offset));
}

ReadError Reader::syntax_error_at(std::size_t offset, Syntax s) const {
  return ReadError(std::string(syntax_message(s)), ErrorClass::syntax, position_of(offset));
}

// A fault found on the byte under the cursor, which was only looked at: that
// byte is counted. At the end of the input it sits at the end.
ReadError Reader::peek_error(Syntax s) const {
  return syntax_error_at(pos_ < in_.size() ? pos_ + 1 : in_.size(), s);
}

// A fault found after consuming the offending byte.
ReadError Reader::here_error(Syntax s) const { return syntax_error_at(pos_, s); }

[[gnu::always_inline]] inline void Reader::skip_ws() noexcept {
  pos_ = skip_whitespace(in_.data(), pos_, in_.size());
}

[[gnu::always_inline]] inline ReadStatus Reader::take_colon() {
  if (!colon_owed_) return {};
  skip_ws();
  if (pos_ == in_.size()) return std::unexpected(peek_error(Syntax::eof_while_parsing_object));
  if (in_[pos_] != ':') return std::unexpected(peek_error(Syntax::expected_colon));
  ++pos_;
  colon_owed_ = false;
  return {};
}

ReadResult<Next> Reader::peek() {
  if (auto c = take_colon(); !c) return std::unexpected(std::move(c.error()));
  skip_ws();
  if (pos_ == in_.size()) return Next::end_of_input;
  switch (in_[pos_]) {
    case 'n':
      return Next::null;
    case 't':
    case 'f':
      return Next::boolean;
    case '"':
      return Next::string;
    case '[':
      return Next::array;
    case '{':
      return Next::object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Next::number;
    default:
      return Next::other;
  }
}

ReadStatus Reader::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == in_.size()) return std::unexpected(here_error(Syntax::eof_while_parsing_value));
    if (in_[pos_++] != expected) return std::unexpected(here_error(Syntax::expected_ident));
  }
  return {};
}

// The cursor stands on '-' or a digit.
template <bool Compute>
ReadResult<Number> Reader::read_number() {
  const std::size_t start = pos_;
  const std::size_t n = in_.size();
  const bool negative = in_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == n) return std::unexpected(here_error(Syntax::invalid_number));

  // Up to 19 digits fit 64 bits whatever they are; only longer runs are checked.
  constexpr std::size_t kSafeDigits = 19;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  std::size_t int_digits = 0;  // integer-part digits, 0 for a lone "0"
  if (in_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(in_[pos_])) return std::unexpected(peek_error(Syntax::invalid_number));
  } else if (is_digit(in_[pos_])) {
    const std::size_t first_digit = pos_;
    const std::size_t safe_end = std::min(n, pos_ + kSafeDigits);
    while (pos_ < safe_end && is_digit(in_[pos_])) {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(in_[pos_] - '0');
      ++pos_;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < n && is_digit(in_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(in_[pos_] - '0');
      if (!overflow && magnitude > (kMax - digit) / 10)
        overflow = true;
      else if (!overflow)
        magnitude = magnitude * 10 + digit;
      ++pos_;
    }
    int_digits = pos_ - first_digit;
  } else {
    ++pos_;
    return std::unexpected(here_error(Syntax::invalid_number));
  }

  // The digits of integer part and fraction as one significand, while they fit.
  std::uint64_t significand = magnitude;
  std::size_t significand_digits = int_digits;
  std::size_t fraction_digits = 0;  // of those in the significand
  bool exact = int_digits <= kSafeDigits;

  bool fraction = false;
  std::size_t frac_leading_zeros = 0;
  bool frac_nonzero = false;
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    if (pos_ == n) return std::unexpected(here_error(Syntax::invalid_number));
    if (!is_digit(in_[pos_])) return std::unexpected(peek_error(Syntax::invalid_number));
    while (pos_ < n && is_digit(in_[pos_])) {
      if (in_[pos_] != '0') frac_nonzero = true;
      if (!frac_nonzero) ++frac_leading_zeros;
      if (significand_digits < kSafeDigits) {
        significand = significand * 10 + static_cast<std::uint64_t>(in_[pos_] - '0');
        ++significand_digits;
        ++fraction_digits;
      } else {
        exact = false;
      }
      ++pos_;
    }
    fraction = true;
  }

  bool exponent = false;
  std::int64_t exp_value = 0;
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    bool exp_negative = false;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) exp_negative = in_[pos_++] == '-';
    if (pos_ == n) return std::unexpected(here_error(Syntax::invalid_number));
    if (!is_digit(in_[pos_++])) return std::unexpected(here_error(Syntax::invalid_number));
    exp_value = in_[pos_ - 1] - '0';
    while (pos_ < n && is_digit(in_[pos_])) {
      if (exp_value < 1'000'000'000'000) exp_value = exp_value * 10 + (in_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exp_value = -exp_value;
    exponent = true;
  }

  Number num;
  num.integer_literal = !fraction && !exponent;
  if (num.integer_literal && !overflow) {
    if (!negative) {
      num.kind = NumberKind::u64;
      num.u = magnitude;
      return num;
    }
    if (magnitude == 0) {
      // "-0" has no signed-integer form other than 0 itself; it reads as the
      // double -0.0, which keeps the sign the text shows.
      num.kind = NumberKind::f64;
      num.d = -0.0;
      return num;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude <= kMinMagnitude) {
      num.kind = NumberKind::i64;
      num.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
      return num;
    }
  }

  num.kind = NumberKind::f64;
  const std::int64_t order = (int_digits > 0 ? static_cast<std::int64_t>(int_digits)
                                             : -static_cast<std::int64_t>(frac_leading_zeros)) +
                             exp_value;
  // Below 10^308 no double overflows: a skipped number needs no conversion.
  if constexpr (!Compute) {
    if (order <= 308) return num;
  }
  // A significand within 2^53 scaled by an exact power of ten rounds once,
  // correctly, as from_chars would.
  const std::int64_t scale = exp_value - static_cast<std::int64_t>(fraction_digits);
  if (exact && significand <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    const auto m = static_cast<double>(significand);
    const double d = scale < 0 ? m / kExactPow10[-scale] : m * kExactPow10[scale];
    num.d = negative ? -d : d;
    return num;
  }
  const char* first = in_.data() + start;
  const char* last = in_.data() + pos_;
  const auto res = std::from_chars(first, last, num.d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports both overflow and underflow: tell them apart by the
    // decimal magnitude of the text. Underflow reads as a signed zero.
    if (order > 0) {
      pos_ = static_cast<std::size_t>(last - in_.data());
      return std::unexpected(here_error(Syntax::number_out_of_range));
    }
    num.d = negative ? -0.0 : 0.0;
  }
  return num;
}

// The cursor stands just past the opening quote. Raw runs are checked for
// UTF-8 as they are passed, and faults are reported in input order as if each
// run were checked when it ends: a string that never ends is "EOF while
// parsing a string" even past a bad sequence.
// Inlined where it is called, with the text handed out through `out`: so it
// stays in registers rather than being copied out through memory, where the
// wide reload of a view just stored in halves stalls on every string.
template <bool Keep>
[[gnu::always_inline]] inline ReadStatus Reader::scan_string(Text& out) {
  const char* const p = in_.data();
  const std::size_t n = in_.size();
  std::size_t run = pos_;
  std::size_t i = pos_;
  bool escaped = false;
  if constexpr (Keep) scratch_.clear();
  for (;;) {
    i = find_string_special(p, i, n);
    if (i == n) {
      pos_ = n;
      return std::unexpected(here_error(Syntax::eof_while_parsing_string));
    }
    const auto c = static_cast<std::uint8_t>(p[i]);
    if (c >= 0x80) {
      // Text in other scripts runs multi-byte character after character.
      std::size_t len = utf8_length_at(p, i, n);
      while (len != 0) {
        i += len;
        if (i == n || static_cast<std::uint8_t>(p[i]) < 0x80) break;
        len = utf8_length_at(p, i, n);
      }
      if (len != 0) continue;
      if (find_string_stop(p, i, n) == n) {
        pos_ = n;
        return std::unexpected(here_error(Syntax::eof_while_parsing_string));
      }
      return std::unexpected(syntax_error_at(i + 1, Syntax::invalid_unicode_code_point));
    }
    if (c == '"') {
      pos_ = i + 1;
      if (!escaped) {
        out = Text{std::string_view(p + run, i - run), true};
        return {};
      }
      if constexpr (Keep) scratch_.append(p + run, i - run);
      out = Text{scratch_, false};
      return {};
    }
    if (c != '\\') {
      pos_ = i + 1;
      return std::unexpected(here_error(Syntax::control_character_while_parsing_string));
    }
    if constexpr (Keep) scratch_.append(p + run, i - run);
    escaped = true;
    pos_ = i + 1;
    if (auto e = read_escape<Keep>(); !e) return std::unexpected(std::move(e.error()));
    run = pos_;
    i = pos_;
  }
}

ReadResult<std::uint32_t> Reader::read_hex4() {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ == in_.size()) return std::unexpected(here_error(Syntax::eof_while_parsing_string));
    const int h = hex_value(in_[pos_++]);
    if (h < 0) return std::unexpected(here_error(Syntax::unexpected_end_of_hex_escape));
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return v;
}

// The cursor stands just past the backslash.
template <bool Keep>
ReadStatus Reader::read_escape() {
  if (pos_ == in_.size()) return std::unexpected(here_error(Syntax::eof_while_parsing_string));
  char out;
  switch (in_[pos_++]) {
    case '"':
      out = '"';
      break;
    case '\\':
      out = '\\';
      break;
    case '/':
      out = '/';
      break;
    case 'b':
      out = '\b';
      break;
    case 'f':
      out = '\f';
      break;
    case 'n':
      out = '\n';
      break;
    case 'r':
      out = '\r';
      break;
    case 't':
      out = '\t';
      break;
    case 'u': {
      auto first = read_hex4();
      if (!first) return std::unexpected(std::move(first.error()));
      char32_t cp = *first;
      if (cp >= 0xDC00 && cp <= 0xDFFF)
        return std::unexpected(here_error(Syntax::invalid_unicode_code_point));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (const char expected : {'\\', 'u'}) {
          if (pos_ == in_.size())
            return std::unexpected(here_error(Syntax::eof_while_parsing_string));
          if (in_[pos_++] != expected)
            return std::unexpected(here_error(Syntax::lone_leading_surrogate_in_hex_escape));
        }
        auto second = read_hex4();
        if (!second) return std::unexpected(std::move(second.error()));
        if (*second < 0xDC00 || *second > 0xDFFF)
          return std::unexpected(here_error(Syntax::lone_leading_surrogate_in_hex_escape));
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
      }
      if constexpr (Keep) text::append_utf8(scratch_, cp);
      return {};
    }
    default:
      return std::unexpected(here_error(Syntax::invalid_escape));
  }
  if constexpr (Keep) scratch_ += out;
  return {};
}

ReadResult<Text> Reader::read_string_at() {
  ++pos_;
  Text t;
  if (auto st = scan_string<true>(t); !st) return std::unexpected(std::move(st.error()));
  return t;
}

ReadResult<Scalar> Reader::read_scalar() {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  return scalar_at(*next);
}

ReadResult<Scalar> Reader::scalar_at(Next next) {
  Scalar s;
  s.kind = next;
  switch (next) {
    case Next::null: {
      ++pos_;
      if (auto r = read_ident("ull"); !r) return std::unexpected(std::move(r.error()));
      return s;
    }
    case Next::boolean: {
      s.boolean = in_[pos_++] == 't';
      if (auto r = read_ident(s.boolean ? "rue" : "alse"); !r)
        return std::unexpected(std::move(r.error()));
      return s;
    }
    case Next::number: {
      auto num = read_number();
      if (!num) return std::unexpected(std::move(num.error()));
      s.number = *num;
      return s;
    }
    case Next::string: {
      ++pos_;
      if (auto t = scan_string<true>(s.text); !t) return std::unexpected(std::move(t.error()));
      return s;
    }
    case Next::end_of_input:
      return std::unexpected(peek_error(Syntax::eof_while_parsing_value));
    default:
      return std::unexpected(peek_error(Syntax::expected_value));
  }
}

ReadStatus Reader::open(Next kind) {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != kind)
    return std::unexpected(peek_error(*next == Next::end_of_input ? Syntax::eof_while_parsing_value
                                                                  : Syntax::expected_value));
  if (depth_ >= kMaxDepth) return std::unexpected(peek_error(Syntax::recursion_limit_exceeded));
  ++pos_;
  ++depth_;
  first_ = true;
  return {};
}

ReadStatus Reader::begin_array() { return open(Next::array); }
ReadStatus Reader::begin_object() { return open(Next::object); }

void Reader::close() noexcept {
  ++pos_;
  --depth_;
  first_ = false;  // the enclosing container holds this one
}

ReadResult<bool> Reader::next_element() {
  skip_ws();
  if (pos_ == in_.size()) return std::unexpected(peek_error(Syntax::eof_while_parsing_list));
  const char c = in_[pos_];
  if (c == ']') {
    close();
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error(Syntax::expected_list_comma_or_end));
  ++pos_;
  skip_ws();
  if (pos_ == in_.size()) return std::unexpected(peek_error(Syntax::eof_while_parsing_value));
  if (in_[pos_] == ']') return std::unexpected(peek_error(Syntax::trailing_comma));
  return true;
}

ReadResult<std::optional<Text>> Reader::next_key() {
  skip_ws();
  if (pos_ == in_.size()) return std::unexpected(peek_error(Syntax::eof_while_parsing_object));
  if (in_[pos_] == '}') {
    close();
    return std::optional<Text>();
  }
  if (first_) {
    first_ = false;
  } else {
    if (in_[pos_] != ',') return std::unexpected(peek_error(Syntax::expected_object_comma_or_end));
    ++pos_;
    skip_ws();
    if (pos_ == in_.size()) return std::unexpected(peek_error(Syntax::eof_while_parsing_value));
    if (in_[pos_] == '}') return std::unexpected(peek_error(Syntax::trailing_comma));
  }
  if (in_[pos_] != '"') return std::unexpected(peek_error(Syntax::key_must_be_a_string));
  ++pos_;
  Text key;
  if (auto st = scan_string<true>(key); !st) return std::unexpected(std::move(st.error()));
  colon_owed_ = true;
  return std::optional<Text>(key);
}

ReadStatus Reader::finish_array() {
  skip_ws();
  if (pos_ == in_.size()) return std::unexpected(peek_error(Syntax::eof_while_parsing_list));
  if (in_[pos_] == ']') {
    close();
    return {};
  }
  if (in_[pos_] == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < in_.size() && in_[pos_] == ']')
      return std::unexpected(peek_error(Syntax::trailing_comma));
  }
  return std::unexpected(peek_error(Syntax::trailing_characters));
}

ReadStatus Reader::skip_value() {
  if (auto c = take_colon(); !c) return std::unexpected(std::move(c.error()));
  const std::size_t n = in_.size();
  SkipStack stack;
  Text passed;  // the strings skipped, unused
  for (;;) {
    // A value starts here.
    skip_ws();
    if (pos_ == n) return std::unexpected(peek_error(Syntax::eof_while_parsing_value));
    bool opened = false;
    switch (in_[pos_]) {
      case '[':
      case '{': {
        const bool object = in_[pos_] == '{';
        ++pos_;
        stack.push(object);
        skip_ws();
        if (pos_ == n)
          return std::unexpected(peek_error(object ? Syntax::eof_while_parsing_object
                                                   : Syntax::eof_while_parsing_list));
        if (in_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          stack.pop();
          break;
        }
        opened = true;
        if (object) {
          if (in_[pos_] != '"') return std::unexpected(peek_error(Syntax::key_must_be_a_string));
          ++pos_;
          if (auto k = scan_string<false>(passed); !k) return std::unexpected(std::move(k.error()));
          colon_owed_ = true;
          if (auto c = take_colon(); !c) return std::unexpected(std::move(c.error()));
        }
        break;
      }
      case 'n':
        ++pos_;
        if (auto r = read_ident("ull"); !r) return std::unexpected(std::move(r.error()));
        break;
      case 't':
        ++pos_;
        if (auto r = read_ident("rue"); !r) return std::unexpected(std::move(r.error()));
        break;
      case 'f':
        ++pos_;
        if (auto r = read_ident("alse"); !r) return std::unexpected(std::move(r.error()));
        break;
      case '"':
        ++pos_;
        if (auto r = scan_string<false>(passed); !r) return std::unexpected(std::move(r.error()));
        break;
      default:
        if (in_[pos_] == '-' || is_digit(in_[pos_])) {
          if (auto r = read_number<false>(); !r) return std::unexpected(std::move(r.error()));
          break;
        }
        return std::unexpected(peek_error(Syntax::expected_value));
    }
    if (opened) continue;

    // A value ended: close containers until one wants another entry.
    bool more = false;
    while (!more && !stack.empty()) {
      skip_ws();
      const bool object = stack.top_is_object();
      if (pos_ == n)
        return std::unexpected(
            peek_error(object ? Syntax::eof_while_parsing_object : Syntax::eof_while_parsing_list));
      const char c = in_[pos_];
      if (c == (object ? '}' : ']')) {
        ++pos_;
        stack.pop();
        continue;
      }
      if (c != ',')
        return std::unexpected(peek_error(object ? Syntax::expected_object_comma_or_end
                                                 : Syntax::expected_list_comma_or_end));
      ++pos_;
      skip_ws();
      if (pos_ == n) return std::unexpected(peek_error(Syntax::eof_while_parsing_value));
      if (in_[pos_] == (object ? '}' : ']'))
        return std::unexpected(peek_error(Syntax::trailing_comma));
      if (object) {
        if (in_[pos_] != '"') return std::unexpected(peek_error(Syntax::key_must_be_a_string));
        ++pos_;
        if (auto k = scan_string<false>(passed); !k) return std::unexpected(std::move(k.error()));
        colon_owed_ = true;
        if (auto col = take_colon(); !col) return std::unexpected(std::move(col.error()));
      }
      more = true;
    }
    if (!more) return {};
  }
}

ReadResult<Value> Reader::read_value() {
  auto next = peek();
  if (!next) return std::unexpected(std::move(next.error()));
  Value out;
  if (auto r = value_at(*next, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace {

// Appends a scalar's value to a list of entries, built in place; `key` leads
// the value for object members.
template <class Entries, class... Key>
void emplace_scalar(Entries& entries, const Scalar& s, Key&&... key) {
  const auto put = [&](auto&&... value) {
    if constexpr (sizeof...(Key) == 0)
      entries.emplace_back(std::forward<decltype(value)>(value)...);
    else
      entries.emplace_back(std::piecewise_construct,
                           std::forward_as_tuple(std::forward<Key>(key)...),
                           std::forward_as_tuple(std::forward<decltype(value)>(value)...));
  };
  switch (s.kind) {
    case Next::boolean:
      return put(s.boolean);
    case Next::number:
      switch (s.number.kind) {
        case NumberKind::u64:
          return put(s.number.u);
        case NumberKind::i64:
          return put(s.number.i);
        case NumberKind::f64:
          return put(s.number.d);
      }
      return put();
    case Next::string:
      return put(s.text.view);
    default:
      return put();
  }
}

// The first eight bytes of a key, zero-padded, as a number: keys whose
// prefixes differ are ordered by them (bytes compared unsigned).
inline std::uint64_t key_prefix(const std::string& k) noexcept {
  std::uint64_t v = 0;
  std::memcpy(&v, k.data(), std::min<std::size_t>(k.size(), 8));
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

struct SortKey {
  std::uint64_t prefix;
  std::uint32_t index;
};

// Moves members [first, last) into an object: sorted once by key, stably, so
// that of repeated keys the last read is kept.
Object take_members(Object::Member* first, Object::Member* last) {
  const auto n = static_cast<std::size_t>(last - first);
  std::vector<Object::Member> out;
  out.reserve(n);
  SortKey small[64];
  std::vector<SortKey> large;
  if (n > std::size(small)) large.resize(n);
  SortKey* const keys = n > std::size(small) ? large.data() : small;
  bool ascending = true;
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = {key_prefix(first[i].first), static_cast<std::uint32_t>(i)};
    if (i > 0 && ascending)
      ascending = keys[i - 1].prefix < keys[i].prefix ||
                  (keys[i - 1].prefix == keys[i].prefix && first[i - 1].first < first[i].first);
  }
  if (ascending) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(first[i]));
    return Object::from_sorted_unique(std::move(out));
  }
  const auto less = [first](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return first[a.index].first < first[b.index].first;
  };
  if (n <= 32) {
    for (std::size_t i = 1; i < n; ++i) {
      const SortKey x = keys[i];
      std::size_t j = i;
      for (; j > 0 && less(x, keys[j - 1]); --j) keys[j] = keys[j - 1];
      keys[j] = x;
    }
  } else {
    std::stable_sort(keys, keys + n, less);
  }
  for (std::size_t i = 0; i < n; ++i) {
    Object::Member& m = first[keys[i].index];
    if (i + 1 < n && keys[i + 1].prefix == keys[i].prefix &&
        first[keys[i + 1].index].first == m.first)
      continue;  // a later repeat wins
    out.push_back(std::move(m));
  }
  return Object::from_sorted_unique(std::move(out));
}

}  // namespace

// Entries of open containers collect on stacks shared by all levels, so each
// list or object allocates its storage once, at its final size. Scalars are
// built in place on the stack; only a nested list or object is moved in.
ReadStatus Reader::value_at(Next next, Value& out) {
  switch (next) {
    case Next::array: {
      if (auto r = open(Next::array); !r) return r;
      const std::size_t base = elements_.size();
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto n = peek();
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == Next::array || *n == Next::object) {
          Value v;
          if (auto r = value_at(*n, v); !r) return r;
          elements_.push_back(std::move(v));
          continue;
        }
        auto s = scalar_at(*n);
        if (!s) return std::unexpected(std::move(s.error()));
        emplace_scalar(elements_, *s);
      }
      const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(base);
      out = Value(Array(std::make_move_iterator(first), std::make_move_iterator(elements_.end())));
      elements_.erase(first, elements_.end());
      return {};
    }
    case Next::object: {
      if (auto r = open(Next::object); !r) return r;
      const std::size_t base = members_.size();
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        const std::string_view k = (*key)->view;  // may point into scratch space
        auto n = peek();
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == Next::array || *n == Next::object) {
          // The key is kept before the value's strings reuse the scratch space.
          const std::size_t at = members_.size();
          members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(k),
                                std::forward_as_tuple());
          Value v;
          if (auto r = value_at(*n, v); !r) return r;
          members_[at].second = std::move(v);
          continue;
        }
        if ((*key)->borrowed) {
          auto s = scalar_at(*n);
          if (!s) return std::unexpected(std::move(s.error()));
          emplace_scalar(members_, *s, k);
        } else {
          std::string held(k);  // the value's string may take the scratch space
          auto s = scalar_at(*n);
          if (!s) return std::unexpected(std::move(s.error()));
          emplace_scalar(members_, *s, std::move(held));
        }
      }
      Object::Member* const entries = members_.data();
      out = Value(take_members(entries + base, entries + members_.size()));
      members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
      return {};
    }
    default: {
      auto s = scalar_at(next);
      if (!s) return std::unexpected(std::move(s.error()));
      out = s->to_value();
      return {};
    }
  }
}

ReadStatus Reader::finish() {
  skip_ws();
  if (pos_ < in_.size()) return std::unexpected(peek_error(Syntax::trailing_characters));
  return {};
}

ReadResult<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return v;
}

ReadStatus skip_document(std::string_view text) {
  Reader r(text);
  if (auto s = r.skip_value(); !s) return s;
  return r.finish();
}

}  // namespace quarn_core::json
