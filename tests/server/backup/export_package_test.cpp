// Building export packages over real data directories: which databases a
// package carries and that their copies hold every committed row, the
// lenient project check, a busy or unopenable database ending the export with
// nothing left behind, the sweep of old leftovers, and the packing for a push.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backup/words.hpp"
#include "core/sqlite/connection.hpp"
#include "server/backup/export_package.hpp"
#include "server/backup/pack_project.hpp"
#include "server/backup/package_reader.hpp"
#include "server/os/read_file.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sqlite = quarn_core::sqlite;
using halvane::backup::ExportOptions;
using namespace std::chrono_literals;

// Two entries, so a package summary that really read the file counts 2 tags. The text is also
// compared byte for byte after packing.
constexpr const char* kTags = R"([{"name":"t1"},{"name":"t2"}])";

// A database at `path` with table `v` holding `rows` rows, closed again.
void make_db(const fs::path& path, int rows) {
  // The daily files live in a history/ subfolder that nothing else has created yet.
  fs::create_directories(path.parent_path());
  auto db = sqlite::Connection::open(path, sqlite::OpenFlags::read_write | sqlite::OpenFlags::create);
  // ASSERT in a void helper returns from the helper alone; the calling test goes on with the
  // failure recorded.
  ASSERT_TRUE(db) << db.error().joined();
  ASSERT_TRUE(db->execute_batch("CREATE TABLE v(n INTEGER)"));
  // Binds 0 to rows - 1, one insert per row, so the count read from a copy equals `rows`.
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(db->execute("INSERT INTO v(n) VALUES(?1)", i));
}

// Rows of table `v` in the database held in `bytes`; -1 when it does not open.
int rows_in(const halvane_test::TempDir& dir, const std::string& bytes) {
  // Counts across calls, so a copy never overwrites a file written by an earlier call.
  static int n = 0;
  const fs::path file = dir.write(fmt::format("copy-{}.sqlite", ++n), bytes);
  auto db = sqlite::Connection::open(file, sqlite::OpenFlags::read_only);
  if (!db) return -1;
  auto stmt = db->prepare("SELECT count(*) FROM v");
  // An error from step() is folded into false, so a failed query and a missing row both end as -1,
  // a value no real count can have.
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return static_cast<int>(stmt->read_i64(0).value_or(-1));
}

// Owns its name and bytes, so it stays valid after the archive it came from is closed.
struct Entry {
  std::string name;
  std::string bytes;
};

// The entries of the zip file in stored order.
std::vector<Entry> entries_of(const fs::path& package) {
  std::vector<Entry> out;
  int err = 0;
  // ZIP_CHECKCONS makes the open itself fail when the archive's directory and its entries
  // disagree, so a malformed package is caught before its contents are compared.
  zip_t* za = zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << err;
  // EXPECT does not leave the function, so the null handle has to be turned away here before
  // libzip is called with it.
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // st.name points into memory owned by the archive, so it is copied before zip_close. st.size
    // is the uncompressed size, which makes the buffer fit the whole entry.
    Entry e{.name = st.name, .bytes = std::string(st.size, '\0')};
    if (zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, e.bytes.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

// Keeps the stored order and does not sort, so comparing the result also checks the order in which
// databases were packed.
std::vector<std::string> data_names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries)
    if (e.name.starts_with("data/")) out.push_back(e.name);
  return out;
}

// Lists whatever is in the folder, packages or not, which lets a test prove that no snapshot
// stayed behind. With the error code overload a missing folder gives an empty list instead of an
// exception. Directory order is unspecified, hence the sort.
std::vector<std::string> package_names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// A data directory holding one project file and no database. dir is declared first because the
// paths below are computed from it. In paths given to dir.write, "data/data/" means the data
// directory and then its database folder.
struct Fixture {
  halvane_test::TempDir dir;
  halvane_test::ManualClock clock;
  fs::path data = dir.data_dir();
  fs::path dbs = data / "data";
  fs::path temp = data / ".export-tmp";

  Fixture() { dir.write("data/project/tags.json", kTags); }

