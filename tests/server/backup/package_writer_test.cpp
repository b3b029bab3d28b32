#include <gtest/gtest.h>
#include <zip.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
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
  std::unique_ptr<FILE, decltype(&::pclose)> p(::popen(command.c_str(), "r"), &::pclose);
  std::string out;
  if (!p) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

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
  zip_t* za = zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << err;
  if (!za) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    WrittenEntry e{.name = st.name, .method = st.comp_method};
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
    e.unix_mode = opsys == ZIP_OPSYS_UNIX ? attr >> 16 : 0;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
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

const ProjectFiles kWrittenFiles = {
    {"tags.json", R"([{"name":"a"}])"},
    {"screens/main/screen.json", R"({"id":"main","title":"T","archetype":"process"})"},
    {"alarms.json", "[]"},
};

const ProjectSummary kSummary{.screens = 1, .tags = 1, .shifts = 2};

// A fixed clock gives a fixed manifest; the archive is what any zip reader
// reads: entry order, deflate, mode 0644, the DOS time, contents, digests.
TEST(PackageWriter, WritesTheLayoutEveryReaderAccepts) {
  halvane_test::TempDir dir;
  const fs::path db = dir.write("data/data/alarms.sqlite", std::string(20'000, 'q') + "tail");
  const fs::path target = dir.root() / "out" / "nested" / "p.quarn.zip";
  const halvane_test::ManualClock clock;  // 2026-01-01 08:00:00 at +08:00
  auto manifest = halvane::backup::write_package(
      target, BackupKind::manual, kWrittenFiles, kSummary,
      {PackageDataEntry{.name = "data/alarms.sqlite", .path = db}}, {.clock = &clock});
  ASSERT_TRUE(manifest) << manifest.error().joined();

  const std::vector<WrittenEntry> entries = read_back(target);
  ASSERT_EQ(entries.size(), 5U);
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
  const std::string info = run("zipinfo -v " + quoted(target));
  std::size_t stamps = 0, modes = 0;
  for (std::size_t at = 0; (at = info.find("(DOS date/time):", at)) != std::string::npos; ++at)
    stamps += info.compare(info.find_first_not_of(' ', at + 16), 20, "2026 Jan 1 08:00:00\n") == 0;
  for (std::size_t at = 0; (at = info.find("(100644 octal)", at)) != std::string::npos; ++at) ++modes;
  EXPECT_EQ(stamps, 5U) << info;
  EXPECT_EQ(modes, 5U);
  // Digests agree with sha256sum over what unzip extracts.
  for (const auto& f : manifest->files) {
    const std::string sum = run("unzip -p " + quoted(target) + " '" + f.path + "' | sha256sum");
    EXPECT_EQ(sum.substr(0, 64), f.sha256) << f.path;
  }
}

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
  dir.write("b/p.quarn.zip", "old");
  ASSERT_TRUE(halvane::backup::write_package(target, BackupKind::manual, kWrittenFiles, kSummary, {}));
  EXPECT_EQ(read_back(target).size(), 4U);
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"p.quarn.zip"});

  // The data file disappears between its digest and its copy.
  dir.write("b/p.quarn.zip", "old");
  const fs::path db = dir.write("db.sqlite", "bytes");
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
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().joined(), "No such file or directory");
  EXPECT_FALSE(fs::exists(dir.root() / "c"));

  // The target name is taken by a folder: the rename fails.
  fs::create_directories(folder / "taken.quarn.zip" / "inside");
  auto taken = halvane::backup::write_package(folder / "taken.quarn.zip", BackupKind::manual,
                                              kWrittenFiles, kSummary, {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), fmt::format("保存 {} 失败", (folder / "taken.quarn.zip").string()));
  EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"p.quarn.zip", "taken.quarn.zip"}));
}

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
  std::vector<fs::path> temps;
  halvane::backup::PackageWriteHooks inner{.temp_created = [&](const fs::path& p) {
    temps.push_back(p);
  }};
  halvane::backup::PackageWriteHooks outer{.temp_created = [&](const fs::path& p) {
    temps.push_back(p);
    EXPECT_TRUE(halvane::backup::write_package(folder / "two.quarn.zip", BackupKind::manual,
                                               kWrittenFiles, kSummary, {}, inner));
  }};
  ASSERT_TRUE(halvane::backup::write_package(folder / "one.quarn.zip", BackupKind::manual,
                                             kWrittenFiles, kSummary, {}, outer));
  ASSERT_EQ(temps.size(), 2U);
  EXPECT_NE(temps[0], temps[1]);
  EXPECT_TRUE(temps[0].filename().string().starts_with(".one.quarn.zip." +
                                                       std::to_string(::getpid()) + "-"));
  EXPECT_TRUE(temps[0].filename().string().ends_with(".part"));
  EXPECT_EQ(read_back(folder / "one.quarn.zip").size(), 4U);
  EXPECT_EQ(read_back(folder / "two.quarn.zip").size(), 4U);
  EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"one.quarn.zip", "two.quarn.zip"}));
}

TEST(PackageWriter, DigestTextAndLargeFileDecision) {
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
  EXPECT_FALSE(halvane::backup::needs_large_file(2'147'483'647ULL));
  EXPECT_TRUE(halvane::backup::needs_large_file(2'147'483'648ULL));
}

// DOS stamps: two-second steps, the year held within 1980..2107, anything
// unstorable as 1980-01-01 00:00:00.
TEST(PackageWriter, DosDateTime) {
  using halvane::backup::DosDateTime;
  const auto dos = [](int y, int mo, int d, int h, int mi, int s) {
    return halvane::backup::dos_date_time(
        quarn_core::LocalTime{.year = y, .month = mo, .day = d, .hour = h, .minute = mi, .second = s});
  };
  const DosDateTime epoch{.time = 0, .date = 0x21};
  EXPECT_EQ(dos(2026, 1, 1, 8, 0, 0), (DosDateTime{.time = 8 << 11, .date = (46 << 9) | 0x21}));
  EXPECT_EQ(dos(2026, 12, 31, 23, 59, 59),
            (DosDateTime{.time = (23 << 11) | (59 << 5) | 29, .date = (46 << 9) | (12 << 5) | 31}));
  EXPECT_EQ(dos(1975, 6, 1, 0, 0, 0), (DosDateTime{.time = 0, .date = (6 << 5) | 1}));
  EXPECT_EQ(dos(2300, 6, 1, 0, 0, 0), (DosDateTime{.time = 0, .date = (127 << 9) | (6 << 5) | 1}));
  EXPECT_EQ(dos(2026, 0, 1, 0, 0, 0), epoch);
  EXPECT_EQ(dos(2026, 1, 1, 24, 0, 0), epoch);
}

}  // namespace
