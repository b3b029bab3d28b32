#pragma once
// Record readers, generated from the field tables.
//   from_text:  the file text and byte readers; errors carry their position.
//   from_value: the JSON value reader; consumes the value, errors have no position.
//   from_content: the buffered reader over Content (source key order and
//               repeats kept); its errors carry the position given, the place
//               where the enclosing text value ended, or none.
// Each returns the whole record with every default filled in, or one error.

#include <optional>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"
#include "core/record/decode_error.hpp"
#include "core/record/descent.hpp"
#include "core/record/text_source.hpp"
#include "core/record/tree_source.hpp"

namespace quarn_core::record {

template <class T>
[[nodiscard]] DecodeResult<T> from_text(std::string_view text) {
  TextSource src(text);
  T out{};
  if (auto st = read(src, out); !st) return std::unexpected(std::move(st.error()));
  if (auto st = src.reader().finish(); !st) return std::unexpected(RecordDecodeError(st.error()));
  return out;
}

template <class T>
[[nodiscard]] DecodeResult<T> from_value(json::Value value) {
  ValueSource src(value);
  T out{};
  if (auto st = read(src, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class T>
[[nodiscard]] DecodeResult<T> from_content(Content content,
                                           std::optional<Position> position = std::nullopt) {
  TreeSource<Content> src(content, position);
  T out{};
  if (auto st = read(src, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace quarn_core::record
