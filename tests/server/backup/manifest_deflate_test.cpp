#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/backup/manifest_deflate.hpp"

namespace {

using halvane::backup::deflate_in_pieces;
using halvane::backup::piece_ends;

// The text of a raw deflate stream, inflated by zlib as one stream; empty
// with `ok` false unless the stream ends exactly where its bytes do.
std::string inflated(const std::string& compressed, bool& ok) {
  z_stream z{};
  ok = false;
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return {};
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

// A manifest-like text: one pretty entry per file, with digests that
// differ; `left_out` is a file that is not there.
std::string listing(std::size_t files, std::size_t left_out = SIZE_MAX) {
  std::string out = "{\n  \"files\": [\n";
  for (std::size_t i = 0; i < files; ++i)
    if (i != left_out)
      out += fmt::format(
          "    {{\n      \"path\": \"project/screens/s{0}/screen.json\",\n      \"sha256\": "
          "\"{1:016x}{1:016x}\",\n      \"size\": {2}\n    }},\n",
          i, (i + 1) * 0x9E3779B97F4A7C15ULL, 20000 + i);
  return out + "  ]\n}";
}

struct TextCase {
  const char* label;
  std::string text;
};

TEST(ManifestDeflate, EveryTextInflatesBackWithItsSizeAndChecksum) {
  const std::vector<TextCase> cases = {
      {"empty", ""},
      {"one short line", "{\"files\":[]}"},
      {"many pieces", listing(600)},
      {"no newline past the largest piece", std::string(40'000, 'x')},
      {"ends on a newline", listing(200) + "\n"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Twice: the second time the pieces are the kept ones.
    for (int round = 0; round < 2; ++round) {
      const auto d = deflate_in_pieces(c.text);
      ASSERT_TRUE(d);
      bool ok = false;
      EXPECT_EQ(inflated(d->compressed, ok), c.text);
      EXPECT_TRUE(ok);
      EXPECT_EQ(d->size, c.text.size());
      EXPECT_EQ(d->crc32, crc32_z(0, reinterpret_cast<const Bytef*>(c.text.data()), c.text.size()));
    }
  }
}

// A screen deleted: its entry goes and the text after it moves up, yet the
// cuts after it fall on the same text, so those pieces are the kept ones.
TEST(ManifestDeflate, AFileLeftOutMovesOnlyTheCutsBesideIt) {
  const std::string before = listing(600);
  const std::string after = listing(600, 300);
  const std::size_t edit = before.find("/s300/");
  const std::size_t removed = before.size() - after.size();
  ASSERT_NE(edit, std::string::npos);
  ASSERT_GT(removed, 0U);
  const std::vector<std::size_t> a = piece_ends(before);
  const std::vector<std::size_t> b = piece_ends(after);
  ASSERT_GT(a.size(), 8U);
  std::size_t kept = 0;
  for (const std::size_t end : a) {
    const std::size_t moved = end < edit ? end : end - removed;
    if (end < edit || end > edit + removed) kept += std::count(b.begin(), b.end(), moved);
  }
  EXPECT_GE(kept + 2, a.size());
  for (std::size_t i = 1; i < b.size(); ++i) EXPECT_LE(b[i] - b[i - 1], 16U * 1024);

  ASSERT_TRUE(deflate_in_pieces(before));
  const auto d = deflate_in_pieces(after);
  ASSERT_TRUE(d);
  bool ok = false;
  EXPECT_EQ(inflated(d->compressed, ok), after);
  EXPECT_TRUE(ok);
}

}  // namespace
