/*
 * Renders decode failures as text: the message with its position, the path down to the failing
 * value, and the wordings the readers share. The functions in msg only fill in templates; choosing
 * the error class and attaching position or path is left to the caller.
 */
#include "core/record/decode_error.hpp"

#include <fmt/format.h>

#include <iterator>

namespace quarn_core::record {

std::string RecordDecodeError::text() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

std::string path_text(const std::vector<PathStep>& path) {
  bool named = false;
  for (const auto& step : path) named = named || step.kind != PathStep::Kind::unknown;
  // A path of unnamed steps alone would read "?" or "?.?", which tells nothing, so it gives the
  // empty text, as an empty path does.
  if (!named) return {};
  std::string out;
  for (const auto& step : path) {
    switch (step.kind) {
      case PathStep::Kind::index:
        fmt::format_to(std::back_inserter(out), "[{}]", step.index);
        continue;
      case PathStep::Kind::key:
        // The test looks at the text so far, not at the step before: index 0 then key "id" gives
        // "[0].id", while a leading key gets no dot.
        if (!out.empty()) out += '.';
        out += step.key;
        continue;
      case PathStep::Kind::unknown:
        if (!out.empty()) out += '.';
        out += '?';
        continue;
    }
  }
  return out;
}

namespace msg {

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}
// Only the key is put in backquotes; the expected text goes in as given, so quoting the names it
// lists is up to the caller.
std::string unknown_field(std::string_view key, std::string_view expected) {
  return fmt::format("unknown field `{}`, expected {}", key, expected);
}
std::string unknown_variant(std::string_view word, std::string_view expected) {
  return fmt::format("unknown variant `{}`, expected {}", word, expected);
}
std::string untagged_mismatch(std::string_view name) {
  return fmt::format("data did not match any variant of untagged enum {}", name);
}
// Fits as the expected text of invalid_length: ("ShiftDef", 4) with a count of 2 gives "invalid
// length 2, expected struct ShiftDef with 4 elements".
std::string count_text(std::string_view record_name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", record_name, n, n == 1 ? "" : "s");
}
std::string length_text(std::string_view what, std::size_t n) {
  return fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s");
}
std::string elements_in_sequence(std::size_t n) {
  // Only 1 takes the singular; 0 gives "0 elements in sequence".
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

}  // namespace msg
}  // namespace quarn_core::record
