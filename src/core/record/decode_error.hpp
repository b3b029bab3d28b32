#pragma once
// The failure of a record reader. Errors are values: every reader returns the
// record or exactly one RecordDecodeError.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/error.hpp"

namespace quarn_core::record {

// Syntax: the input is not well-formed JSON (or, in text, a non-word where a
// word stands, or an array longer than its record). Data: well-formed JSON that
// does not fit the record. HTTP extraction answers them with 400 and 422.
using ErrorClass = json::ErrorClass;
using Position = json::Position;

// Where the faults of buffered content are placed: nowhere, at a known
// position, or at a byte offset of a text, turned into a line and column only
// when a fault is reported (counting lines is a scan from the text's start).
class Place {
 public:
  Place() = default;
  // A known position (or none) converts: sources that hold one pass it on.
  Place(std::optional<Position> position) noexcept : position_(position) {}
  [[nodiscard]] static Place in_text(std::string_view text, std::size_t offset) noexcept {
    Place p;
    p.text_ = text;
    p.offset_ = offset;
    p.in_text_ = true;
    return p;
  }

  [[nodiscard]] std::optional<Position> position() const noexcept {
    if (in_text_) return json::position_at(text_, offset_);
    return position_;
  }

 private:
  std::optional<Position> position_;
  std::string_view text_;
  std::size_t offset_ = 0;
  bool in_text_ = false;
};

// One step of the path from the top-level value down to the failing value:
// an object key (the word of an enumeration counts as one), an array position,
// or a step that cannot be named (a failure where a key should stand).
struct PathStep {
  enum class Kind { key, index, unknown };
  Kind kind = Kind::unknown;
  std::string key;
  std::size_t index = 0;

  [[nodiscard]] static PathStep of_key(std::string_view k) {
    return {Kind::key, std::string(k), 0};
  }
  [[nodiscard]] static PathStep of_index(std::size_t i) { return {Kind::index, {}, i}; }
  [[nodiscard]] static PathStep unnamed() { return {}; }

  friend bool operator==(const PathStep&, const PathStep&) = default;
};

// Keys joined by ".", positions appended as "[i]" without a dot, an unnamed
// step as "?": `tags[2].kind`. Empty when no step has a name, so a failure of
// the top-level value itself shows no path.
[[nodiscard]] std::string path_text(const std::vector<PathStep>& path);

class RecordDecodeError {
 public:
  RecordDecodeError(ErrorClass cls, std::string message,
                    std::optional<Position> position = std::nullopt)
      : cls_(cls), message_(std::move(message)), position_(position) {}
  // A fault of the JSON reader itself (malformed text, nesting), kept with its class.
  explicit RecordDecodeError(json::ReadError e)
      : cls_(e.error_class()), message_(e.message()), position_(e.position()) {}

  [[nodiscard]] ErrorClass error_class() const { return cls_; }
  [[nodiscard]] bool is_syntax() const { return cls_ == ErrorClass::syntax; }
  // The message without its position.
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const std::optional<Position>& position() const { return position_; }
  // Steps from the top down; empty when the failure concerns the top level.
  [[nodiscard]] const std::vector<PathStep>& path() const { return path_; }

  void set_position(Position p) { position_ = p; }
  // Puts a step in front of the path while the failure travels up the descent.
  void prepend(PathStep step) { path_.insert(path_.begin(), std::move(step)); }
  [[nodiscard]] std::vector<PathStep>& path() { return path_; }

  // The message followed by " at line {L} column {C}" when it has a position.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] quarn_core::Error to_error() const { return quarn_core::Error(text()); }

 private:
  ErrorClass cls_;
  std::string message_;
  std::optional<Position> position_;
  std::vector<PathStep> path_;
};

template <class T>
using DecodeResult = std::expected<T, RecordDecodeError>;

// Message templates shared by every reader.
namespace msg {
[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_length(std::size_t count, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view key);
[[nodiscard]] std::string duplicate_field(std::string_view key);
[[nodiscard]] std::string unknown_field(std::string_view key, std::string_view expected);
[[nodiscard]] std::string unknown_variant(std::string_view word, std::string_view expected);
[[nodiscard]] std::string untagged_mismatch(std::string_view name);
// "struct {name} with {n} elements" ("element" for one).
[[nodiscard]] std::string count_text(std::string_view record_name, std::size_t n);
// "{what} with {n} elements": the length text of any fixed-length form
// ("struct variant E::V with 1 element").
[[nodiscard]] std::string length_text(std::string_view what, std::size_t n);
// "{n} elements in sequence" ("1 element in sequence").
[[nodiscard]] std::string elements_in_sequence(std::size_t n);
inline constexpr std::string_view kFewerElements = "fewer elements in array";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
}  // namespace msg

}  // namespace quarn_core::record
