#pragma once
// The content reader of the screen record tests: the input is buffered whole
// first (source order and repeats kept) and then read as a record.

#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/record/record.hpp"
#include "record_fixtures.hpp"

namespace screen_readers {

namespace record = quarn_core::record;

template <class T>
std::string content_outcome(std::string_view in) {
  quarn_core::json::Reader reader(in);
  auto c = record::read_content(reader);
  if (!c) return "buffering failed: " + c.error().text();
  record::TreeSource<record::Content> src(*c);
  T out{};
  if (auto st = record::read(src, out); !st) {
    return record_fixtures::outcome(
        record::DecodeResult<T>(std::unexpected(std::move(st.error()))));
  }
  return record_fixtures::outcome(record::DecodeResult<T>(std::move(out)));
}

}  // namespace screen_readers
