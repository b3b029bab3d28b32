// GET /api/backup/status over HTTP on loopback, over small data directories
// that hold what each figure must count or leave out.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "server/backup/backup_settings.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup_api/backup_api_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/time_zone.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::backup::BackupSettings;
using halvane_test::BackupApi;
using nlohmann::ordered_json;

// The stream is a temporary, so the file is flushed and closed before the call returns and its
// size can be read at once. An existing file is replaced.
void write_bytes(const fs::path& path, std::size_t n) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(n, 'z');
}

// Every object's keys in byte order, at every depth.
bool keys_in_order(const ordered_json& j, std::string& where) {
  // `where` is written at the innermost failure and passed up untouched, so it names the two keys
  // at fault however deep they lie.
  if (j.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      // The test is a strict less-than, so a repeated key fails too. `first` is needed because an
      // empty first key would not compare greater than the empty `previous`.
      if (!first && !(previous < key)) {
        where = previous + " before " + key;
        return false;
      }
      previous = key;
      first = false;
      if (!keys_in_order(value, where)) return false;
    }
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (!keys_in_order(v, where)) return false;
  }
  return true;
}

TEST(BackupStatus, CountsWhatIsThereAndNothingElse) {
  // Backup names are read as local time.
  halvane_test::ScopedTimeZone zone{"CST-8"};
  // Built after the zone and so destroyed before it. A POSIX zone string counts westward, so CST-8
  // lies eight hours ahead of UTC, which gives the +08:00 expected below.
  BackupApi api;
  const fs::path data = api.data_dir() / "data";
  // The history engine made its folder at start-up; only this test's files count.
  fs::remove_all(data / "history");
  const fs::path outside = api.tmp.root() / "outside";
  // Links in the data, history and logs folders lead here. Following one would add 1000 to a
  // total, which no expected sum has room for.
  write_bytes(outside / "big", 1000);

  write_bytes(data / "alarms.sqlite", 10);
  write_bytes(data / "alarms.sqlite-wal", 20);
  write_bytes(data / "alarms.sqlite-shm", 30);
  write_bytes(data / "alarms.sqlite-x" / "inside", 100);  // a folder: not entered
  // Shares the `alarms.sqlite-` prefix with the counted files. The sum wanted is 10 + 20 + 30 =
  // 60; the folder above would make it 160, this link 1060.
  fs::create_symlink(outside / "big", data / "alarms.sqlite-y");
  write_bytes(data / "oee.sqlite", 7);
  write_bytes(data / "history" / "2026-01-01.sqlite", 40);
  // One level down, so the history total must descend into real folders: 40 + 2 = 42.
  write_bytes(data / "history" / "2025" / "old.sqlite", 2);
  fs::create_directory_symlink(outside, data / "history" / "linked");
  write_bytes(api.data_dir() / "logs" / "quarn-2026-01-01.log", 5);
  fs::create_symlink(outside / "big", api.data_dir() / "logs" / "quarn-link.log");

  // One real backup and one file with a backup's name that is no package.
  halvane_test::ProjectDir project{api.data_dir()};
  // Written before the backup is made, since the backup's summary has to report this one tag and
  // no screens.
  project.tags({halvane_test::tag_named("T1")});
  halvane_test::ManualClock clock;
  const auto made =
      halvane::backup::make_backup(*api.state->backup_caches, api.data_dir(),
                                   halvane::backup::BackupKind::manual, clock);
  ASSERT_TRUE(made) << made.error().joined();
  const fs::path folder = api.data_dir() / "backups";
  write_bytes(folder / "project-20250101-080000-auto.quarn.zip", 9);
  // The package's size depends on how it was packed, so it is read from disk instead of being
  // fixed here.
  const auto real_size = fs::file_size(folder / *made->file);

  const auto reply = api.send("GET", "/api/backup/status");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Plain `json` would sort the keys while parsing, and the order check would then pass for any
  // reply.
  const auto j = ordered_json::parse(reply.body);
  std::string where;
  EXPECT_TRUE(keys_in_order(j, where)) << where;

  EXPECT_EQ(j["backup_dir"], folder.string());
  EXPECT_EQ(j["default_dir"], true);
  EXPECT_EQ(j["local"], true);
  EXPECT_EQ(j["import_local"], true);
  // Nothing was saved, so these are the defaults. Comparing the dumped text also catches an extra,
  // missing or misplaced key.
  EXPECT_EQ(j["settings"].dump(),
            R"({"dir":null,"enabled":true,"keep":7,"last":null,"time":"00:00"})");

  ASSERT_EQ(j["snapshots"].size(), 2u);
  // Newest first: the backup of 2026 comes before the one named for 2025.
  const auto& newest = j["snapshots"][0];
  EXPECT_EQ(newest["name"], *made->file);
  EXPECT_EQ(newest["kind"], "manual");
  EXPECT_EQ(newest["kind_label"], "手动");
  EXPECT_EQ(newest["created_at"], "2026-01-01T08:00:00+08:00");
  EXPECT_EQ(newest["size"], real_size);
  EXPECT_EQ(newest["summary"]["tags"], 1);
  EXPECT_EQ(newest["summary"]["screens"], 0);
  // A file that does not open as a package stays in the list, with its kind taken from the name
  // and a null summary, and its 9 bytes still count in `backups_bytes`.
  const auto& broken = j["snapshots"][1];
  EXPECT_EQ(broken["kind"], "auto");
  EXPECT_EQ(broken["size"], 9);
  EXPECT_TRUE(broken["summary"].is_null());

  const auto& storage = j["storage"];
  EXPECT_EQ(storage["alarms_bytes"], 60);
  EXPECT_EQ(storage["oee_bytes"], 7);
  EXPECT_EQ(storage["history_bytes"], 42);
  EXPECT_EQ(storage["logs_bytes"], 5);
  EXPECT_EQ(storage["backups_bytes"], real_size + 9);
  // Disk figures differ by machine, so just their type and relation are checked. The type comes
  // first because `get` below relies on it.
  ASSERT_TRUE(storage["disk_total_bytes"].is_number_unsigned());
  ASSERT_TRUE(storage["disk_free_bytes"].is_number_unsigned());
  EXPECT_LE(storage["disk_free_bytes"].get<std::uint64_t>(),
            storage["disk_total_bytes"].get<std::uint64_t>());
}

