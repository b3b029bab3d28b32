/*
 * Builds zip packages in memory, some well formed and some broken in one chosen way, and checks
 * which the reader opens, what it returns and the text of each refusal. The manifest and the
 * archive entries are made separately from the same file map, so a test can change one side and
 * leave the other as it was. Most archives go through open_package on the bytes, and many are read
 * again through a file descriptor, where the answer must be the same. Further tests write a
 * package with the real writer and read it back, step over size and entry limits by one, and read
 * the manifest alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/backup/package_reader.hpp"
#include "server/backup/package_writer.hpp"
#include "support/manual_clock.hpp"
#include "support/raw_zip.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::backup::Manifest;
using halvane::backup::ManifestFile;
using halvane::backup::OpenedPackage;
using halvane::backup::PackageLimits;
using halvane::backup::ProjectFiles;
using halvane::backup::sha256_hex;
using halvane_test::RawZipEntry;
using quarn_core::backup::BackupKind;

// Paths here are relative to the project folder; the "project/" prefix is added when a listing or
// an entry is made. Tests pick manifest entries by position, with files[0] as alarms.json and
// files[2] as tags.json, so a path added here can shift what they change.
const ProjectFiles kFiles = {
    {"alarms.json", "[]"},
    {"screens/main/screen.json", R"({"id":"main","title":"T"})"},
    {"tags.json", R"([{"name":"a"}])"},
};

// Size and digest are both taken from `bytes`, so passing anything but the packed content gives a
// listing that is consistent in itself yet does not match the entry.
ManifestFile listing(const std::string& path, std::string_view bytes) {
  return ManifestFile{.path = "project/" + path, .size = bytes.size(), .sha256 = sha256_hex(bytes)};
}

// The header values are constants that the reader accepts. Tests copy the result and spoil a
// single field, which keeps each refusal down to one cause.
Manifest manifest_of(const ProjectFiles& files) {
  Manifest m{.format = "halvane-project",
             .format_version = 1,
             .app_version = "0.2.0",
             .created_at = "2026-01-01T08:00:00+08:00",
             .kind = BackupKind::manual};
  // Listings follow the iteration order of `files`, which the tests that index `m.files` depend
  // on.
  for (const auto& [path, bytes] : files) m.files.push_back(listing(path, bytes));
  return m;
}

// Everything but name and data keeps the defaults of RawZipEntry; tests then overwrite flags,
// method, external attributes or declared size on the returned entry.
RawZipEntry entry(std::string name, std::string data) {
  return RawZipEntry{.name = std::move(name), .data = std::move(data)};
}

// The manifest first, then "project/" + each file, then `extra`.
std::vector<RawZipEntry> entries_of(const Manifest& m, const ProjectFiles& files,
                                    std::vector<RawZipEntry> extra = {}) {
  std::vector<RawZipEntry> out{entry("manifest.json", halvane::backup::manifest_text(m))};
  for (const auto& [path, bytes] : files) out.push_back(entry("project/" + path, bytes));
  for (auto& e : extra) out.push_back(std::move(e));
  return out;
}

// `m` and `files` are not checked against each other. A file in only one of them, or with other
// bytes, is how the missing, unlisted and tampered cases are made.
std::string package(const Manifest& m, const ProjectFiles& files,
                    std::vector<RawZipEntry> extra = {}) {
  return halvane_test::raw_zip(entries_of(m, files, std::move(extra)));
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Raw deflate of `size` zero bytes, made a megabyte at a time.
std::string deflated_zeros(std::uint64_t size) {
  z_stream z{};
  // Negative window bits ask zlib for a raw deflate stream without its own header and trailer, the
  // form a zip entry of method 8 holds. Level 1 is the fastest, which matters for hundreds of
  // megabytes.
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::string buf(1 << 16, '\0');
  std::uint64_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    // The last round takes what is left and switches to Z_FINISH. For 300 MiB that is 300 full
    // rounds, the 300th finishing the stream; for size 0 the first round has n = 0 and finishes at
    // once.
    const std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer may mean that more is pending, so deflate runs again until
    // it leaves room. Leaving earlier could drop input, because the outer loop resets next_in and
    // avail_in.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

// Success becomes a marker text, so accepted and refused packages can be compared with one
// EXPECT_EQ and a wrong acceptance is readable in the failure output.
std::string refusal(const quarn_core::Result<OpenedPackage>& opened) {
  return opened ? std::string("<accepted>") : opened.error().joined();
}

// The same bytes read in place from a file.
quarn_core::Result<OpenedPackage> open_as_file(const std::string& bytes,
                                               const PackageLimits& limits = {}) {
  // The directory has to outlive the read; the return value is computed before `dir` is destroyed.
  halvane_test::TempDir dir;
  const fs::path file = dir.write("package.quarn.zip", bytes);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return halvane::backup::open_package_file(fd, limits);
}

// Every refusal is the first failing check, with its exact text.
TEST(PackageReader, Refusals) {
  Manifest other = manifest_of(kFiles);
  other.format = "other";
  Manifest newer = manifest_of(kFiles);
  newer.format_version = 2;
  // Digests are compared as text, so the right value in upper case is refused with the same
  // message as a changed file.
  Manifest upper = manifest_of(kFiles);
  for (char& c : upper.files[2].sha256) c = static_cast<char>(std::toupper(c));
  Manifest lists_more = manifest_of(kFiles);
  lists_more.files.push_back(listing("screens/b/screen.json", "{}"));
  // One letter is replaced by another ('n' of "name" becomes 'N'), so the length still agrees with
  // the listing and only the digest can tell.
  ProjectFiles tampered = kFiles;
  tampered["tags.json"][3] = 'N';
  ProjectFiles unlisted = kFiles;
  unlisted["oee.json"] = "{}";
  // Checked in path order, listed files before unlisted ones.
  Manifest several = manifest_of(kFiles);
  several.files[0].sha256 = sha256_hex("x");           // alarms.json differs
  several.files.push_back(listing("oee.json", "{}"));  // listed, missing
  // This package has three faults: alarms.json differs, collect.json is unlisted and oee.json is
  // missing. The expected message names alarms.json, the first listed path.
  ProjectFiles several_files = kFiles;
  several_files["collect.json"] = "{}";  // unlisted
  Manifest missing_first = manifest_of(kFiles);
  missing_first.files.push_back(listing("tags.json", "x"));  // a later listing of the same path
  ProjectFiles missing_files = {{"alarms.json", "[]"}, {"screens/main/screen.json", "{}"}};
  Manifest missing_manifest = manifest_of(missing_files);
  missing_manifest.files.push_back(listing("tags.json", "[]"));
  // collect.json sorts before tags.json, yet the expected refusal is about tags.json. That
  // separates "listed files first" from plain path order over both kinds.
  ProjectFiles with_collect = missing_files;
  with_collect["collect.json"] = "{}";

  // The cut-off case drops the last 30 bytes of this archive. A zip end record without a comment
  // takes 22 bytes, so the cut reaches into the directory before it.
  const std::string good = package(manifest_of(kFiles), kFiles);
  RawZipEntry symlink = entry("link.txt", "tags.json");
  symlink.external = halvane_test::kUnixSymlink;
  // Entries under data/ are otherwise accepted without being reported, so this case shows that the
  // link check covers them too.
  RawZipEntry data_link = entry("data/alarms.sqlite", "/etc/passwd");
  data_link.external = halvane_test::kUnixSymlink;
  RawZipEntry encrypted = entry("project/tags.json", kFiles.at("tags.json"));
  // Bit 0 of the flags marks a zip entry as encrypted. The data stays plain text; the flag alone
  // brings the refusal.
  encrypted.flags = 1;
  RawZipEntry method99 = entry("project/tags.json", kFiles.at("tags.json"));
  method99.method = 99;
  RawZipEntry short_stored = entry("project/tags.json", kFiles.at("tags.json"));
  // tags.json holds 14 bytes, so this declares 13 and the next entry 15. The two directions fail
  // differently: surplus data gives the reader's own size message, too little gives libzip's
  // error.
  short_stored.declared_size = kFiles.at("tags.json").size() - 1;
  RawZipEntry long_stored = entry("project/tags.json", kFiles.at("tags.json"));
  long_stored.declared_size = kFiles.at("tags.json").size() + 1;
  // The altered tags.json entries take the place of the regular one; with plain kFiles the archive
  // would hold the same name twice.
  ProjectFiles without_tags = kFiles;
  without_tags.erase("tags.json");

  struct Case {
    const char* what;
    std::string bytes;
    std::string want;
  };
  // Manifest and project files are valid here, so the name of the extra entry is the only reason
  // to refuse.
  const auto unsafe = [&](const std::string& name) {
    return package(manifest_of(kFiles), kFiles, {entry(name, "x")});
  };
  // The message repeats the name unchanged. For the name with a NUL, the explicit length 9 (4 + 1
  // + 4) keeps the part after the NUL both in the entry and in the expected text.
  const auto unsafe_msg = [&](const std::string& name) {
    return "工程包里有不安全的路径（" + name + "），拒绝导入";
  };
  const Case cases[] = {
      {"no zip at all", "PK but not a zip archive", "不是有效的 zip 工程包: Not a zip archive"},
      {"empty", "", "不是有效的 zip 工程包: Not a zip archive"},
      {"cut off in the central directory", good.substr(0, good.size() - 30),
       "不是有效的 zip 工程包: Not a zip archive"},
      {"symbolic link with a harmless name", package(manifest_of(kFiles), kFiles, {symlink}),
       "工程包里有符号链接（link.txt），拒绝导入"},
      {"symbolic link under data/", package(manifest_of(kFiles), kFiles, {data_link}),
       "工程包里有符号链接（data/alarms.sqlite），拒绝导入"},
      {"dotdot inside project/", unsafe("project/../tags.json"),
       unsafe_msg("project/../tags.json")},
      {"dotdot in front", unsafe("../x"), unsafe_msg("../x")},
      {"dotdot twice", unsafe("project/../../x"), unsafe_msg("project/../../x")},
      {"absolute", unsafe("/etc/x"), unsafe_msg("/etc/x")},
      {"backslash in front", unsafe("\\x"), unsafe_msg("\\x")},
      {"drive letter", unsafe("C:/x"), unsafe_msg("C:/x")},
      {"drive-relative", unsafe("C:x"), unsafe_msg("C:x")},
      {"dotdot in a file name", unsafe("notes..txt"), unsafe_msg("notes..txt")},
      {"NUL in the name", unsafe(std::string("evil\0.txt", 9)),
       unsafe_msg(std::string("evil\0.txt", 9))},
      {"encrypted", package(manifest_of(kFiles), without_tags, {encrypted}),
       "No password provided"},
      {"method 99", package(manifest_of(kFiles), without_tags, {method99}),
       "不是有效的 zip 工程包: Zip archive inconsistent"},
      {"declared shorter than stored", package(manifest_of(kFiles), without_tags, {short_stored}),
       "project/tags.json 实际大小和声明不一致，拒绝导入"},
      {"declared longer than stored", package(manifest_of(kFiles), without_tags, {long_stored}),
       "Zip archive inconsistent"},
      {"only Manifest.json",
       halvane_test::raw_zip(
           {entry("Manifest.json", halvane::backup::manifest_text(manifest_of({})))}),
       "工程包里缺少 manifest.json，不是本系统导出的工程包"},
      {"manifest not JSON", halvane_test::raw_zip({entry("manifest.json", "{")}),
       "manifest.json 解析失败: EOF while parsing an object at line 1 column 1"},
      {"manifest not UTF-8", halvane_test::raw_zip({entry("manifest.json", "{\"\xff\"}")}),
       "stream did not contain valid UTF-8"},
      {"foreign format", package(other, kFiles), "工程包格式「other」不认识"},
      {"newer format version", package(newer, kFiles),
       "工程包格式版本 2 比当前程序支持的 1 新，请先升级程序"},
      {"tampered", package(manifest_of(kFiles), tampered),
       "project/tags.json 校验和不对，包可能损坏或被改过"},
      {"upper-case digest", package(upper, kFiles),
       "project/tags.json 校验和不对，包可能损坏或被改过"},
      {"listed file missing", package(lists_more, kFiles),
       "清单里列了 project/screens/b/screen.json，但包里没有这个文件"},
      {"unlisted file", package(manifest_of(kFiles), unlisted),
       "包里的 project/oee.json 不在清单里，包可能被改过"},
      {"several: the first listed path", package(several, several_files),
       "project/alarms.json 校验和不对，包可能损坏或被改过"},
      {"several: listed before unlisted", package(missing_manifest, with_collect),
       "清单里列了 project/tags.json，但包里没有这个文件"},
      {"the later of two listings", package(missing_first, kFiles),
       "project/tags.json 校验和不对，包可能损坏或被改过"},
  };
  // Both ways of opening must give the identical text, so a check added to one path only shows up
  // here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(halvane::backup::open_package(c.bytes)), c.want);
    EXPECT_EQ(refusal(open_as_file(c.bytes)), c.want) << "read from a file";
  }
}

// An entry that inflates far past its declared size is read one byte past
// the declaration and no further: libzip would only notice the mismatch (and
// the CRC) at the end, so this message shows the read stopped early.
TEST(PackageReader, DeflateBombIsReadOnlyToItsDeclaredSize) {
  constexpr std::uint64_t kInflated = 300ULL << 20;
  RawZipEntry bomb{.name = "project/tags.json", .data = deflated_zeros(kInflated), .method = 8};
  // The stream inflates to 300 MiB against 1024 declared bytes. The manifest lists tags.json with
  // 14 bytes and another digest, so the size message also shows that this check comes before the
  // comparison with the manifest.
  bomb.declared_size = 1024;
  bomb.crc = 0;
  ProjectFiles without_tags = kFiles;
  without_tags.erase("tags.json");
  EXPECT_EQ(
      refusal(halvane::backup::open_package(package(manifest_of(kFiles), without_tags, {bomb}))),
      "project/tags.json 实际大小和声明不一致，拒绝导入");
}

TEST(PackageReader, LimitsAtTheirBoundaries) {
  // The real entry limit: the manifest and tiny "data/" entries.
  std::vector<RawZipEntry> many = entries_of(manifest_of({}), {});
  while (many.size() < 20'000) many.push_back(entry("data/d" + std::to_string(many.size()), ""));
  // The manifest counts as an entry: the list starts at size 1 and is filled with data/d1 to
  // data/d19999, which makes exactly 20,000. One more gives the 20,001 named in the refusal.
  EXPECT_EQ(refusal(halvane::backup::open_package(halvane_test::raw_zip(many))), "<accepted>");
  many.push_back(entry("data/one-more", ""));
  EXPECT_EQ(refusal(halvane::backup::open_package(halvane_test::raw_zip(many))),
            "工程包条目过多（20001 个），拒绝导入");
  EXPECT_EQ(refusal(open_as_file(halvane_test::raw_zip(many))),
            "工程包条目过多（20001 个），拒绝导入");

  // Project bytes, declared sizes together: at the limit and one over.
  const PackageLimits one_mib{.project_bytes = 1 << 20};
  // Two files of 524,288 bytes add up to exactly 1,048,576, the limit set above. Neither is over
  // it alone, so only a running total can refuse the version with one byte more.
  const ProjectFiles at_limit = {{"alarms.json", std::string(1 << 19, 'a')},
                                 {"tags.json", std::string(1 << 19, 't')}};
  ProjectFiles over = at_limit;
  over["tags.json"].push_back('t');
  // The archive also carries its manifest, and is still accepted at the limit: manifest bytes are
  // not counted as project bytes.
  EXPECT_EQ(refusal(halvane::backup::open_package_within(package(manifest_of(at_limit), at_limit),
                                                         one_mib)),
            "<accepted>");
  EXPECT_EQ(
      refusal(halvane::backup::open_package_within(package(manifest_of(over), over), one_mib)),
      "工程配置部分超过 1 MB，拒绝导入");
  EXPECT_EQ(refusal(open_as_file(package(manifest_of(over), over), one_mib)),
            "工程配置部分超过 1 MB，拒绝导入");

  // The manifest is read only as far as the cap.
  const std::string text = halvane::backup::manifest_text(manifest_of(kFiles));
  // package() writes this same manifest text into the archive, so text.size() is the exact length
  // of the manifest.json entry.
  const std::string bytes = package(manifest_of(kFiles), kFiles);
  EXPECT_EQ(refusal(halvane::backup::open_package_within(bytes, {.manifest_bytes = text.size()})),
            "<accepted>");
  // One byte less leaves text that no longer parses, so the failure appears as a parse error and
  // not as a size refusal. Only message() is compared, which leaves out the parser's detail.
  const auto cut = halvane::backup::open_package_within(bytes, {.manifest_bytes = text.size() - 1});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "manifest.json 解析失败");
}

TEST(PackageReader, RoundTripOfThePackageWriter) {
  halvane_test::TempDir dir;
  const fs::path db = dir.write("data/alarms.sqlite", "database bytes");
  const fs::path target = dir.root() / "p.quarn.zip";
  const halvane_test::ManualClock clock;
  auto written = halvane::backup::write_package(
      target, BackupKind::auto_, kFiles, {.screens = 1, .tags = 1},
      {{.name = "data/alarms.sqlite", .path = db}}, {.clock = &clock});
  ASSERT_TRUE(written) << written.error().joined();

  auto opened = halvane::backup::open_package(read_all(target));
  ASSERT_TRUE(opened) << opened.error().joined();
  // The manifest returned by write_package must equal the one read back, so callers may use it
  // without opening the package again.
  EXPECT_EQ(opened->manifest, *written);
  EXPECT_EQ(opened->files, kFiles);
  // The database entry is in the package but appears neither in `files` nor in `ignored`;
  // `ignored` is for names that belong to neither the project nor data/.
  EXPECT_TRUE(opened->ignored.empty());
}

TEST(PackageReader, AcceptsAndReports) {
  Manifest version0 = manifest_of(kFiles);
  // Only versions above the supported 1 are refused; a lower one opens normally.
  version0.format_version = 0;
  Manifest with_data = manifest_of(kFiles);
  // A listed data file may be absent from the archive, while an absent project file is a refusal.
  with_data.files.push_back(
      {.path = "data/history.sqlite", .size = 9, .sha256 = sha256_hex("absent")});
  // Listed paths outside the project are only compared, never opened.
  with_data.files.push_back({.path = "project/../../x", .size = 1, .sha256 = "0"});
  with_data.files.push_back({.path = "/etc/passwd", .size = 1, .sha256 = "0"});
  Manifest relisted = manifest_of(kFiles);
  // The stale listing goes in front and the right one follows, so the package opens only if the
  // later listing wins. Refusals holds the reverse order.
  relisted.files.insert(relisted.files.begin(), listing("tags.json", "stale"));

  // Names written with backslashes must be read as if they had forward slashes. The two directory
  // entries must not turn up as files or as ignored names.
  std::vector<RawZipEntry> backslashed{
      entry("manifest.json", halvane::backup::manifest_text(manifest_of(kFiles))),
      entry("project\\", ""), entry("project\\screens\\", "")};
  for (const auto& [path, bytes] : kFiles) {
    std::string name = "project\\" + path;
    std::replace(name.begin(), name.end(), '/', '\\');
    backslashed.push_back(entry(name, bytes));
  }
  backslashed.push_back(entry("docs\\readme.md", "x"));
  RawZipEntry dos_entry = entry("notes.txt", "made on DOS");
  // The host field decides how the external attributes are read. With the default host this value
  // is refused as a symbolic link; marked as DOS, the entry is an ordinary ignored file.
  dos_entry.made_on = halvane_test::kMadeOnDos;
  dos_entry.external = halvane_test::kUnixSymlink;  // the same bits mean nothing there

  struct Case {
    const char* what;
    std::string bytes;
    ProjectFiles files;
    // Expected in the order of the archive's entries and with forward slashes, so
    // "docs\\readme.md" is reported as "docs/readme.md".
    std::vector<std::string> ignored;
  };
  const Case cases[] = {
      {"format version 0", package(version0, kFiles), kFiles, {}},
      {"backslashes and directory entries",
       halvane_test::raw_zip(backslashed),
       kFiles,
       {"docs/readme.md"}},
      {"members outside the project",
       package(
           manifest_of(kFiles), kFiles,
           {entry("project/", ""), entry("project/screens/", ""), entry("project/readme.txt", "x"),
            entry("project/symbol-misses.json", "[]"), entry("data/alarms.sqlite", "db"),
            entry("evil.txt", "x"), entry("Manifest.json", "{}"), dos_entry}),
       kFiles,
       {"project/readme.txt", "project/symbol-misses.json", "evil.txt", "Manifest.json",
        "notes.txt"}},
      {"listed data files absent, foreign listed paths", package(with_data, kFiles), kFiles, {}},
      {"the later listing counts", package(relisted, kFiles), kFiles, {}},
      {"an empty project", package(manifest_of({}), {}), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool from_file : {false, true}) {
      auto opened = from_file ? open_as_file(c.bytes) : halvane::backup::open_package(c.bytes);
      // The assertion ends the whole test at the first refusal, since the lines below dereference
      // the result.
      ASSERT_TRUE(opened) << opened.error().joined() << (from_file ? " (from a file)" : "");
      EXPECT_EQ(opened->files, c.files);
      EXPECT_EQ(opened->ignored, c.ignored);
    }
  }
}

// Keys lose the "project/" prefix while the values stay whole listings. Of the six, the data file,
// the readme and the tags.json without a prefix are dropped, and the two listings of
// project/tags.json become one.
TEST(PackageReader, ProjectEntriesKeepTheLastListing) {
  const std::vector<ManifestFile> files = {
      {.path = "project/tags.json", .size = 1, .sha256 = "first"},
      {.path = "data/alarms.sqlite", .size = 1, .sha256 = "d"},
      {.path = "project/readme.txt", .size = 1, .sha256 = "r"},
      {.path = "project/screens/a/screen.json", .size = 1, .sha256 = "s"},
      {.path = "tags.json", .size = 1, .sha256 = "top"},
      {.path = "project/tags.json", .size = 2, .sha256 = "second"},
  };
  const auto listed = halvane::backup::project_entries(files);
  ASSERT_EQ(listed.size(), 2U);
  // The screen is listed after tags.json but comes first, so the result is ordered by path and not
  // by listing.
  EXPECT_EQ(listed.begin()->first, "screens/a/screen.json");
  EXPECT_EQ(listed.at("tags.json"), files[5]);
}

// read_manifest takes a path and does less than open_package: a foreign format is returned as it
// stands. It also has its own wording for a package without a manifest.
TEST(PackageReader, ReadManifest) {
  halvane_test::TempDir dir;
  Manifest foreign = manifest_of(kFiles);
  foreign.format = "other";  // not checked here
  const fs::path good = dir.write("good.quarn.zip", package(foreign, kFiles));
  const fs::path none =
      dir.write("none.quarn.zip", halvane_test::raw_zip({entry("Manifest.json", "{}")}));
  const fs::path junk = dir.write("junk.quarn.zip", "not a zip");
  // "[]" is valid JSON but not an object, so this fails on the shape of the manifest and not on
  // its syntax.
  const fs::path broken =
      dir.write("broken.quarn.zip", halvane_test::raw_zip({entry("manifest.json", "[]")}));

  auto read = halvane::backup::read_manifest(good);
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ(*read, foreign);

  const fs::path missing = dir.root() / "missing.quarn.zip";
  EXPECT_EQ(halvane::backup::read_manifest(missing).error().joined(),
            "打开 " + missing.string() + " 失败: No such file or directory");
  EXPECT_EQ(halvane::backup::read_manifest(junk).error().joined(),
            "不是有效的 zip 工程包: Not a zip archive");
  // The archive does hold "Manifest.json"; the lookup is case-sensitive and does not find it.
  EXPECT_EQ(halvane::backup::read_manifest(none).error().joined(),
            "工程包里缺少 manifest.json: No such file");
  EXPECT_EQ(halvane::backup::read_manifest(broken).error().message(), "manifest.json 解析失败");
}

}  // namespace
