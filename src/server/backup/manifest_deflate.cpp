#include "server/backup/manifest_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace halvane::backup {

namespace {

constexpr int kLevel = 6;
constexpr std::size_t kMinPiece = 2 * 1024;
constexpr std::size_t kMaxPiece = 16 * 1024;
// The bytes before a newline that decide whether it ends a piece, and the
// share of newlines that do (one in 32, past the least size).
constexpr std::size_t kWindow = 32;
constexpr std::uint32_t kCutMask = 31;
// Above this many bytes of text kept, what is kept is dropped whole.
constexpr std::size_t kKeptBytes = 8 * 1024 * 1024;
// Ends a deflate stream at a byte boundary: a final, empty block with the
// fixed codes.
constexpr std::string_view kFinalBlock("\x03\x00", 2);

std::uint32_t window_hash(std::string_view bytes) {
  std::uint32_t h = 2166136261U;
  for (const char c : bytes) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619U;
  return h;
}

class Deflater {
 public:
  Deflater() {
    ready_ = deflateInit2(&z_, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // One piece as a stream of its own, ended by a full flush: no reference
  // reaches into the piece before it, and it ends at a byte boundary.
  std::optional<std::string> piece(std::string_view text) {
    if (!ready_ || deflateReset(&z_) != Z_OK) return std::nullopt;
    std::string out(deflateBound(&z_, text.size()) + 16, '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    std::size_t written = 0;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + written);
      z_.avail_out = static_cast<uInt>(out.size() - written);
      const int rc = deflate(&z_, Z_FULL_FLUSH);
      written = out.size() - z_.avail_out;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
      if (z_.avail_in == 0 && z_.avail_out > 0) break;
      out.resize(out.size() * 2);
    }
    out.resize(written);
    return out;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

struct KeptPieces {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> by_text;
  std::size_t bytes = 0;
};

KeptPieces& kept_pieces() {
  static KeptPieces kept;
  return kept;
}

}  // namespace

std::vector<std::size_t> piece_ends(std::string_view text) {
  // A piece ends after the first newline, from its least size on, whose
  // window hashes to a cut, or at its greatest size; only newlines are
  // looked at, found by memchr.
  std::vector<std::size_t> ends;
  const std::size_t n = text.size();
  std::size_t start = 0;
  while (start < n) {
    const std::size_t forced = start + kMaxPiece - 1;  // the last byte of a piece at most
    const std::size_t limit = std::min(n, forced);
    std::optional<std::size_t> last;
    for (std::size_t i = start + kMinPiece - 1; i < limit; ++i) {
      const void* found = std::memchr(text.data() + i, '\n', limit - i);
      if (!found) break;
      i = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
      if ((window_hash(text.substr(i + 1 - kWindow, kWindow)) & kCutMask) == 0) {
        last = i;
        break;
      }
    }
    if (!last) {
      if (forced >= n) break;
      last = forced;
    }
    if (*last + 1 >= n) break;
    ends.push_back(*last + 1);
    start = *last + 1;
  }
  return ends;
}

quarn_core::Result<DeflatedText> deflate_in_pieces(std::string_view text) {
  DeflatedText out;
  out.size = text.size();
  out.crc32 = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), text.size()));

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (const std::size_t end : piece_ends(text)) {
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));

  std::vector<std::optional<std::string>> made(pieces.size());
  auto& kept = kept_pieces();
  {
    const std::lock_guard lock(kept.mutex);
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (const auto it = kept.by_text.find(pieces[i]); it != kept.by_text.end()) made[i] = it->second;
  }
  std::vector<std::size_t> fresh;
  std::optional<Deflater> deflater;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (made[i]) continue;
    if (!deflater) deflater.emplace();
    made[i] = deflater->piece(pieces[i]);
    if (!made[i]) return quarn_core::fail("压缩清单失败");
    fresh.push_back(i);
  }
  if (!fresh.empty()) {
    const std::lock_guard lock(kept.mutex);
    for (const std::size_t i : fresh) {
      const std::size_t bytes = pieces[i].size() + made[i]->size();
      if (kept.bytes + bytes > kKeptBytes) {
        kept.by_text.clear();
        kept.bytes = 0;
      }
      if (kept.by_text.emplace(std::string(pieces[i]), *made[i]).second) kept.bytes += bytes;
    }
  }

  std::size_t total = kFinalBlock.size();
  for (const auto& m : made) total += m->size();
  out.compressed.reserve(total);
  for (const auto& m : made) out.compressed += *m;
  out.compressed += kFinalBlock;
  return out;
}

}  // namespace halvane::backup