TEST(BackupStatus, TheFolderAndTheCallerDecideTheFlags) {
  struct Row {
    const char* name;
    // `nullopt` leaves the data directory without saved settings, which differs from saved
    // settings whose `dir` is blank.
    std::optional<BackupSettings> stored;
    halvane_test::Headers headers;
    bool default_dir;
    bool local;
    // A function, because every row gets its own data directory, unknown until the row runs.
    std::function<fs::path(const fs::path&)> folder;  // of the data directory
  };
  const auto default_folder = [](const fs::path& d) { return d / "backups"; };
  // `default_dir` tells whether a `dir` is set, not where it leads: two blanks resolve to the
  // default folder and still give false.
  const Row rows[] = {
      {"no settings, no backups folder", std::nullopt, {}, true, true, default_folder},
      {"a dir of blanks is the default folder, but set",
       BackupSettings{.dir = "  "},
       {},
       false,
       true,
       default_folder},
      {"a dir of its own, trimmed",
       BackupSettings{.dir = " /nowhere/backups "},
       {},
       false,
       true,
       [](const fs::path&) { return fs::path("/nowhere/backups"); }},
      {"another computer gets the whole reply", std::nullopt, halvane_test::kRemote, true, false,
       default_folder},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BackupApi api;
    if (row.stored) {
      ASSERT_TRUE(halvane::backup::save_settings(api.data_dir(), *row.stored));
    }
    const auto reply = api.send("GET", "/api/backup/status", row.headers);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto j = nlohmann::json::parse(reply.body);
    EXPECT_EQ(j["backup_dir"], row.folder(api.data_dir()).string());
    EXPECT_EQ(j["default_dir"], row.default_dir);
    EXPECT_EQ(j["local"], row.local);
    EXPECT_EQ(j["import_local"], row.local);
    // With no folder to read, the list is an empty array, not null or an error.
    EXPECT_EQ(j["snapshots"], nlohmann::json::array());
    EXPECT_EQ(j["storage"]["backups_bytes"], 0);
    EXPECT_FALSE(fs::exists(api.data_dir() / "backups")) << "the status made a folder";
  }
}

}  // namespace
