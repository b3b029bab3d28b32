/*
 * Writes backup packages into temporary folders and checks them from outside the writer, through
 * libzip, unzip, zipinfo and sha256sum. The first tests drive write_package: the layout, replacing
 * a target, failures that must leave the folder as it was, and one write nested in another.
 * Digests, the large file limit and DOS time stamps follow. The copying namespace builds an
 * earlier package, lets write_packed_files take unchanged entries from it by index, and compares
 * the result with a package packed from the files alone. The same manual clock serves both writes,
 * so their times can be equal.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backup/words.hpp"
#include "core/record/read.hpp"
#include "server/backup/package_writer.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::backup::Manifest;
using halvane::backup::PackageDataEntry;
using halvane::backup::ProjectFiles;
using halvane::backup::ProjectSummary;
using quarn_core::backup::BackupKind;

// Standard outputs of a command, for the independent zip reader and digests.
std::string run(const std::string& command) {
  // The command goes through the shell, and pclose runs when p leaves scope. Its exit status is
  // dropped, so callers have to judge by the text. A pipe that can't be opened gives an empty
  // string, which fails the callers' checks.
  std::unique_ptr<FILE, decltype(&::pclose)> p(::popen(command.c_str(), "r"), &::pclose);
  std::string out;
  if (!p) return out;
  char buf[4096];
  // Appends by count and not as a C string, so zero bytes in the output are kept.
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// Single quotes stop the shell from splitting or expanding the path. The path itself must not
// contain a single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The parts of an entry that the layout test compares. unix_mode stays 0 for an entry that is not
// marked as made on Unix, so a wrong system mark shows up as a wrong mode.
struct WrittenEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t unix_mode = 0;
  std::string bytes;
};

// The archive as libzip reads it back, entries in stored order.
std::vector<WrittenEntry> read_back(const fs::path& package) {
  std::vector<WrittenEntry> out;
  int err = 0;
  // ZIP_CHECKCONS adds stricter consistency checks, and opening fails if the archive doesn't pass
  // them.
  zip_t* za = zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << err;
  // EXPECT records the failure but goes on, and ASSERT can't be used in a function that returns a
  // value, so the null handle needs its own way out.
  if (!za) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    WrittenEntry e{.name = st.name, .method = st.comp_method};
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
    // For Unix entries the upper 16 bits of the external attributes hold the file mode: 0x81A40000
    // >> 16 is 0x81A4, octal 100644, a regular file with rw-r--r--.
    e.unix_mode = opsys == ZIP_OPSYS_UNIX ? attr >> 16 : 0;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    // st.size is the uncompressed length, so one zip_fread can fill the whole buffer.
    e.bytes.resize(st.size);
    if (f) {
      zip_fread(f, e.bytes.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

// Given out of key order here; in the package the alarms come first, then the screen, then the
// tags.
const ProjectFiles kWrittenFiles = {
    {"tags.json", R"([{"name":"a"}])"},
    {"screens/main/screen.json", R"({"id":"main","title":"T","archetype":"process"})"},
    {"alarms.json", "[]"},
};

// The two shifts appear in no file above, yet the manifest is expected to show them: the writer
// takes the summary as given and doesn't count for itself.
const ProjectSummary kSummary{.screens = 1, .tags = 1, .shifts = 2};

// A fixed clock gives a fixed manifest; the archive is what any zip reader
// reads: entry order, deflate, mode 0644, the DOS time, contents, digests.
TEST(PackageWriter, WritesTheLayoutEveryReaderAccepts) {
  halvane_test::TempDir dir;
  // 20,000 letters and "tail" make the 20,004 bytes that the manifest must state. The tail also
  // shows that the end of the data arrived.
  const fs::path db = dir.write("data/data/alarms.sqlite", std::string(20'000, 'q') + "tail");
  // Neither "out" nor "nested" exists yet, so the write has to create the parent folders.
  const fs::path target = dir.root() / "out" / "nested" / "p.quarn.zip";
  const halvane_test::ManualClock clock;  // 2026-01-01 08:00:00 at +08:00
  auto manifest = halvane::backup::write_package(
      target, BackupKind::manual, kWrittenFiles, kSummary,
      {PackageDataEntry{.name = "data/alarms.sqlite", .path = db}}, {.clock = &clock});
  ASSERT_TRUE(manifest) << manifest.error().joined();

  const std::vector<WrittenEntry> entries = read_back(target);
  ASSERT_EQ(entries.size(), 5U);
  // The manifest comes first, then the project files in key order, then the data files.
  const std::vector<std::string> names = {"manifest.json", "project/alarms.json",
                                          "project/screens/main/screen.json",
                                          "project/tags.json", "data/alarms.sqlite"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << names[i];
    EXPECT_EQ(entries[i].unix_mode, 0100644U) << names[i];
  }
  EXPECT_EQ(entries[2].bytes, kWrittenFiles.at("screens/main/screen.json"));
  EXPECT_EQ(entries[4].bytes, std::string(20'000, 'q') + "tail");
  EXPECT_EQ(entries[0].bytes, halvane::backup::manifest_text(*manifest));
  // Doubled braces are fmt's escape for single ones. The digests are filled in from the returned
  // manifest, so this comparison proves layout, sizes and order but not the digests, which are
  // checked against sha256sum further down.
  EXPECT_EQ(entries[0].bytes, fmt::format(R"({{
  "format": "halvane-project",
  "format_version": 1,
  "app_version": "0.2.0",
  "created_at": "2026-01-01T08:00:00+08:00",
  "kind": "manual",
  "includes_data": true,
  "files": [
    {{
      "path": "project/alarms.json",
      "size": 2,
      "sha256": "{}"
    }},
    {{
      "path": "project/screens/main/screen.json",
      "size": 47,
      "sha256": "{}"
    }},
    {{
      "path": "project/tags.json",
      "size": 14,
      "sha256": "{}"
    }},
    {{
      "path": "data/alarms.sqlite",
      "size": 20004,
      "sha256": "{}"
    }}
  ],
  "summary": {{
    "screens": 1,
    "tags": 1,
    "alarm_rules": 0,
    "history_groups": 0,
    "equipments": 0,
    "shifts": 2
  }}
}})",
                                        manifest->files[0].sha256, manifest->files[1].sha256,
                                        manifest->files[2].sha256, manifest->files[3].sha256));

  // The independent reader: every entry tests fine, with the stamps we gave.
  EXPECT_NE(run("unzip -t " + quoted(target)).find("No errors detected"), std::string::npos);
  // zipinfo -v prints one DOS time and one Unix mode for an entry, so counting both over the whole
  // text must give five for the five entries.
  const std::string info = run("zipinfo -v " + quoted(target));
  std::size_t stamps = 0, modes = 0;
  // The label is 16 characters long, so the search for the value starts right behind it and skips
  // the padding. The 20 characters compared include the line feed, so nothing may follow the
  // seconds.
  for (std::size_t at = 0; (at = info.find("(DOS date/time):", at)) != std::string::npos; ++at)
    stamps += info.compare(info.find_first_not_of(' ', at + 16), 20, "2026 Jan 1 08:00:00\n") == 0;
  for (std::size_t at = 0; (at = info.find("(100644 octal)", at)) != std::string::npos; ++at) ++modes;
  EXPECT_EQ(stamps, 5U) << info;
  EXPECT_EQ(modes, 5U);
  // Digests agree with sha256sum over what unzip extracts.
  for (const auto& f : manifest->files) {
    // sha256sum prints 64 hex digits and then a file name, hence the cut at 64. If the command
    // gives nothing, substr yields an empty string and the comparison fails.
    const std::string sum = run("unzip -p " + quoted(target) + " '" + f.path + "' | sha256sum");
    EXPECT_EQ(sum.substr(0, 64), f.sha256) << f.path;
  }
}

// Without files or data entries includes_data must be false, whereas one data entry made it true
// in the layout test. No clock is passed, so created_at isn't known beforehand; the stored text is
// read back and compared with the returned manifest.
TEST(PackageWriter, EmptySetIsTheManifestAlone) {
  halvane_test::TempDir dir;
  const fs::path target = dir.root() / "p.quarn.zip";
  auto manifest = halvane::backup::write_package(target, BackupKind::auto_, {}, {}, {});
  ASSERT_TRUE(manifest) << manifest.error().joined();
  const std::vector<WrittenEntry> entries = read_back(target);
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].name, "manifest.json");
  EXPECT_NE(entries[0].bytes.find("\"includes_data\": false,\n  \"files\": [],"), std::string::npos);
  auto back = quarn_core::record::from_text<Manifest>(entries[0].bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *manifest);
}

// Lists one level, files and folders alike, so a leftover temporary file would appear. The names
// are sorted because directory_iterator promises no order.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A replaced target changes in one rename; a failed write leaves it and no
// temporary file behind.
TEST(PackageWriter, ReplacesOrLeavesTheTargetWhole) {
  halvane_test::TempDir dir;
  const fs::path folder = dir.root() / "b";
  const fs::path target = folder / "p.quarn.zip";
  // The old target is three bytes of plain text. Replacing it must not depend on its being a
  // readable package.
  dir.write("b/p.quarn.zip", "old");
  ASSERT_TRUE(halvane::backup::write_package(target, BackupKind::manual, kWrittenFiles, kSummary, {}));
  // The manifest and the three project files.
  EXPECT_EQ(read_back(target).size(), 4U);
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"p.quarn.zip"});

  // The data file disappears between its digest and its copy.
  dir.write("b/p.quarn.zip", "old");
  // The target was set back to "old" first, so an unchanged target can be told from one that was
  // written again.
  const fs::path db = dir.write("db.sqlite", "bytes");
  // The hook removes the file after its digest was taken, so the write fails at the copy, when
  // work on the package has already begun.
  auto gone = halvane::backup::write_package(
      target, BackupKind::manual, kWrittenFiles, kSummary, {PackageDataEntry{"data/db.sqlite", db}},
      {.after_digests = [&] { fs::remove(db); }});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().joined(), "No such file or directory");
  EXPECT_EQ(dir.read("b/p.quarn.zip"), "old");
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"p.quarn.zip"});

  // A data file that is not there when the digests are made: nothing is created.
  auto missing = halvane::backup::write_package(dir.root() / "c" / "p.quarn.zip",
                                                BackupKind::manual, kWrittenFiles, kSummary,
                                                {PackageDataEntry{"data/x.sqlite", db}});
  // db was deleted by the hook above, so this write already fails while taking digests.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().joined(), "No such file or directory");
  // The folder "c" must not exist either: digests are taken before the target's folder is made.
  EXPECT_FALSE(fs::exists(dir.root() / "c"));

  // The target name is taken by a folder: the rename fails.
  fs::create_directories(folder / "taken.quarn.zip" / "inside");
  // A file can't be renamed over a folder, so this write gets as far as its last step and then has
  // to remove its finished temporary file.
  auto taken = halvane::backup::write_package(folder / "taken.quarn.zip", BackupKind::manual,
                                              kWrittenFiles, kSummary, {});
  ASSERT_FALSE(taken);
  // message() is the outermost text alone, which keeps the system's reason for the failed rename
  // out of the comparison.
  EXPECT_EQ(taken.error().message(), fmt::format("保存 {} 失败", (folder / "taken.quarn.zip").string()));
  EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"p.quarn.zip", "taken.quarn.zip"}));
}

// "file" is a regular file, so no folder can be made below it and the system answers "Not a
// directory". The message names the folder that was wanted, the system's text is kept as the
// cause, and the file in the way stays untouched.
TEST(PackageWriter, FolderThatCannotBeMade) {
  halvane_test::TempDir dir;
  dir.write("file", "x");
  const fs::path target = dir.root() / "file" / "sub" / "p.quarn.zip";
  auto r = halvane::backup::write_package(target, BackupKind::manual, kWrittenFiles, kSummary, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("创建备份目录失败：{}", (dir.root() / "file" / "sub").string()));
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"Not a directory"});
  EXPECT_EQ(dir.read("file"), "x");
}

// Two writes into one folder at the same time: a second write started while
// the first holds its temporary file draws another name, and both complete.
TEST(PackageWriter, ConcurrentWritesUseDistinctTemporaryNames) {
  halvane_test::TempDir dir;
  const fs::path folder = dir.root() / "b";
  // Filled in order of creation: the outer write's temporary path first, then the inner one's.
  std::vector<fs::path> temps;
  // This hook just records the path. That ends the nesting at two writes.
  halvane::backup::PackageWriteHooks inner{.temp_created = [&](const fs::path& p) {
    temps.push_back(p);
  }};
  // Runs a whole second write inside the first one's callback, on the same thread, so the overlap
  // happens on each run and doesn't depend on timing.
  halvane::backup::PackageWriteHooks outer{.temp_created = [&](const fs::path& p) {
    temps.push_back(p);
    EXPECT_TRUE(halvane::backup::write_package(folder / "two.quarn.zip", BackupKind::manual,
                                               kWrittenFiles, kSummary, {}, inner));
  }};
  ASSERT_TRUE(halvane::backup::write_package(folder / "one.quarn.zip", BackupKind::manual,
                                             kWrittenFiles, kSummary, {}, outer));
  ASSERT_EQ(temps.size(), 2U);
  EXPECT_NE(temps[0], temps[1]);
  // The name is a dot, the target's file name, a dot, the process id and a dash. What stands
  // between the dash and ".part" is not fixed here.
  EXPECT_TRUE(temps[0].filename().string().starts_with(".one.quarn.zip." +
                                                       std::to_string(::getpid()) + "-"));
  EXPECT_TRUE(temps[0].filename().string().ends_with(".part"));
  EXPECT_EQ(read_back(folder / "one.quarn.zip").size(), 4U);
  EXPECT_EQ(read_back(folder / "two.quarn.zip").size(), 4U);
  // Both temporary files are gone and neither write removed the other's result.
  EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"one.quarn.zip", "two.quarn.zip"}));
}

TEST(PackageWriter, DigestTextAndLargeFileDecision) {
  // The lengths reach different padding cases of SHA-256, which works on 64-byte blocks: nothing
  // at all, a short text, 56 bytes, where padding and length no longer fit into the first block,
  // and a million bytes, which is 15,625 full blocks and so needs one more for the padding.
  const struct {
    std::string in;
    const char* hex;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) EXPECT_EQ(halvane::backup::sha256_hex(v.in), v.hex);
  // The limit lies at 2^31: 2,147,483,647 bytes still do without the large file form, and one byte
  // more needs it.
  EXPECT_FALSE(halvane::backup::needs_large_file(2'147'483'647ULL));
  EXPECT_TRUE(halvane::backup::needs_large_file(2'147'483'648ULL));
}

// DOS stamps: two-second steps, the year held within 1980..2107, anything
// unstorable as 1980-01-01 00:00:00.
TEST(PackageWriter, DosDateTime) {
  using halvane::backup::DosDateTime;
  // Takes the fields in calendar order, so the rows below read as dates.
  const auto dos = [](int y, int mo, int d, int h, int mi, int s) {
    return halvane::backup::dos_date_time(
        quarn_core::LocalTime{.year = y, .month = mo, .day = d, .hour = h, .minute = mi, .second = s});
  };
  // 0x21 is month 1 shifted left by 5, or'ed with day 1, in year 0, which stands for 1980.
  const DosDateTime epoch{.time = 0, .date = 0x21};
  // The date holds the year since 1980 from bit 9, the month from bit 5 and the day below: 2026
  // gives 46, and 0x21 is January 1. The time holds the hour from bit 11, the minute from bit 5
  // and half the seconds.
  EXPECT_EQ(dos(2026, 1, 1, 8, 0, 0), (DosDateTime{.time = 8 << 11, .date = (46 << 9) | 0x21}));
  // 59 seconds are stored as 29, which reads back as 58.
  EXPECT_EQ(dos(2026, 12, 31, 23, 59, 59),
            (DosDateTime{.time = (23 << 11) | (59 << 5) | 29, .date = (46 << 9) | (12 << 5) | 31}));
  // Just the year is moved to the nearest bound; June 1 stays. 1975 becomes 1980, stored as 0, and
  // 2300 becomes 2107, stored as 127, the most that seven bits hold.
  EXPECT_EQ(dos(1975, 6, 1, 0, 0, 0), (DosDateTime{.time = 0, .date = (6 << 5) | 1}));
  EXPECT_EQ(dos(2300, 6, 1, 0, 0, 0), (DosDateTime{.time = 0, .date = (127 << 9) | (6 << 5) | 1}));
  // One impossible field, month 0 here or hour 24 below, discards the whole stamp and not just
  // that field.
  EXPECT_EQ(dos(2026, 0, 1, 0, 0, 0), epoch);
  EXPECT_EQ(dos(2026, 1, 1, 24, 0, 0), epoch);
}

// A package whose unchanged files are copied from an earlier package, as
// stored there, must be the package a plain repack of the same files gives:
// the same entries in order, names, bytes, checksums, times and modes, and
// one an independent reader tests clean. An earlier package of a shape that
// is not copied from makes the write fail and leave nothing behind, so that
// the backup packs again from the files.
namespace copying {

namespace hb = halvane::backup;

// Keeps more than WrittenEntry does: checksum, time, system and the full attributes are what a
// copied entry could get wrong while its contents still read well.
struct ReadEntry {
  std::string name;
  std::string bytes;
  std::uint32_t crc = 0;
  std::time_t mtime = 0;
  std::uint16_t method = 0;
  std::uint8_t opsys = 0;
  std::uint32_t attributes = 0;

  // Compares all the fields, so one EXPECT_EQ on two vectors compares two archives entry by entry,
  // order included.
  friend bool operator==(const ReadEntry&, const ReadEntry&) = default;
};

// Lets a failed comparison print readable entries. It gives the size in place of the contents,
// which may be long or compressed poorly into a log.
std::ostream& operator<<(std::ostream& os, const ReadEntry& e) {
  return os << fmt::format("{{{} crc={:08x} mtime={} method={} opsys={} attr={:o} {} bytes}}",
                           e.name, e.crc, e.mtime, e.method, e.opsys, e.attributes,
                           e.bytes.size());
}

// The archive as libzip reads it back with its consistency checks; names
// as stored, taken as UTF-8 only where the entry says so.
std::vector<ReadEntry> read_entries(const fs::path& package) {
  std::vector<ReadEntry> out;
  int err = 0;
  zip_t* za = zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "libzip error " << err;
  if (!za) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // Strict decoding treats a name as CP437 unless the entry is flagged as UTF-8, so the 泵站 path
    // comes back intact only if the writer set that flag.
    ReadEntry e{.name = zip_get_name(za, i, ZIP_FL_ENC_STRICT),
                .crc = st.crc,
                .mtime = st.mtime,
                .method = st.comp_method};
    zip_file_get_external_attributes(za, i, 0, &e.opsys, &e.attributes);
    e.bytes.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    EXPECT_NE(f, nullptr) << e.name;
    if (f) {
      // A short read or an error would leave zeros in the buffer, so the count is checked too.
      EXPECT_EQ(zip_fread(f, e.bytes.data(), st.size), static_cast<zip_int64_t>(st.size)) << e.name;
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

using Files = std::vector<std::pair<std::string, std::string>>;  // in key order

// The files as the writer takes them; those whose bytes are the same in
// `earlier` are copied from the entry `index_of` gives them there.
std::vector<hb::PackedFile> packed(const Files& files, const Files& earlier,
                                   const std::vector<std::uint64_t>& earlier_indices,
                                   std::vector<std::string>& digests) {
  // One vector serves several calls, so a result of packed must be used up before the next call
  // clears it. After the reserve, push_back doesn't move the strings already stored, so a
  // reference or view to a digest holds until then.
  digests.clear();
  digests.reserve(files.size());
  std::vector<hb::PackedFile> out;
  for (const auto& [path, bytes] : files) {
    digests.push_back(hb::sha256_hex(bytes));
    hb::PackedFile f{.path = path, .bytes = bytes, .size = bytes.size(), .sha256 = digests.back()};
    // Path and bytes must both match. In the changed set screens/c has the bytes that screens/b
    // had before, but no earlier entry of its own, so it is packed anew.
    for (std::size_t i = 0; i < earlier.size(); ++i)
      if (earlier[i].first == path && earlier[i].second == bytes) {
        // earlier_indices runs parallel to `earlier`. The index comes from whoever made that
        // package, because a package made by libzip here has no manifest in front and its files
        // start at 0.
        f.earlier_index = earlier_indices[i];
        // Without the bytes the writer has to fetch the contents from the earlier package; the
        // size and digest stay as the record of what must be there.
        f.bytes = {};
      }
    out.push_back(f);
  }
  return out;
}

// How the earlier package is made: by the writer (from the files, or itself
// copying from a package before it), or by libzip directly in one shape.
enum class Earlier { repacked, copied, zip64_local_sizes, comment, encrypted, stored };

// libzip with a source that tells no size first: the local header gets
// ZIP64 sizes, the central directory plain ones.
struct UnsizedSource {
  // A view, so the text must live until zip_close, which is when libzip reads it.
  std::string_view bytes;
  std::size_t at = 0;
};

// Serves libzip's requests for one UnsizedSource, whose address arrives as `state`.
zip_int64_t unsized_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<UnsizedSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Rewinds, so a source that is opened again is read from its start.
      s->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Gives no more than the caller's buffer or the rest of the text holds. At the end n is 0,
      // which tells libzip that the data is complete.
      const std::size_t n = std::min<std::size_t>(len, s->bytes.size() - s->at);
      std::memcpy(data, s->bytes.data() + s->at, n);
      s->at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_STAT:
      // An initialized stat has no field marked as valid, so the size stays unknown to libzip.
      // Filling in the size here would lose the ZIP64 shape this source exists for.
      zip_stat_init(static_cast<zip_stat_t*>(data));
      return sizeof(zip_stat_t);
    case ZIP_SOURCE_SUPPORTS:
      // The -1 ends the variable argument list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    // Close and free have nothing to do, since the state belongs to write_with_libzip.
    default:
      return 0;
  }
}

// `files` under "project/" at the indices answered, written by libzip alone.
std::vector<std::uint64_t> write_with_libzip(const fs::path& target, const Files& files,
                                             Earlier shape) {
  std::vector<std::uint64_t> indices;
  int err = 0;
  zip_t* za = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  if (!za) return indices;
  // Owns the callback states until after zip_close. The pointers keep each state at a fixed
  // address while the vector grows.
  std::vector<std::unique_ptr<UnsizedSource>> unsized;
  for (const auto& [path, bytes] : files) {
    zip_source_t* src = nullptr;
    if (shape == Earlier::zip64_local_sizes) {
      unsized.push_back(std::make_unique<UnsizedSource>(UnsizedSource{.bytes = bytes}));
      src = zip_source_function(za, unsized_callback, unsized.back().get());
    } else {
      // The final 0 tells libzip not to free the buffer; the strings belong to `files`, which must
      // outlive zip_close.
      src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    }
    // No manifest is added, so the first file gets index 0. A package from the writer starts with
    // its manifest instead.
    const zip_int64_t i = zip_file_add(za, ("project/" + path).c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0);
    const auto at = static_cast<zip_uint64_t>(i);
    zip_set_file_compression(za, at, shape == Earlier::stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6);
    if (shape == Earlier::encrypted)
      EXPECT_EQ(zip_file_set_encryption(za, at, ZIP_EM_TRAD_PKWARE, "secret"), 0);
    indices.push_back(at);
  }
  if (shape == Earlier::comment) zip_set_archive_comment(za, "note", 4);
  // Sources are read and the archive is written at this point, not when files are added. The
  // message may still use za, because it is evaluated only on failure, when zip_close leaves the
  // handle open.
  EXPECT_EQ(zip_close(za), 0) << zip_strerror(za);
  return indices;
}

// Both screens have the same length in bytes, so a mix-up between them can't be noticed by size
// and has to be caught by contents or digest.
const std::string kScreenA = R"({"id":"a","title":"画面A","archetype":"process","units":[]})";
const std::string kScreenB = R"({"id":"b","title":"画面B","archetype":"process","units":[]})";
const std::string kTags = R"([{"name":"T1"},{"name":"T2"},{"name":"T3"}])";
// Several files of one project, with an empty one and a name that is not
// plain ASCII.
const Files kBefore = {{"alarms.json", ""},
                       {"screens/a/screen.json", kScreenA},
                       {"screens/b/screen.json", kScreenB},
                       {"screens/泵站/screen.json", kScreenA + " "},
                       {"tags.json", kTags}};

// `before` goes into the earlier package and `after` into the one under test; files with the same
// path and bytes in both are copied.
struct CopyRow {
  const char* label;
  Earlier earlier;
  Files before;
  Files after;
  // Set when the write must fail: the start of its message.
  std::optional<std::string> refused;
};

TEST(PackageCopy, CopiedPackageIsThePlainRepackOrIsRefused) {
  // Half is copied and half is new: screens/a, screens/泵站 and tags.json are unchanged, while
  // alarms.json is no longer empty, screens/b gains a line feed and screens/c is added.
  const Files changed = {{"alarms.json", "[]"},
                         {"screens/a/screen.json", kScreenA},
                         {"screens/b/screen.json", kScreenB + "\n"},
                         {"screens/c/screen.json", kScreenB},
                         {"screens/泵站/screen.json", kScreenA + " "},
                         {"tags.json", kTags}};
  // Leaves out screens/b. The files behind it move up one place, so their index in the new package
  // differs from the one they are copied from.
  const Files removed = {kBefore[0], kBefore[1], kBefore[3], kBefore[4]};
  // A comment or encryption is refused on opening the earlier package. Stored entries are refused
  // at the first one to be copied: alarms.json changed and is packed from its bytes, so the
  // message names screens/a.
  const std::vector<CopyRow> rows = {
      {"every file copied", Earlier::repacked, kBefore, kBefore, std::nullopt},
      {"copied and new entries", Earlier::repacked, kBefore, changed, std::nullopt},
      {"an entry removed", Earlier::repacked, kBefore, removed, std::nullopt},
      {"an empty earlier package", Earlier::repacked, {}, kBefore, std::nullopt},
      {"from a package that was itself copied", Earlier::copied, kBefore, changed, std::nullopt},
      {"ZIP64 sizes in the earlier local headers", Earlier::zip64_local_sizes, kBefore, changed,
       std::nullopt},
      {"an earlier package with a comment", Earlier::comment, kBefore, changed, "打开 "},
      {"an encrypted earlier package", Earlier::encrypted, kBefore, changed, "打开 "},
      {"earlier entries stored, not deflated", Earlier::stored, kBefore, changed,
       "先前的工程包里的 project/screens/a/screen.json 与记录不符"},
  };
  for (const CopyRow& row : rows) {
    SCOPED_TRACE(row.label);
    halvane_test::TempDir dir;
    const halvane_test::ManualClock clock;
    // The same hooks go to all writes of a row, so creation times and entry stamps can't differ
    // between the copied and the plain package.
    const hb::PackageWriteHooks hooks{.clock = &clock};
    const hb::ProjectSummary summary{.screens = 3, .tags = 3};
    const hb::DeletedScreen screen{.id = "a", .title = "画面A"};
    const fs::path folder = dir.root() / "backups";
    const fs::path earlier = folder / "earlier.quarn.zip";
    fs::create_directories(folder);

    std::vector<std::string> digests;
    std::vector<std::uint64_t> earlier_indices;
    if (row.earlier == Earlier::repacked || row.earlier == Earlier::copied) {
      // For the copied shape this package is only the source of the earlier one and gets another
      // name; otherwise it is the earlier package itself.
      auto first = hb::write_packed_files(row.earlier == Earlier::copied ? folder / "first.quarn.zip" : earlier,
                                          BackupKind::manual, packed(row.before, {}, {}, digests),
                                          summary, std::nullopt, std::nullopt, hooks);
      ASSERT_TRUE(first) << first.error().joined();
      earlier_indices = first->indices;
      if (row.earlier == Earlier::copied) {
        // Passing row.before as both the new and the earlier files makes all of them copies, so
        // the test proper then copies from entries that were copied already.
        auto again = hb::write_packed_files(earlier, BackupKind::manual,
                                            packed(row.before, row.before, first->indices, digests),
                                            summary, std::nullopt, folder / "first.quarn.zip", hooks);
        ASSERT_TRUE(again) << again.error().joined();
        earlier_indices = again->indices;
      }
    } else {
      earlier_indices = write_with_libzip(earlier, row.before, row.earlier);
    }

    const fs::path target = folder / "copied.quarn.zip";
    // The deleted screen is given here and to the plain repack but not to the earlier package, so
    // the new manifest can't simply be the earlier one.
    auto copied = hb::write_packed_files(target, BackupKind::manual,
                                         packed(row.after, row.before, earlier_indices, digests),
                                         summary, screen, earlier, hooks);
    if (row.refused) {
      ASSERT_FALSE(copied);
      EXPECT_TRUE(copied.error().message().starts_with(*row.refused)) << copied.error().joined();
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
      // Neither the target nor a temporary file may remain. The refused rows are made by libzip,
      // so there is no first.quarn.zip to expect.
      EXPECT_EQ(left, std::vector<std::string>{"earlier.quarn.zip"});
      continue;
    }
    ASSERT_TRUE(copied) << copied.error().joined();

    const fs::path plain = folder / "plain.quarn.zip";
    // With empty earlier lists packed marks nothing for copying, so this package is built from the
    // bytes alone and serves as the reference.
    auto repacked = hb::write_packed_files(plain, BackupKind::manual, packed(row.after, {}, {}, digests),
                                           summary, screen, std::nullopt, hooks);
    ASSERT_TRUE(repacked) << repacked.error().joined();
    EXPECT_EQ(copied->manifest, repacked->manifest);
    EXPECT_EQ(copied->indices, repacked->indices);
    const std::vector<ReadEntry> entries = read_entries(target);
    EXPECT_EQ(entries, read_entries(plain));
    // One more than the files, for the manifest at place 0; file i is therefore entry i + 1.
    ASSERT_EQ(entries.size(), row.after.size() + 1);
    EXPECT_EQ(entries[0].bytes, hb::manifest_text(copied->manifest));
    // Checks against the input as well, because two packages that were wrong in the same way would
    // still be equal to each other.
    for (std::size_t i = 0; i < row.after.size(); ++i) {
      EXPECT_EQ(entries[i + 1].name, "project/" + row.after[i].first);
      EXPECT_EQ(entries[i + 1].bytes, row.after[i].second);
    }
    const std::string tested = run("unzip -t '" + target.string() + "'");
    EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  }
}

}  // namespace copying

}  // namespace
