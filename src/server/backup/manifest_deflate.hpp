#pragma once
// A package's manifest deflated in pieces: the text is cut after newlines
// chosen by the bytes before them, so the same text cuts the same way
// wherever it stands, and each piece is a deflate stream of its own at level
// 6, ended by a full flush; an empty final block ends the whole, which any
// deflate reader inflates as one stream. Packages made one after another
// share nearly all of their manifest, so a piece deflated before is taken
// as it was (kept per process, up to a bound) and only changed pieces are
// deflated again. Blocking: callers run it where the package is written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace halvane::backup {

struct DeflatedText {
  std::string compressed;  // raw deflate, no zlib or gzip header
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0;
};

// Fails only when zlib cannot be set up or fails (out of memory).
[[nodiscard]] quarn_core::Result<DeflatedText> deflate_in_pieces(std::string_view text);

// Where the text is cut: the end of every piece but the last, in order.
[[nodiscard]] std::vector<std::size_t> piece_ends(std::string_view text);

}  // namespace halvane::backup
