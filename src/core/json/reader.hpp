#pragma once
// A streaming pull reader over JSON text. It reads the input once from the
// start, without look-back. Strings without escapes are handed out as views
// into the input; strings with escapes are decoded once into a scratch buffer.
// Every string is checked for UTF-8.
//
// Typical use by a record decoder:
//   Reader r(text);
//   auto next = r.peek();                  // kind of the next value
//   r.begin_object();                      // or begin_array / read_scalar / skip_value
//   while (auto key = r.next_key(); key && *key) { ... value ops ... }
//   r.finish();                            // only whitespace may follow
//
// Errors are positioned by byte offset (see offset()): a syntax fault sits just
// past the offending byte, an end-of-input fault at the end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/value.hpp"

namespace quarn_core::json {

// What the next value is, judged by its first byte. `boolean` and `null` only
// say that a `t`/`f` or an `n` stands there; the literal is checked on reading.
enum class Next : std::uint8_t {
  null,
  boolean,
  number,
  string,
  array,
  object,
  end_of_input,  // nothing but whitespace is left
  other,         // a byte that starts no value
};

enum class NumberKind : std::uint8_t { u64, i64, f64 };

// A number as read. Non-negative integer literals are u64, negative ones i64;
// everything else is f64. `integer_literal` tells whether the text had neither
// fraction nor exponent: it is also set for an integer literal outside 64 bits
// (held as f64) and for `-0` (held as the double -0.0).
struct Number {
  NumberKind kind = NumberKind::u64;
  bool integer_literal = true;
  std::uint64_t u = 0;  // kind u64
  std::int64_t i = 0;   // kind i64
  double d = 0.0;       // kind f64

  [[nodiscard]] Value to_value() const noexcept;
  [[nodiscard]] double to_double() const noexcept;
};

// A string as read. When `borrowed`, the view points into the input and lives
// as long as it; otherwise it points into the reader's scratch buffer and is
// valid until the next string is read.
struct Text {
  std::string_view view;
  bool borrowed = true;
};

struct Scalar {
  Next kind = Next::null;  // null, boolean, number or string
  bool boolean = false;
  Number number;
  Text text;

  [[nodiscard]] Value to_value() const;
};

class Reader {
 public:
  // Levels of lists and objects a read may open, the outermost counting as the first.
  static constexpr std::uint32_t kMaxDepth = 127;

  explicit Reader(std::string_view input) noexcept : in_(input) {}

  [[nodiscard]] std::string_view input() const noexcept { return in_; }
  // Bytes consumed so far: the position of the next unread byte.
  [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
  // Lists and objects currently open (entered by begin_array/begin_object and
  // not yet closed). Values read by read_value count from here, so a nested
  // read respects the limit of the enclosing document; skip_value does not.
  [[nodiscard]] std::uint32_t depth() const noexcept { return depth_; }

  // Consumes whitespace (and the ':' owed after a key read by next_key) and
  // says what the next value is. Fails only on a missing ':'.
  [[nodiscard]] ReadResult<Next> peek();

  // Reads the next value, which must be a scalar (null, boolean, number or
  // string). At a bracket or a byte that starts no value it fails with
  // "expected value", at the end with "EOF while parsing a value".
  [[nodiscard]] ReadResult<Scalar> read_scalar();
  // The same, for the value whose kind peek() has just returned (nothing read since).
  [[nodiscard]] ReadResult<Scalar> read_scalar(Next peeked) { return scalar_at(peeked); }
  // The string whose quote peek() has just reported (nothing read since): the
  // same checks and errors as read_scalar, without building a Scalar.
  [[nodiscard]] ReadResult<Text> read_string_at();

  // Consumes the '[' or '{' of the next value (peek() must have said array or
  // object). Opening level kMaxDepth + 1 fails with "recursion limit exceeded"
  // at the bracket.
  [[nodiscard]] ReadStatus begin_array();
  [[nodiscard]] ReadStatus begin_object();
  // Within a list: true when an element follows (read or skip it next); false
  // when the closing ']' was consumed.
  [[nodiscard]] ReadResult<bool> next_element();
  // Within an object: the next key, whose ':' is read by the following value
  // operation; nullopt when the closing '}' was consumed.
  [[nodiscard]] ReadResult<std::optional<Text>> next_key();
  // Within a list, after the elements a fixed-length record takes: the closing
  // ']' must follow. Anything else is "trailing characters" ("trailing comma"
  // for a comma right before the bracket).
  [[nodiscard]] ReadStatus finish_array();

  // Skips one value of any depth without building it. Iterative, with no
  // nesting limit; malformed JSON is still reported. Allocates nothing unless
  // lists and objects alternate more than a hundred levels deep.
  [[nodiscard]] ReadStatus skip_value();
  // Reads one value into a tree (the last of repeated keys wins).
  [[nodiscard]] ReadResult<Value> read_value();

  // After the top-level value: only whitespace may follow ("trailing characters").
  [[nodiscard]] ReadStatus finish();

  // Errors at a byte offset of this input. Syntax faults found on a byte only
  // looked at are placed at that byte's offset + 1.
  [[nodiscard]] ReadError error_at(std::size_t offset, std::string message,
                                   ErrorClass error_class = ErrorClass::data) const;
  [[nodiscard]] ReadError syntax_error_at(std::size_t offset, Syntax s) const;
  [[nodiscard]] Position position_of(std::size_t offset) const noexcept {
    return position_at(in_, offset);
  }

 private:
  void skip_ws() noexcept;
  [[nodiscard]] ReadStatus take_colon();
  [[nodiscard]] ReadError peek_error(Syntax s) const;
  [[nodiscard]] ReadError here_error(Syntax s) const;
  [[nodiscard]] ReadStatus open(Next kind);
  [[nodiscard]] ReadResult<Scalar> scalar_at(Next next);
  [[nodiscard]] ReadStatus value_at(Next next, Value& out);
  void close() noexcept;
  [[nodiscard]] ReadStatus read_ident(std::string_view rest);
  // Without Compute only the syntax and the range are checked (for skipping).
  template <bool Compute = true>
  [[nodiscard]] ReadResult<Number> read_number();
  template <bool Keep>
  [[nodiscard]] ReadStatus scan_string(Text& out);
  template <bool Keep>
  [[nodiscard]] ReadStatus read_escape();
  [[nodiscard]] ReadResult<std::uint32_t> read_hex4();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
  bool colon_owed_ = false;
  // Whether the innermost open container has had no entry yet. An outer one
  // always has (the inner container is its entry), so one flag suffices.
  bool first_ = false;
  std::string scratch_;
  std::vector<Value> elements_;          // entries of lists being read by read_value
  std::vector<Object::Member> members_;  // entries of objects being read by read_value
};

// Parses a whole document: one value, surrounded by whitespace only.
[[nodiscard]] ReadResult<Value> parse(std::string_view text);

// Skips one whole document without building it (no nesting limit).
[[nodiscard]] ReadStatus skip_document(std::string_view text);

}  // namespace quarn_core::json
