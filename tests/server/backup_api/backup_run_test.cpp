// POST /api/backup/run over HTTP on loopback: the manual backup it makes and
// records, its wait behind a backup in progress, and a settings change racing
// the recording of a result.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/async/async_semaphore.hpp"
#include "server/backup/backup_settings.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup/run_backup.hpp"
#include "server/backup_api/backup_api_fixture.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane::backup::BackupKind;
using halvane::backup::BackupOutcome;
using halvane_test::BackupApi;

class BackupRun : public ::testing::Test {
 protected:
  // Two tags and one screen, with only T1 used by the screen. These are the counts the summary in
  // the first test expects.
  BackupRun() {
    project.tags({halvane_test::tag_named("T1"), halvane_test::tag_named("T2")});
    project.screen(halvane_test::ScreenBuilder("main").unit("u1", "泵", {"T1"}));
  }
  [[nodiscard]] std::size_t backups() const {
    return halvane::backup::list_backups(api.state->backup_caches->deleted_screens,
                                         api.data_dir() / "backups").size();
  }

  // Declared ahead of the project, which is built inside this object's data directory.
  BackupApi api;
  halvane_test::ProjectDir project{api.data_dir()};
};

TEST_F(BackupRun, MakesAndRecordsAManualBackup) {
  const auto reply = api.send("POST", "/api/backup/run");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto j = nlohmann::ordered_json::parse(reply.body);
  ASSERT_TRUE(j["file"].is_string());
  EXPECT_TRUE(fs::is_regular_file(api.data_dir() / "backups" / j["file"].get<std::string>()));
  // The ordered JSON type keeps the fields as they arrived, so the text comparison also fixes
  // their order.
  EXPECT_EQ(
      j["summary"].dump(),
      R"({"screens":1,"tags":2,"alarm_rules":0,"history_groups":0,"equipments":0,"shifts":0})");
  EXPECT_EQ(j["unchanged"], false);
  // Read back from the settings file, since the run has to be recorded there as well as answered.
  const auto last = halvane::backup::load_settings(api.data_dir()).last;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->message, "手动备份成功");
  EXPECT_EQ(last->file, j["file"].get<std::string>());
  EXPECT_EQ(last->attempts, 0u);
}

TEST_F(BackupRun, AFailedBackupAnswersItsWholeText) {
  // The backup folder cannot be made below a regular file.
  const fs::path plain = api.tmp.write("plain", "x");
  ASSERT_TRUE(halvane::backup::save_settings(
      api.data_dir(), halvane::backup::BackupSettings{.dir = (plain / "b").string()}));
  const auto reply = api.send("POST", "/api/backup/run");
  EXPECT_EQ(reply.status, 500u);
  const auto last = halvane::backup::load_settings(api.data_dir()).last;
  ASSERT_TRUE(last);
  // The recorded message is a fixed prefix followed by the error text. The prefix is cut off by
  // its length in bytes, the unit substr also counts in, and what remains must equal the reply's
  // error.
  EXPECT_FALSE(last->ok);
  // The reply holds the message with its causes, as the record does.
  EXPECT_EQ(nlohmann::json::parse(reply.body)["error"].get<std::string>(),
            last->message.substr(std::string("手动备份失败：").size()));
}

TEST_F(BackupRun, ARemoteCallerMakesNothing) {
  const auto reply = api.send("POST", "/api/backup/run", halvane_test::kRemote);
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.body, R"({"error":"手动备份只能在服务所在电脑上操作"})");
  EXPECT_EQ(backups(), 0u);
  // The fixture saves no settings, so a missing file shows that the refused call was not recorded
  // as a run either.
  EXPECT_FALSE(api.settings_file());
}

TEST_F(BackupRun, WaitsForABackupInProgressThenMakesItsOwn) {
  // Taking the lock here stands in for a backup in progress.
  auto held = api.state->backup_lock->try_lock();
  ASSERT_TRUE(held);
  // Sent from another thread because the request does not return until the lock is free, and with
  // its own client so that the fixture's stays unused.
  auto reply = std::async(std::launch::async, [&] {
    halvane_test::TestClient client(api.server.port());
    return client.request("POST", "/api/backup/run");
  });
  // Waits until the request is queued on the lock. Without this, finding no backups on the next
  // line could just mean that the request had not arrived yet.
  ASSERT_TRUE(halvane_test::eventually([&] { return api.state->backup_lock->waiting() == 1; }));
  EXPECT_EQ(backups(), 0u) << "a backup was made while another held the lock";
  held->release();
  const auto got = reply.get();
  EXPECT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(backups(), 1u);
}

// The settings change and the recording each load, change and save the file:
// without a common lock one of them writes back what it loaded before the
// other's save.
TEST_F(BackupRun, ASettingsChangeAndARecordingNeverLoseEachOther) {
  // Uses the server's own lock, so that the recording and the settings change compete for the same
  // one. The backup step only returns a file name and packs nothing, which keeps the forty rounds
  // short and the two saves close together.
  const halvane::backup::BackupRunner runner{
      .data_dir = api.data_dir(),
      .lock = api.state->backup_lock,
      .make = [](const fs::path&, BackupKind, const quarn_core::Clock&)
          -> quarn_core::Result<BackupOutcome> { return BackupOutcome{.file = "p.quarn.zip"}; }};
  // A different value each round, so settings written back from an earlier load are recognised.
  // All forty lie within the accepted range of 1 to 90.
  for (std::uint32_t keep = 1; keep <= 40; ++keep) {
    // Without this, the result recorded in the round before could satisfy the check for a last run
    // even if this round's were lost.
    fs::remove(api.data_dir() / "backup.json");
    auto put = std::async(std::launch::async, [&] {
      halvane_test::TestClient client(api.server.port());
      return client.request("PUT", "/api/backup/config", halvane_test::kJson,
                            R"({"keep":)" + std::to_string(keep) + "}");
    });
    const auto made =
        halvane_test::run_awaitable(halvane::backup::run_backup(runner, BackupKind::manual));
    ASSERT_TRUE(made);
    // Waiting for the reply here means that both writers have finished before the file is loaded.
    ASSERT_EQ(put.get().status, 200u);
    const auto settings = halvane::backup::load_settings(api.data_dir());
    ASSERT_EQ(settings.keep, keep) << "the recording wrote back the settings it had loaded";
    ASSERT_TRUE(settings.last) << "the settings change wrote back a file without the result";
  }
}

}  // namespace
