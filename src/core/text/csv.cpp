/*
 * Scans a field for special bytes, then appends it whole or quotes it run by run.
 */
#include "core/text/csv.hpp"

#include <array>

namespace quarn_core::text {

namespace {

constexpr std::array<bool, 256> kNeedsQuotes = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {',', '"', '\n', '\r'}) t[c] = true;
  return t;
}();

// One table lookup a byte: find_first_of searches the set once per byte.
bool needs_quotes(std::string_view field) {
  for (const char c : field) {
    // Without the cast, bytes above 127 would give negative indexes where char is signed.
    if (kNeedsQuotes[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

}  // namespace

void append_csv_field(std::string& out, std::string_view field) {
  // An empty field takes this path and appends nothing.
  if (!needs_quotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (std::size_t start = 0;;) {
    const std::size_t quote = field.find('"', start);
    if (quote == std::string_view::npos) {
      out.append(field.substr(start));
      break;
    }
    // Copies up to and including the quote, then adds its twin: for a"b this writes a"", and the
    // next pass appends b.
    out.append(field.substr(start, quote + 1 - start));
    out.push_back('"');
    start = quote + 1;
  }
  out.push_back('"');
}

std::string csv_field(std::string_view field) {
  std::string out;
  append_csv_field(out, field);
  return out;
}

}  // namespace quarn_core::text
