// The generated asset tables: lookup by exact bytes, byte order, and digests and
// contents that match the files they were built from.

#include "server/support/fixture_assets.hpp"

#include "server/web/console_assets.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using halvane_test::fixture_console_assets;

// Checks a generated asset table against the folder on disk, using one helper to hash bytes, one
// to read a file and one to view an entry's contents. Lookups are tried with names that must and
// must not match; then the entries are walked for order, contents, digest and modification time.
// The table embedded in the program is checked by its page and by a digest computed afresh.
std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A view into the asset's own bytes, valid for as long as the asset is.
std::string_view bytes_of(const halvane::web::ConsoleAsset& a) {
  return {reinterpret_cast<const char*>(a.data.data()), a.data.size()};
}

TEST(AssetTable, LookupIsExact) {
  // Backslashes count as slashes in a query, but percent signs are not decoded: `rate%5` is found
  // as it stands, and `rate%255` below is not.
  const std::pair<std::string, std::string> found[] = {
      {"index.html", "index.html"},
      {"assets/symbols/电机.svg", "assets/symbols/电机.svg"},
      {"assets\\symbols\\电机.svg", "assets/symbols/电机.svg"},
      {"assets\\app.js", "assets/app.js"},
      {"rate%5", "rate%5"},
  };
  for (const auto& [query, path] : found) {
    const auto* a = fixture_console_assets.get(query);
    ASSERT_NE(a, nullptr) << query;
    EXPECT_EQ(a->path, path);
  }
  for (const std::string query :
       {"Index.html", "/index.html", "./index.html", "assets/symbols/", "assets/symbols", "assets",
        "", "index.htm", "index.html ", "rate%255"}) {
    EXPECT_EQ(fixture_console_assets.get(query), nullptr) << "'" << query << "'";
  }
}

TEST(AssetTable, EntriesMatchTheFolderInByteOrder) {
  const auto entries = fixture_console_assets.entries();
  // Directories are left out of the count, as the table holds files alone.
  std::size_t files = 0;
  for (const auto& f :
       std::filesystem::recursive_directory_iterator(halvane_test::fixture_console_dir())) {
    files += f.is_regular_file() ? 1 : 0;
  }
  ASSERT_EQ(entries.size(), files);
  // Written as `i + 1 < size` because `size() - 1` would wrap around on an empty table.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    const auto a = entries[i].path, b = entries[i + 1].path;
    // Unsigned byte order with the shorter first: ASCII names before UTF-8 ones.
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    // The order is strict, so a path listed twice fails too. When one path is the beginning of the
    // other, the shorter comes first.
    EXPECT_TRUE(c < 0 || (c == 0 && a.size() < b.size())) << a << " / " << b;
  }
  for (const auto& e : entries) {
    const auto file =
        halvane_test::fixture_console_dir() / std::filesystem::u8path(std::string(e.path));
    EXPECT_EQ(bytes_of(e), read_file(file)) << e.path;
    EXPECT_EQ(e.sha256, sha256(bytes_of(e))) << e.path;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Compared in whole seconds with the file as it is now, so touching a fixture file after the
    // table was generated fails here.
    EXPECT_EQ(e.last_modified, static_cast<std::uint64_t>(st.st_mtime)) << e.path;
  }
}

TEST(AssetTable, EmbeddedConsoleHasItsPage) {
  const auto* index = halvane::web::ConsoleAssets::get("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(bytes_of(*index).find("Halvane"), std::string_view::npos);
  EXPECT_EQ(index->sha256, sha256(bytes_of(*index)));
}

}  // namespace
