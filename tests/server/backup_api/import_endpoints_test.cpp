/*
 * Drives the two-step import over HTTP on loopback: a precheck takes an uploaded package or a
 * stored backup and answers with a token, and an apply spends that token to replace the project.
 * The fixture keeps two projects in separate temp directories, `current` in the served data
 * directory and `incoming` as the source of uploads, so results are compared as bytes on disk.
 * Replacements in the state go in before `start()`, and requests come after it. Refusals are
 * checked against the count of pending imports and the data tree. The locking tests hold the
 * state's own locks to stop an apply at a known point.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/async/async_semaphore.hpp"
#include "core/json/reader.hpp"
#include "server/app_state.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup/package_reader.hpp"
#include "server/backup/pending_imports.hpp"
#include "server/backup_api/import_endpoints.hpp"
#include "server/changes/refresh.hpp"
#include "server/os/read_file.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/error_body.hpp"
#include "server/support/fixture_assets.hpp"
#include "server/support/package_fixture.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/app/recording_refresh.hpp"
#include "support/project_dir.hpp"
#include "support/raw_zip.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace core_json = quarn_core::json;
using halvane_test::error_of;
using halvane_test::HttpReply;
using halvane_test::ProjectDir;
using halvane_test::TestClient;
using namespace std::chrono_literals;

// Sent as the Host header over a loopback connection; this value alone makes the caller count as
// another computer.
constexpr const char* kRemoteHost = "192.168.1.20:8620";
// Expected both for a token that was already spent and for one that never existed.
constexpr const char* kExpired = "预检已过期或不存在，请重新选择工程包";

// A reply of the wrong shape comes back as marked text with the body in it, so a failed comparison
// shows what the server really sent.
std::string refusal_of(const HttpReply& r) {
  auto v = core_json::parse(r.body);
  if (!v || !v->is_object()) return "<not an error body: " + r.body + ">";
  const auto* e = v->as_object().find("error");
  return e && e->is_string() ? e->as_string() : "<no error: " + r.body + ">";
}

// Empty when the body is not an object, the key is missing or its value is not a string, so a
// comparison with expected text fails instead of crashing.
std::string string_at(const HttpReply& r, std::string_view key) {
  auto v = core_json::parse(r.body);
  if (!v || !v->is_object()) return "";
  const auto* e = v->as_object().find(key);
  return e && e->is_string() ? e->as_string() : "";
}

// Maps relative paths to contents, so comparing two snapshots finds a file added, removed or
// changed. Empty folders leave no entry, and a missing root gives an empty map.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ProjectDir::bytes(e.path());
  return out;
}

// Never puts settings in force.
class FailingCollectRefresh final : public halvane::changes::Refresh {
 public:
  quarn_core::Async<void> collect_now() override { co_return; }
  quarn_core::Async<void> reevaluate_alarms() override { co_return; }
  void notify_config_changed() override {}
  void remove_screen_state(std::string_view) override {}
  quarn_core::Async<quarn_core::Result<halvane::runtime::CollectConfig>> apply_collect_config(
      halvane::runtime::CollectConfig, halvane::project::ProjectChange) override {
    // The context goes in front of the cause when the chain is joined, which gives `保存采集配置失败:
    // 磁盘满了` in the reply.
    co_return std::unexpected(quarn_core::Error("磁盘满了").context("保存采集配置失败"));
  }
};

class ImportApi : public ::testing::Test {
 protected:
  // The two projects differ by tag T2 alone, so an import shows up as a changed `tags.json` and a
  // count of 2. The member initialisers have already run, so the state exists before these files
  // are written.
  ImportApi() {
    current.tags({halvane_test::tag_named("T1")});
    current.screen(halvane_test::ScreenBuilder("main").unit("u1", "泵", {"T1"}));
    incoming.tags({halvane_test::tag_named("T1"), halvane_test::tag_named("T2")});
    incoming.screen(halvane_test::ScreenBuilder("main").unit("u1", "泵", {"T1"}));
  }

  // Kept out of the constructor so that a test can first change the state, such as its `refresh`,
  // and then have the service built on it.
  void start() {
    server_ = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(
        state, {.api = std::nullopt, .mcp = std::nullopt, .assets = &halvane_test::fixture_console_assets}));
  }
  // Needs `start()` first, as `server_` is null until then.
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }

  [[nodiscard]] std::string package() const {
    return halvane_test::package_bytes({.files = halvane_test::files_of(incoming)});
  }

  // A null `host` leaves the header to the client, which makes the request a local one.
  HttpReply post(std::string_view target, std::string_view body, const char* host = nullptr,
                 std::string_view type = "application/octet-stream") {
    TestClient client(port());
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", std::string(type)}};
    if (host) headers.emplace_back("Host", host);
    return client.request("POST", target, headers, body);
  }
  // The token goes into the JSON without escaping, so it must hold no quotes or backslashes.
  HttpReply apply(const std::string& token, const char* host = nullptr) {
    return post("/api/project/import/apply", fmt::format(R"({{"token":"{}"}})", token), host,
                "application/json");
  }
  // Uses EXPECT because the ASSERT macros cannot return from a function with a result. After a
  // failure the token is normally empty and the later apply fails too.
  std::string precheck() {
    const HttpReply r = post("/api/project/import/precheck", package());
    EXPECT_EQ(r.status, 200u) << r.body;
    return string_at(r, "token");
  }

  // Declared before the projects and the state, which are initialised from these directories.
  // `server_` comes last, so it is the first to be destroyed.
  halvane_test::TempDir tmp;
  halvane_test::TempDir scratch;
  ProjectDir current{tmp.data_dir()};
  ProjectDir incoming{scratch.data_dir()};
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(tmp);

 private:
  std::unique_ptr<halvane_test::TestServer> server_;
};

TEST_F(ImportApi, PrecheckThenApply) {
  // Put in place before `start()`, so the recorder sees the calls made by the import.
  auto refreshes = halvane_test::record_refreshes(*state);
  start();
  // The name is percent-encoded UTF-8 and has to come back decoded in `source`. The unknown key
  // `other` must not get the request refused.
  const HttpReply checked =
      post("/api/project/import/precheck?filename=%E5%B7%A5%E7%A8%8B.quarn.zip&other=1", package());
  ASSERT_EQ(checked.status, 200u) << checked.body;
  EXPECT_EQ(checked.header("Content-Type"), "application/json");
  EXPECT_TRUE(checked.body.starts_with(R"({"token":")")) << checked.body;
  EXPECT_EQ(string_at(checked, "source"), "上传的 工程.quarn.zip");

  const HttpReply applied = apply(string_at(checked, "token"));
  ASSERT_EQ(applied.status, 200u) << applied.body;
  // The data directory had no backups before, so the single one listed is the snapshot that the
  // apply took first. Its name is read from disk and put into the expected reply.
  const auto backups = halvane::backup::list_backups(state->backup_caches->deleted_screens, tmp.data_dir() / "backups");
  ASSERT_EQ(backups.size(), 1u);
  // The summary describes the imported package: 2 tags, where the replaced project had 1.
  EXPECT_EQ(applied.body,
            R"({"collect_error":null,"ok":true,"result":{"preimport_snapshot":")" + backups[0].name +
                R"(","source":"上传的 工程.quarn.zip","summary":{"alarm_rules":0,"equipments":0,)"
                R"("history_groups":0,"screens":1,"shifts":0,"tags":2}}})");
  EXPECT_EQ(ProjectDir::bytes(current.file("tags.json")), ProjectDir::bytes(incoming.file("tags.json")));
  // The default settings were put in force under the locks, which are free again.
  EXPECT_EQ(refreshes->calls, std::vector<std::string>{"apply_collect_config"});
  // `try_lock` returns a guard, which dies at the end of the statement and frees the lock again.
  EXPECT_TRUE(state->backup_lock->try_lock());
  EXPECT_TRUE(state->project_lock->try_lock());

  // A successful apply uses the token up, so a second one cannot import the same package again.
  const HttpReply again = apply(string_at(checked, "token"));
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(refusal_of(again), kExpired);
}

TEST_F(ImportApi, SourceLabels) {
  start();
  const std::string long_name(200, 'n');
  std::string long_wide;
  // Each 工 is three bytes in UTF-8. The limit is 120 characters, so 130 of them are cut to 120, or
  // 360 bytes; a cut at 120 bytes would leave 40.
  for (int i = 0; i < 130; ++i) long_wide += "%E5%B7%A5";  // 工
  std::string cut_wide;
  for (int i = 0; i < 120; ++i) cut_wide += "工";
  // A missing name and an empty one get the same label, without a name.
  const std::pair<std::string, std::string> cases[] = {
      {"", "上传的工程包"},
      {"?filename=", "上传的工程包"},
      {"?filename=a%20b.zip", "上传的 a b.zip"},
      {"?filename=" + long_name, "上传的 " + long_name.substr(0, 120)},
      {"?filename=" + long_wide, "上传的 " + cut_wide},
  };
  for (const auto& [query, label] : cases) {
    const HttpReply r = post("/api/project/import/precheck" + query, package());
    ASSERT_EQ(r.status, 200u) << query << ": " << r.body;
    EXPECT_EQ(string_at(r, "source"), label) << query;
  }
}

TEST_F(ImportApi, OnlyThisComputerImports) {
  start();
  const std::string token = precheck();
  // Counted after the local precheck, so the token that must survive the refusals is included.
  const std::size_t pending = state->pending_imports->size();
  const auto before = tree(tmp.data_dir());

  // Elements of a braced list are evaluated in order. The backup in the last request need not
  // exist: the answer is 403 and not a missing file, so the caller is checked first.
  const HttpReply rows[] = {
      post("/api/project/import/precheck", package(), kRemoteHost),
      apply(token, kRemoteHost),
      post("/api/backup/snapshots/project-20260101-000000-manual.quarn.zip/precheck", "",
           kRemoteHost),
  };
  for (const HttpReply& r : rows) {
    EXPECT_EQ(r.status, 403u) << r.body;
    EXPECT_EQ(refusal_of(r), halvane::backup_api::kImportLocalOnly);
  }
  EXPECT_EQ(state->pending_imports->size(), pending);
  EXPECT_EQ(tree(tmp.data_dir()), before);
  // The same token now works, so the refused apply neither spent nor dropped it.
  const HttpReply local = apply(token);
  EXPECT_EQ(local.status, 200u) << "the refused apply left the token: " << local.body;
}

TEST_F(ImportApi, BadRequestsStoreNothing) {
  start();
  using halvane_test::RawZipEntry;
  const std::string manifest_only_files = halvane_test::raw_zip({RawZipEntry{.name = "project/tags.json", .data = "[]"}});
  // One byte over the limit: 4 × 1048576 + 1 = 4194305 blanks.
  const std::string big_manifest =
      halvane_test::raw_zip({RawZipEntry{.name = "manifest.json", .data = std::string(4 * 1024 * 1024 + 1, ' ')}});
  // Holds two bytes but declares 300 MiB, over the 256 MB limit, so the refusal has to rest on the
  // declared size. There is no manifest either, and the size error wins, so that check runs before
  // the one for the manifest.
  const std::string bomb = halvane_test::raw_zip(
      {RawZipEntry{.name = "project/tags.json", .data = "[]", .declared_size = 300ULL * 1024 * 1024}});
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    unsigned status;
    std::string error;  // a prefix of the error text
  };
  // An empty `error` leaves the text unchecked. For apply, text that is not JSON gives 400, and
  // valid JSON of the wrong shape gives 422: no token, a repeated one or a number. An unknown
  // token is well formed, so it gets 400 with the expiry text.
  const std::vector<Case> cases = {
      {"empty body", "/api/project/import/precheck", "", 400, "没有收到工程包文件"},
      {"not a zip", "/api/project/import/precheck", "plain text", 400, "不是有效的 zip 工程包: "},
      {"no manifest", "/api/project/import/precheck", manifest_only_files, 400,
       "工程包里缺少 manifest.json，不是本系统导出的工程包"},
      {"manifest over 4 MiB", "/api/project/import/precheck", big_manifest, 400, "manifest.json 解析失败"},
      {"dot-dot name", "/api/project/import/precheck",
       halvane_test::raw_zip({RawZipEntry{.name = "../x", .data = "x"}}), 400,
       "工程包里有不安全的路径（../x），拒绝导入"},
      {"absolute name", "/api/project/import/precheck",
       halvane_test::raw_zip({RawZipEntry{.name = "/etc/x", .data = "x"}}), 400,
       "工程包里有不安全的路径（/etc/x），拒绝导入"},
      {"zip bomb", "/api/project/import/precheck", bomb, 400, "工程配置部分超过 256 MB，拒绝导入"},
      {"filename twice", "/api/project/import/precheck?filename=a&filename=b", package(), 400, ""},
      {"apply: not JSON", "/api/project/import/apply", "{", 400, ""},
      {"apply: no token", "/api/project/import/apply", "{}", 422, ""},
      {"apply: token twice", "/api/project/import/apply", R"({"token":"a","token":"b"})", 422, ""},
      {"apply: token a number", "/api/project/import/apply", R"({"token":1})", 422, ""},
      {"apply: unknown token", "/api/project/import/apply", R"({"token":"abc"})", 400, kExpired},
  };
  const std::size_t pending = state->pending_imports->size();
  const auto before = tree(tmp.data_dir());
  for (const Case& c : cases) {
    const bool is_apply = c.target.find("/apply") != std::string::npos;
    const HttpReply r =
        post(c.target, c.body, nullptr, is_apply ? "application/json" : "application/zip");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_TRUE(refusal_of(r).starts_with(c.error)) << c.what << ": " << r.body;
    }
    // Checked inside the loop so that the failure names the case that stored something.
    EXPECT_EQ(state->pending_imports->size(), pending) << c.what;
  }
  EXPECT_EQ(tree(tmp.data_dir()), before);

  // A declared body past 512 MiB is refused before any handler, remote or not.
  for (const char* host : {static_cast<const char*>(nullptr), kRemoteHost}) {
    // 536870913 is 512 × 1048576 + 1. No body follows the head, so the answer rests on the
    // declared length. A remote caller gets 413 too, not 403, so the size limit comes before the
    // check of the caller.
    TestClient client(port());
    const std::string head = fmt::format(
        "POST /api/project/import/precheck HTTP/1.1\r\nHost: {}\r\nContent-Type: application/zip\r\n"
        "Content-Length: 536870913\r\n\r\n",
        host ? std::string(host) : fmt::format("127.0.0.1:{}", port()));
    EXPECT_EQ(client.send_raw(head).status, 413u) << (host ? host : "local");
  }
  EXPECT_EQ(state->pending_imports->size(), pending);
}

// A caller on another computer is refused on the head alone: the answer
// comes while most of the body is unsent, and the connection closes instead
// of taking the rest in.
TEST_F(ImportApi, ARemoteUploadIsRefusedBeforeItsBodyIsRead) {
  start();
  const std::size_t pending = state->pending_imports->size();
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "300 MiB declared");
    std::string head = fmt::format(
        "POST /api/project/import/precheck HTTP/1.1\r\nHost: {}\r\nContent-Type: application/zip\r\n",
        kRemoteHost);
    // 300 MiB stays under the 512 MiB limit, so the 403 comes from the caller check. In the
    // chunked form the first chunk announces hexadecimal 100000, or 1048576 bytes.
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n100000\r\n"
                    : "Content-Length: 314572800\r\n\r\n";
    TestClient client(port());
    // Sends 65536 bytes of the body and then nothing more. A server that waited for the rest would
    // never answer.
    client.write(head + std::string(64 * 1024, 'P'));
    const HttpReply r = client.read_reply();
    EXPECT_EQ(r.status, 403u) << r.body;
    EXPECT_EQ(error_of(r), halvane::backup_api::kImportLocalOnly);
    // The unsent rest of the body would otherwise be taken for the next request on this
    // connection.
    EXPECT_TRUE(r.closes());
  }
  EXPECT_EQ(state->pending_imports->size(), pending);
}

TEST_F(ImportApi, SnapshotRestore) {
  start();
  auto made = halvane::backup::make_backup(*state->backup_caches, tmp.data_dir(), halvane::backup::BackupKind::manual);
  ASSERT_TRUE(made && made->file);
  // Changes the project after the backup, so finding T1 at the end proves that the restore wrote
  // the old tags back.
  current.tags({halvane_test::tag_named("LATER")});

  // The body is empty because the package comes from the backups folder. The token is spent
  // through the same apply as for an upload.
  const HttpReply checked = post("/api/backup/snapshots/" + *made->file + "/precheck", "");
  ASSERT_EQ(checked.status, 200u) << checked.body;
  EXPECT_EQ(string_at(checked, "source"), "备份 " + *made->file);
  const HttpReply applied = apply(string_at(checked, "token"));
  ASSERT_EQ(applied.status, 200u) << applied.body;
  EXPECT_NE(ProjectDir::bytes(current.file("tags.json")).find("\"T1\""), std::string::npos);

  // `%2F` keeps the slash inside one path segment, so the route matches and the decoded name
  // `../x` reaches the check of backup names, which refuses it.
  const HttpReply refused = post("/api/backup/snapshots/..%2Fx/precheck", "");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refusal_of(refused), "备份文件名不对：../x");
  // This name has the right form, so it passes that check and fails on the missing file, with the
  // system's message at the end.
  const HttpReply missing = post("/api/backup/snapshots/project-20250101-000000-auto.quarn.zip/precheck", "");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(refusal_of(missing), "找不到备份 project-20250101-000000-auto.quarn.zip: No such file or directory");
}

TEST_F(ImportApi, FailedSettingsLeaveTheImportStanding) {
  // Swapped before `start()`, so the service is built on the failing one.
  state->refresh = std::make_shared<FailingCollectRefresh>();
  start();
  const HttpReply applied = apply(precheck());
  ASSERT_EQ(applied.status, 200u) << applied.body;
  // By this point the project has been replaced, so the reply is still 200 with `ok` true, and the
  // failure is reported in `collect_error`.
  EXPECT_TRUE(applied.body.starts_with(
      R"({"collect_error":"数据源配置没能生效，运行中的采集仍用原来的设置：保存采集配置失败: 磁盘满了","ok":true,)"))
      << applied.body;
  EXPECT_EQ(ProjectDir::bytes(current.file("tags.json")), ProjectDir::bytes(incoming.file("tags.json")));
}

// Waits until `n` callers queue for `lock`.
void wait_for_queue(const quarn_core::AsyncMutex& lock, std::size_t n) {
  // Polls for up to 5 seconds. Once a caller is in the queue it is known to have stopped at this
  // lock, which a fixed sleep could not show.
  for (int i = 0; i < 500 && lock.waiting() < n; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lock.waiting(), n);
}

TEST_F(ImportApi, ApplyWaitsForBothLocks) {
  start();
  // Both tokens are taken before a lock is held, so the requests sent under a lock are applies and
  // nothing else.
  const std::string token = precheck();
  const std::string token2 = precheck();
  const auto before = tree(current.project());

  // A backup run holds the backup lock: the apply waits and changes nothing.
  auto backup_held = state->backup_lock->try_lock();
  ASSERT_TRUE(backup_held);
  // Runs on another thread because the request does not return until this one gives up the lock.
  auto first = std::async(std::launch::async, [&] { return apply(token); });
  wait_for_queue(*state->backup_lock, 1);
  EXPECT_EQ(tree(current.project()), before);
  // Dropping the guard frees the lock and lets the queued apply go on.
  backup_held.reset();
  EXPECT_EQ(first.get().status, 200u);

  // A project edit holds the project lock: the apply waits for it, and its
  // preimport backup then holds the edit.
  current.tags({halvane_test::tag_named("T1")});
  // The backup lock is left free, so the second apply can take it and then stops at this one.
  auto project_held = state->project_lock->try_lock();
  ASSERT_TRUE(project_held);
  auto second = std::async(std::launch::async, [&] { return apply(token2); });
  wait_for_queue(*state->project_lock, 1);
  // Made while the apply is already queued. A backup taken before it had the project lock would
  // miss this edit, and the import would then overwrite it with no copy left.
  current.tags({halvane_test::tag_named("EDIT")});
  const std::string edited = ProjectDir::bytes(current.file("tags.json"));
  // Fails just because the queued apply already holds the backup lock, which proves the order:
  // backup lock first, then project lock.
  EXPECT_FALSE(state->backup_lock->try_lock()) << "the waiting apply holds the backup lock";
  project_held.reset();
  const HttpReply done = second.get();
  ASSERT_EQ(done.status, 200u) << done.body;
  const auto listed = halvane::backup::list_backups(state->backup_caches->deleted_screens, tmp.data_dir() / "backups");
  bool held_edit = false;
  // The first apply left a backup of its own with the older tags, so the list is searched by
  // content until one package matches the edit.
  for (const auto& b : listed) {
    auto bytes = halvane::os::read_file(tmp.data_dir() / "backups" / b.name);
    ASSERT_TRUE(bytes);
    auto opened = halvane::backup::open_package(*bytes);
    ASSERT_TRUE(opened) << b.name;
    if (opened->files.at("tags.json") == edited) held_edit = true;
  }
  EXPECT_TRUE(held_edit) << "no preimport backup holds the edit made while the apply waited";
}

// Imports, tag edits and backup-lock holders at once, over and over: each
// apply takes the backup lock before the project lock, so all of them end.
TEST_F(ImportApi, NoDeadlockUnderMixedLoad) {
  start();
  constexpr int kRounds = 8;
  auto imports = std::async(std::launch::async, [&] {
    int ok = 0;
    // Every round makes its own token, because an apply uses it up.
    for (int i = 0; i < kRounds; ++i) ok += apply(precheck()).status == 200 ? 1 : 0;
    return ok;
  });
  auto edits = std::async(std::launch::async, [&] {
    int ok = 0;
    // The names E0 to E7 differ, so no edit can clash with an earlier one and each should answer
    // 201.
    for (int i = 0; i < kRounds; ++i)
      ok += post("/api/tags", fmt::format(R"({{"name":"E{}"}})", i), nullptr, "application/json").status == 201 ? 1 : 0;
    return ok;
  });
  auto backups = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Lives inside the loop body, so the lock is freed after each backup and the imports get
      // their turn. This is a plain thread, so it polls with `try_lock`.
      std::optional<quarn_core::AsyncMutex::Guard> held;
      while (!(held = state->backup_lock->try_lock())) std::this_thread::sleep_for(1ms);
      ok += halvane::backup::make_backup(*state->backup_caches, tmp.data_dir(), halvane::backup::BackupKind::manual) ? 1 : 0;
    }
    return ok;
  });
  // A bounded wait turns a deadlock into a named failure.
  ASSERT_EQ(imports.wait_for(120s), std::future_status::ready) << "imports stuck";
  ASSERT_EQ(edits.wait_for(120s), std::future_status::ready) << "edits stuck";
  ASSERT_EQ(backups.wait_for(120s), std::future_status::ready) << "backups stuck";
  // Full counts are required: waiting for a lock may slow a request but must not make it fail.
  EXPECT_EQ(imports.get(), kRounds);
  EXPECT_EQ(edits.get(), kRounds);
  EXPECT_EQ(backups.get(), kRounds);
}

}  // namespace