  // The options point at this fixture's clock, so they must not outlive the fixture. The long
  // default wait is shortened by the test that means to run into it.
  [[nodiscard]] ExportOptions options(std::chrono::milliseconds busy = 10s) const {
    return ExportOptions{.clock = &clock, .busy_timeout = busy};
  }
};

TEST(ExportPackage, DatabasesFollowTheRequestAndWhatIsPresent) {
  // `entries` is the expected list of data/ names in package order, not merely a set of them.
  struct Row {
    const char* name;
    bool with_data;
    std::vector<const char*> present;  // database files below data/
    std::vector<std::string> entries;
  };
  // The first row creates its files in a mixed order, with the later day before the earlier one,
  // so the expected order cannot come from the order of creation.
  const std::vector<Row> rows = {
      {"all kinds, history in date order after alarms and OEE",
       true,
       {"history/hist-2026-01-02.sqlite", "oee.sqlite", "history/hist-2026-01-01.sqlite",
        "alarms.sqlite"},
       {"data/alarms.sqlite", "data/oee.sqlite", "data/history/hist-2026-01-01.sqlite",
        "data/history/hist-2026-01-02.sqlite"}},
      {"without data nothing is copied",
       false,
       {"alarms.sqlite", "history/hist-2026-01-01.sqlite"},
       {}},
      {"with data but no database", true, {}, {}},
      {"history alone", true, {"history/hist-2026-03-04.sqlite"},
       {"data/history/hist-2026-03-04.sqlite"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row; databases left by an earlier row would otherwise appear in the
    // next package.
    Fixture f;
    for (const char* rel : row.present) make_db(f.dbs / rel, 1);
    // Neither a log beside a database nor another file is a database.
    f.dir.write("data/data/history/hist-2026-01-01.sqlite-wal", "x");
    // This lies inside the history folder itself, so being there is not enough for a file to count
    // as a daily database.
    f.dir.write("data/data/history/notes.txt", "x");
    f.dir.write("data/data/alarms.sqlite-journal", "x");

    auto built = halvane::backup::export_package(f.data, row.with_data, f.options());
    ASSERT_TRUE(built) << built.error().joined();
    EXPECT_EQ(built->parent_path(), f.temp);
    // The name carries the process id, so packages built by different running processes do not
    // collide in the shared temporary folder.
    EXPECT_TRUE(built->filename().string().starts_with(fmt::format("export-{}-", ::getpid())));
    EXPECT_TRUE(built->filename().string().ends_with(".quarn.zip"));
    const auto entries = entries_of(*built);
    EXPECT_EQ(data_names(entries), row.entries);

    auto opened = halvane::backup::open_package(*halvane::os::read_file(*built));
    ASSERT_TRUE(opened) << opened.error().joined();
    EXPECT_EQ(opened->manifest.kind, quarn_core::backup::BackupKind::export_);
    // The flag tells what was packed, not what was asked for: the third row requests data, has no
    // database, and must give false.
    EXPECT_EQ(opened->manifest.includes_data, !row.entries.empty());
    EXPECT_EQ(opened->manifest.summary.tags, 2u);
    // Only the package is left: every snapshot went once it was packed.
    EXPECT_EQ(package_names_in(f.temp), std::vector<std::string>{built->filename().string()});
  }
}

// The copies are made by SQLite, so rows still in a write-ahead log that was
// never checkpointed are in the copy, and every copy opens on its own.
TEST(ExportPackage, CopiesHoldEveryCommittedRowIncludingAnUncheckpointedLog) {
  Fixture f;
  // The four row counts, 3, 4, 2 and 5, all differ, so a copy stored under another database's name
  // would show up.
  make_db(f.dbs / "alarms.sqlite", 3);
  make_db(f.dbs / "oee.sqlite", 4);
  make_db(f.dbs / "history/hist-2026-01-02.sqlite", 2);
  // This connection stays open until the test ends. Closing the last connection to a WAL database
  // normally checkpoints it and removes the log, and then the case would no longer be tested.
  auto wal = sqlite::Connection::open(f.dbs / "history/hist-2026-01-01.sqlite",
                                      sqlite::OpenFlags::read_write | sqlite::OpenFlags::create);
  ASSERT_TRUE(wal);
  // wal_autocheckpoint=0 stops SQLite from moving log pages into the main file by itself, so the
  // five rows inserted next remain in the log.
  ASSERT_TRUE(wal->execute_batch(
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE v(n INTEGER)"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(wal->execute("INSERT INTO v(n) VALUES(?1)", i));
  // Checks the setup: with an empty log the counts below would prove nothing about reading from
  // it.
  ASSERT_GT(fs::file_size(f.dbs / "history/hist-2026-01-01.sqlite-wal"), 0u);

  auto built = halvane::backup::export_package(f.data, true, f.options());
  ASSERT_TRUE(built) << built.error().joined();
  std::map<std::string, int> counts;
  // Each copy is written out without any log beside it and then opened, so a row missing from the
  // main file would lower its count.
  for (const Entry& e : entries_of(*built))
    if (e.name.starts_with("data/")) counts[e.name] = rows_in(f.dir, e.bytes);
  const std::map<std::string, int> expected = {{"data/alarms.sqlite", 3},
                                               {"data/oee.sqlite", 4},
                                               {"data/history/hist-2026-01-01.sqlite", 5},
                                               {"data/history/hist-2026-01-02.sqlite", 2}};
  EXPECT_EQ(counts, expected);
}

TEST(ExportPackage, ABrokenProjectFileStillExportsAndCountsNothing) {
  Fixture f;
  // Cut off after the colon, so it is not valid JSON. It replaces the file that the fixture wrote.
  f.dir.write("data/project/tags.json", "[{\"name\":");
  auto built = halvane::backup::export_package(f.data, false, f.options());
  ASSERT_TRUE(built) << built.error().joined();
  auto opened = halvane::backup::open_package(*halvane::os::read_file(*built));
  ASSERT_TRUE(opened) << opened.error().joined();
  // A file that cannot be parsed counts as zero tags and does not fail the export.
  EXPECT_EQ(opened->manifest.summary.tags, 0u);
  EXPECT_EQ(opened->files.at("tags.json"), "[{\"name\":") << "the file travels as it is";
}

// A failing database ends the export: no package, and neither its copy nor
// the copies made before it stay in the temporary folder.
TEST(ExportPackage, AFailingDatabaseEndsTheExportWithNothingLeft) {
  struct Row {
    const char* name;
    std::function<void(Fixture&)> setup;
    // A format string: {} is replaced by the data directory, which is known only once the row's
    // fixture exists.
    std::string message;  // outermost, with the database path
    bool has_cause;
  };
  // Held by the busy row until the export is over.
  std::optional<sqlite::Connection> holder;
  const std::vector<Row> rows = {
      {"held under an exclusive lock past the busy time-out",
       [&](Fixture& f) {
         make_db(f.dbs / "oee.sqlite", 2);
         holder.emplace(*sqlite::Connection::open(f.dbs / "oee.sqlite",
                                                  sqlite::OpenFlags::read_write));
         // The transaction is left open on purpose. In SQLite's default rollback-journal mode an
         // exclusive lock keeps other connections from reading, so the export cannot start its
         // copy.
         ASSERT_TRUE(holder->execute_batch("BEGIN EXCLUSIVE; INSERT INTO v(n) VALUES(9)"));
       },
       "给 {}/data/oee.sqlite 做一致快照失败", true},
      {"a folder where a daily file should be",
       [](Fixture& f) { fs::create_directories(f.dbs / "history/hist-2026-01-01.sqlite"); },
       "打开 {}/data/history/hist-2026-01-01.sqlite 失败", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    make_db(f.dbs / "alarms.sqlite", 1);  // copied before the failure
    row.setup(f);
    // 200 ms instead of the default 10 s: the locked row waits out the whole time-out.
    auto built = halvane::backup::export_package(f.data, true, f.options(200ms));
    // Releases the lock before any assertion can leave the test, and before the fixture's
    // directory is deleted at the end of this pass.
    holder.reset();
    ASSERT_FALSE(built);
    // fmt::runtime is needed because the format string comes from the row and cannot be checked at
    // compile time.
    EXPECT_EQ(built.error().message(), fmt::format(fmt::runtime(row.message), f.data.string()));
    // A chain longer than one means the outer message still carries the underlying database error.
    EXPECT_EQ(built.error().chain().size() > 1, row.has_cause) << built.error().joined();
    EXPECT_EQ(package_names_in(f.temp), std::vector<std::string>{});
  }
}

TEST(ExportPackage, ATemporaryFolderThatCannotBeMadeIsTheSystemsError) {
  Fixture f;
  f.dir.write("data/.export-tmp", "a file where the folder belongs");
  auto built = halvane::backup::export_package(f.data, false, f.options());
  ASSERT_FALSE(built);
  // A single link: the system's text is passed on without an added outer message.
  EXPECT_EQ(built.error().chain().size(), 1u) << built.error().joined();
  // Creating a folder over a file can be reported either way, depending on which call notices it,
  // so both texts are accepted.
  EXPECT_TRUE(built.error().message() == std::strerror(EEXIST) ||
              built.error().message() == std::strerror(ENOTDIR))
      << built.error().message();
}

// Leftovers are swept by the next export once they are more than an hour
// old by the export's clock; the new package itself stays.
TEST(ExportPackage, TheSweepTakesOnlyFilesOlderThanAnHour) {
  struct Row {
    const char* name;
    std::int64_t age_s;  // negative: ahead of the clock
    bool folder;
    bool kept;
  };
  // The limit is 3600 seconds: 3601 is swept and 3599 is kept. A file dated 600 seconds ahead has
  // a negative age and is kept, and a folder is kept even at 7200.
  const std::vector<Row> rows = {
      {"export-1-1.quarn.zip", 3601, false, false},
      {"db-1-2.sqlite", 3599, false, true},
      {"export-1-3.quarn.zip", -600, false, true},
      {"old-folder", 7200, true, true},
  };
  Fixture f;
  for (const Row& row : rows) {
    const fs::path p = f.temp / row.name;
    if (row.folder)
      fs::create_directories(p);
    else
      f.dir.write(fs::relative(p, f.dir.root()), "leftover");
    // Ages are taken from the manual clock, the same one the export gets through its options, so
    // the result does not depend on the machine's time.
    const std::int64_t at_ms = f.clock.now_ms() - row.age_s * 1000;
    // Splits milliseconds into seconds and nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns.
    // The two equal entries set the access and the modification time.
    const timespec times[2] = {{at_ms / 1000, (at_ms % 1000) * 1'000'000},
                               {at_ms / 1000, (at_ms % 1000) * 1'000'000}};
    // Runs after the file or folder is created, since creating it would set the times to the
    // present.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << std::strerror(errno);
  }
  auto built = halvane::backup::export_package(f.data, false, f.options());
  ASSERT_TRUE(built) << built.error().joined();
  for (const Row& row : rows)
    EXPECT_EQ(fs::exists(f.temp / row.name), row.kept) << row.name;
  EXPECT_TRUE(fs::exists(*built));
}

TEST(PackProjectTask, GivesAPackageWithoutDataAndLeavesNoFile) {
  Fixture f;
  // A database is present, so its absence from the package is a decision of the task and not for
  // want of one.
  make_db(f.dbs / "alarms.sqlite", 1);
  // Drives the coroutine to its end and returns its result, which holds the package's bytes and
  // not a path.
  auto bytes = halvane_test::run_awaitable(halvane::backup::pack_project_task(f.data));
  ASSERT_TRUE(bytes) << bytes.error().joined();
  auto opened = halvane::backup::open_package(*bytes);
  ASSERT_TRUE(opened) << opened.error().joined();
  EXPECT_FALSE(opened->manifest.includes_data);
  EXPECT_EQ(opened->files.at("tags.json"), kTags);
  // Looks among the names the reader set aside as well, where a stray database entry could
  // otherwise go unnoticed.
  for (const std::string& other : opened->ignored) EXPECT_FALSE(other.starts_with("data/")) << other;
  // The package was built in the temporary folder or in memory; either way nothing may remain
  // there.
  EXPECT_EQ(package_names_in(f.temp), std::vector<std::string>{});
}

}  // namespace
