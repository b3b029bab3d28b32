// Unpacking install archives: the limits, the path and link refusals, the
// recorded modes, the methods taken and the decoding of entry names, over
// archives written by libzip and laid out byte by byte.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "plugins/store/unzip.hpp"
#include "store_zip_fixture.hpp"
#include "support/raw_zip.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_plugins::store;
using halvane_test::RawZipEntry;
using halvane_test::ZipItem;
using Tree = std::map<std::string, std::string>;  // relative path -> content

// The same text is expected for too many files and for too many bytes, so a test that sees it must
// set up its archive so that only one of the two limits can be hit.
const std::string kTooLarge = fmt::format(fmt::runtime(kUnpackedTooLarge), 2000);
// Bit 11 of an entry's general-purpose flags, which marks the name as UTF-8. Without it the bytes
// of the name are read as code page 437.
constexpr std::uint16_t kUtf8Flag = 0x800;

// Every regular file below `dir` with its content; folders show only as parents.
Tree tree_of(const fs::path& dir) {
  Tree out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      // generic_string gives forward slashes, so the keys match the paths written in the test
      // rows.
      out[fs::relative(e.path(), dir).generic_string()] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
  return out;
}

// Folders are left out, so a target holding nothing but empty folders counts as zero.
std::size_t written_count(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Raw deflate of `size` zero bytes, made in pieces.
std::string deflated_zeros(std::uint64_t size) {
  // Zero-initialising the stream leaves the allocator fields null, which makes zlib use its own
  // allocator.
  z_stream z{};
  // Negative window bits ask for raw deflate without the zlib header and trailer, the form a zip
  // entry stores. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // One 1 MiB block of zeros serves as the input of each piece, so the full size is never held in
  // memory.
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::string chunk(1 << 16, '\0');
  std::uint64_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= piece;
    // `left` has already been reduced, so the last piece is the one that finishes the stream: 200
    // MiB makes 200 pieces and the 200th passes Z_FINISH. A size of zero finishes in the first
    // pass with no input.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(piece);
    // A full output buffer may mean that deflate has more to give, so it is called again until it
    // leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, flush);
      // Only the part of the buffer that deflate filled is kept.
      out.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

// One unpacking in its own temporary folder. `archive` and `target` are built from `tmp`, which
// must therefore stay declared first. The target lies one level below the temporary root, so an
// entry that climbs out by one step lands where a test can look for it.
struct Unpacked {
  halvane_test::TempDir tmp;
  fs::path archive = tmp.root() / "a.zip";
  fs::path target = tmp.root() / "out";
  quarn_core::Status result;

  // Takes entries laid out field by field, for archives with hostile names, false sizes or odd
  // flags; items() below has libzip write the archive instead. Both end in run(), so `result` is
  // set when they return.
  Unpacked& raw(const std::vector<RawZipEntry>& entries) {
    tmp.write("a.zip", halvane_test::raw_zip(entries));
    return run();
  }
  Unpacked& items(const std::vector<ZipItem>& items) {
    halvane_test::write_zip(archive, items);
    return run();
  }
  // Also called directly, by tests that write their own bytes to a.zip first or leave the archive
  // missing.
  Unpacked& run() {
    fs::create_directories(target);
    result = unzip_checked(archive, target);
    return *this;
  }
};

struct NameRow {
  const char* name;
  std::vector<RawZipEntry> entries;
  std::string error;  // empty: passes and writes `want`
  Tree want;
};

TEST(UnzipChecked, NamesLinksAndSkips) {
  // Names with a NUL are built with an explicit length, 15 and 4 bytes, because a plain literal
  // would end at the NUL. In the code page 437 rows, byte 0x81 is "ü", and the two UTF-8 bytes of
  // "ä", C3 and A4, become "├" and "ñ".
  const std::vector<NameRow> rows = {
      {"absolute", {{"/etc/x", "x"}}, fmt::format(fmt::runtime(kUnsafeEntryPath), "/etc/x"), {}},
      {"climbs at the start", {{"../x", "x"}}, fmt::format(fmt::runtime(kUnsafeEntryPath), "../x"), {}},
      {"climbs after a folder",
       {{"a/../../x", "x"}},
       fmt::format(fmt::runtime(kUnsafeEntryPath), "a/../../x"),
       {}},
      {"backslash climbs", {{"..\\x", "x"}}, fmt::format(fmt::runtime(kUnsafeEntryPath), "..\\x"), {}},
      {"backslash absolute", {{"\\x", "x"}}, fmt::format(fmt::runtime(kUnsafeEntryPath), "\\x"), {}},
      // libzip shows a NUL as a blank; the archive's own name holds it.
      {"NUL in the name",
       {{"ok", "1"}, {std::string("bin/srv.py\0.txt", 15), "x"}},
       fmt::format(fmt::runtime(kUnsafeEntryPath), "bin/srv.py .txt"),
       {}},
      {"NUL in a folder's name",
       {{std::string("a\0/b", 4), "x"}},
       fmt::format(fmt::runtime(kUnsafeEntryPath), "a /b"),
       {}},
      {"climb that stays inside lands normalised",
       {{"a/../b", "B"}, {"./c", "C"}, {"d\\e", "E"}},
       "",
       {{"b", "B"}, {"c", "C"}, {"d/e", "E"}}},
      {"folder entries make folders only",
       {{"top/", ""}, {"top/f", "F"}},
       "",
       {{"top/f", "F"}}},
      {"link entry",
       {{"ok", "1"}, {"l", "/etc/passwd", 0, 0, halvane_test::kMadeOnUnix, halvane_test::kUnixSymlink}},
       fmt::format(fmt::runtime(kLinkEntry), "l"),
       {}},
      {"link entry below __MACOSX",
       {{"__MACOSX/l", "x", 0, 0, halvane_test::kMadeOnUnix, halvane_test::kUnixSymlink}},
       fmt::format(fmt::runtime(kLinkEntry), "__MACOSX/l"),
       {}},
      {"__MACOSX files are not written",
       {{"__MACOSX/._a", "fork"}, {"p/__MACOSX/b", "fork"}, {"a", "A"}},
       "",
       {{"a", "A"}}},
      {"code page 437 without the UTF-8 flag", {{"\x81.txt", "u"}}, "", {{"ü.txt", "u"}}},
      {"UTF-8 bytes without the flag are code page 437", {{"ä", "a"}}, "", {{"├ñ", "a"}}},
      {"flagged UTF-8", {{"ä/ö.txt", "o", 0, kUtf8Flag}}, "", {{"ä/ö.txt", "o"}}},
      // The reader refuses the whole directory then, before any name is read.
      {"flagged but invalid UTF-8", {{"\xff.txt", "r", 0, kUtf8Flag}}, std::string(kArchiveDamaged), {}},
  };
  for (const NameRow& row : rows) {
    SCOPED_TRACE(row.name);
    Unpacked u;
    u.raw(row.entries);
    if (row.error.empty()) {
      ASSERT_TRUE(u.result) << u.result.error().joined();
      // The whole tree is compared, so a file that should have been skipped fails the row just as
      // a missing one does.
      EXPECT_EQ(tree_of(u.target), row.want);
    } else {
      ASSERT_FALSE(u.result);
      EXPECT_EQ(u.result.error().message(), row.error);
      EXPECT_EQ(u.result.error().kind(), quarn_core::ErrorKind::invalid_input);
    }
    // The target is "out" below the temporary root, so "../x", "a/../../x" and "..\x" would all
    // land on this path if they were followed.
    EXPECT_FALSE(fs::exists(u.tmp.root() / "x")) << "written outside the target";
    EXPECT_FALSE(fs::exists("/etc/x"));
  }
}

TEST(UnzipChecked, Modes) {
  // The umask can be read only by setting it, so it is set to zero and put back at once. The last
  // two rows need it to work out the default mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Row {
    const char* name;
    zip_uint8_t opsys;
    zip_uint32_t attributes;
    fs::perms want;
  };
  // For a Unix host the upper 16 bits of the attributes hold the file mode, hence the shifts: 0777
  // without group and other write gives 0755. A zero attribute field or another host falls back to
  // a newly created file's mode, 0666 less the umask, so 0644 under a umask of 022.
  const std::vector<Row> rows = {
      {"unix 0777 loses group and other write", ZIP_OPSYS_UNIX, 0100777U << 16, fs::perms(0755)},
      {"unix 0600 stays", ZIP_OPSYS_UNIX, 0100600U << 16, fs::perms(0600)},
      {"unix set-id bits dropped", ZIP_OPSYS_UNIX, 0104755U << 16, fs::perms(0755)},
      {"dos read-only", ZIP_OPSYS_DOS, 0x01, fs::perms(0444)},
      {"dos writable", ZIP_OPSYS_DOS, 0x20, fs::perms(0644)},
      {"no attributes", ZIP_OPSYS_UNIX, 0, fs::perms(0666 & ~mask)},
      {"another host", ZIP_OPSYS_WINDOWS_NTFS, 0100700U << 16, fs::perms(0666 & ~mask)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Unpacked u;
    u.items({{"f", "data", row.opsys, row.attributes}});
    ASSERT_TRUE(u.result) << u.result.error().joined();
    // The mode is compared exactly, so a recorded mode must come out the same under any umask.
    EXPECT_EQ(fs::status(u.target / "f").permissions(), row.want);
  }
}

TEST(UnzipChecked, MethodsAndDamage) {
  std::string damaged_header = halvane_test::raw_zip({{"f", "data"}});
  // Only the first byte of the local header changes; the central directory, which lists the
  // entries, stays intact.
  damaged_header[0] = 'X';  // the local header's signature
  struct Row {
    const char* name;
    std::string bytes;
    // An empty text has another meaning than in the name rows: the archive must still fail, but
    // its message is not pinned.
    std::string error;  // the message; empty: any reader error
  };
  // In the two rows of wrong length the last value declares 10 bytes while the data holds 20 or 5.
  // The checksum row sets 1234 in the place where those two pass nullopt.
  const std::vector<Row> rows = {
      {"encrypted", halvane_test::raw_zip({{"f", "0123456789ab", 0, 0x1}}), ""},
      {"bzip2", halvane_test::raw_zip({{"f", "BZh91AY&SY", 12}}), ""},
      {"damaged local header", damaged_header, ""},
      {"stored data longer than declared",
       halvane_test::raw_zip({{"f", std::string(20, 'a'), 0, 0, 3, halvane_test::kUnixFile0644,
                               std::nullopt, 10}}),
       ""},
      {"stored data shorter than declared",
       halvane_test::raw_zip({{"f", std::string(5, 'a'), 0, 0, 3, halvane_test::kUnixFile0644,
                               std::nullopt, 10}}),
       ""},
      {"checksum mismatch", halvane_test::raw_zip({{"f", "data", 0, 0, 3, halvane_test::kUnixFile0644, 1234}}), ""},
      {"not an archive", "just text", std::string(kArchiveDamaged)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Unpacked u;
    u.tmp.write("a.zip", row.bytes);
    u.run();
    ASSERT_FALSE(u.result);
    EXPECT_EQ(u.result.error().kind(), quarn_core::ErrorKind::invalid_input);
    if (!row.error.empty()) {
      EXPECT_EQ(u.result.error().message(), row.error);
      EXPECT_FALSE(u.result.error().causes().empty()) << "the reader's own error is kept";
    }
    // Damage found while the data is being read must not leave a partial file behind either.
    EXPECT_EQ(written_count(u.target), 0U);
  }
}

TEST(UnzipChecked, MissingArchive) {
  Unpacked u;
  // Nothing has written a.zip, so opening the archive is the step that fails.
  u.run();
  ASSERT_FALSE(u.result);
  EXPECT_EQ(u.result.error().message(), fmt::format(fmt::runtime(kArchiveUnopenable), u.archive.string()));
  EXPECT_EQ(u.result.error().causes(), std::vector<std::string>{"No such file or directory"});
}

TEST(UnzipChecked, EntryAndFileCounts) {
  // Folder entries come first in the archive, so unpacking in order would create folders before
  // any file.
  const auto files_and_folders = [](int files, int folders) {
    std::vector<RawZipEntry> e;
    for (int i = 0; i < folders; ++i) e.push_back({fmt::format("d{}/", i), ""});
    for (int i = 0; i < files; ++i) e.push_back({fmt::format("f{}", i), "x"});
    return e;
  };
  {
    Unpacked u;
    // Both limits are met exactly: 2000 files, and 4000 entries in all.
    u.raw(files_and_folders(2000, 2000));
    ASSERT_TRUE(u.result) << u.result.error().joined();
    EXPECT_EQ(written_count(u.target), 2000U);
  }
  {
    Unpacked u;
    // One folder more makes 4001 entries, which is refused although the 2000 files are still
    // within their limit.
    u.raw(files_and_folders(2000, 2001));
    ASSERT_FALSE(u.result);
    EXPECT_EQ(u.result.error().message(), "压缩包里条目太多（4001），上限 2000 个文件");
    EXPECT_EQ(u.result.error().kind(), quarn_core::ErrorKind::too_large);
    // is_empty sees folders too, which written_count would miss; the first entries are folders, so
    // a late check would show here.
    EXPECT_TRUE(fs::is_empty(u.target)) << "written before the count was checked";
  }
  {
    // Skipped entries count toward the entries but not the files.
    auto entries = files_and_folders(2000, 0);
    // The archive has 2001 entries but only 2000 files to write, so counting the skipped one as a
    // file would refuse it.
    entries.push_back({"__MACOSX/._f", "x"});
    Unpacked u;
    u.raw(entries);
    EXPECT_TRUE(u.result) << u.result.error().joined();
  }
  {
    Unpacked u;
    u.raw(files_and_folders(2001, 0));
    ASSERT_FALSE(u.result);
    EXPECT_EQ(u.result.error().message(), kTooLarge);
    EXPECT_EQ(u.result.error().kind(), quarn_core::ErrorKind::too_large);
    // The file limit is met while unpacking, at the 2001st file, and the 2000 already written stay
    // in the target after the refusal.
    EXPECT_EQ(written_count(u.target), 2000U);
  }
}

TEST(UnzipChecked, ByteTotal) {
  // Two halves fill the byte limit exactly and must pass; the single byte of "c" is what goes over
  // it in the second block.
  const std::string half(kMaxUnpackedBytes / 2, '\0');
  {
    Unpacked u;
    u.items({{"a", half}, {"b", half}});
    ASSERT_TRUE(u.result) << u.result.error().joined();
    EXPECT_EQ(fs::file_size(u.target / "b"), half.size());
  }
  {
    Unpacked u;
    u.items({{"a", half}, {"b", half}, {"c", "1"}});
    ASSERT_FALSE(u.result);
    EXPECT_EQ(u.result.error().message(), kTooLarge);
    EXPECT_FALSE(fs::exists(u.target / "c"));
  }
}

TEST(UnzipChecked, EntryInflatingPastItsDeclaredSize) {
  // Declares 10 bytes and inflates to 200 MiB: the read stops one byte past
  // the cap and the excess fails the total; nothing of it is written.
  Unpacked u;
  // The entry uses method 8, deflate, and the final 10 is its declared size. A limit that summed
  // declared sizes would let it through, so the bytes actually inflated have to be counted.
  u.raw({{"bomb", deflated_zeros(200ULL << 20), 8, 0, halvane_test::kMadeOnUnix,
          halvane_test::kUnixFile0644, std::nullopt, 10}});
  ASSERT_FALSE(u.result);
  EXPECT_EQ(u.result.error().message(), kTooLarge);
  EXPECT_FALSE(fs::exists(u.target / "bomb"));
}

}  // namespace
