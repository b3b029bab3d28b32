#pragma once
// The failure of a JSON read: a message, the class of fault and, for text
// input, the line and column where reading stopped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn_core::json {

// Malformed text is `syntax`; well-formed JSON that does not fit the record
// being decoded is `data`. HTTP body extraction answers them differently.
enum class ErrorClass : std::uint8_t { syntax, data };

// Every malformed-text fault the reader can report.
enum class Syntax : std::uint8_t {
  eof_while_parsing_value,
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  expected_value,
  expected_ident,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_double_quote,  // kept for completeness; no input raises it
  key_must_be_a_string,
  trailing_comma,
  trailing_characters,
  invalid_escape,
  unexpected_end_of_hex_escape,
  lone_leading_surrogate_in_hex_escape,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  invalid_number,
  number_out_of_range,
  recursion_limit_exceeded,
};

// The message text of a syntax fault, e.g. "EOF while parsing a value".
[[nodiscard]] std::string_view syntax_message(Syntax s) noexcept;

// Line counts from 1 (one more than the line feeds before the offset); column
// is the number of bytes between the start of that line and the offset.
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Position of a byte offset in `input` (offsets past the end are clamped).
[[nodiscard]] Position position_at(std::string_view input, std::size_t offset) noexcept;

class ReadError {
 public:
  ReadError(std::string message, ErrorClass error_class, std::optional<Position> position)
      : message_(std::move(message)), class_(error_class), position_(position) {}

  // The bare message, without the position suffix.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] ErrorClass error_class() const noexcept { return class_; }
  [[nodiscard]] bool is_syntax() const noexcept { return class_ == ErrorClass::syntax; }
  // Absent for errors of readers that have no text (decoding a Value).
  [[nodiscard]] const std::optional<Position>& position() const noexcept { return position_; }
  [[nodiscard]] std::uint64_t line() const noexcept { return position_ ? position_->line : 0; }
  [[nodiscard]] std::uint64_t column() const noexcept { return position_ ? position_->column : 0; }

  // "{message} at line {L} column {C}", or the bare message without position.
  [[nodiscard]] std::string text() const;
  // The text as the core error value, for callers that add context.
  [[nodiscard]] quarn_core::Error to_error() const { return quarn_core::Error(text()); }

  friend bool operator==(const ReadError&, const ReadError&) = default;

 private:
  std::string message_;
  ErrorClass class_;
  std::optional<Position> position_;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

using ReadStatus = std::expected<void, ReadError>;

}  // namespace quarn_core::json
