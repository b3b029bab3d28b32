#pragma once
// Query strings, decoded before the handler runs. The string is split at "&",
// each pair at its first "="; key and value are percent-decoded with "+" as a
// space. A pair without "=" is a key with an empty value, an empty pair is
// skipped. Decoding never fails a query: a "%" that starts no escape stays as
// it is and invalid UTF-8 becomes U+FFFD. A value that does not fit its key is
// answered 400 "Failed to deserialize query string: {path}: {message}".

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record/decode_error.hpp"
#include "core/record/query_source.hpp"
#include "server/http/extract/extracted.hpp"
#include "server/http/request.hpp"

namespace halvane::http {

// The decoded pairs in the order given; none without a query string.
[[nodiscard]] std::vector<quarn_core::record::QueryPair> query_pairs(
    std::optional<std::string_view> query);

[[nodiscard]] http::Response query_rejection(const quarn_core::record::RecordDecodeError& e);

template <class T>
[[nodiscard]] Extracted<T> extract_query(std::optional<std::string_view> query) {
  auto pairs = query_pairs(query);
  auto r = quarn_core::record::from_query<T>(pairs);
  if (!r) return std::unexpected(query_rejection(r.error()));
  return std::move(*r);
}

template <class T>
[[nodiscard]] Extracted<T> extract_query(const http::Request& request) {
  return extract_query<T>(request.query());
}

}  // namespace halvane::http
