// The screen-writing tools called through POST /mcp on loopback with the real
// dispatcher over temporary projects: which arguments count, what is written
// and answered, that argument errors never touch the project lock, that every
// path gives the lock back, and that a write is followed by one collection
// pass while a refusal or an empty write runs none.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/screen/screen_json.hpp"
#include "design/autobind/auto_bind.hpp"
#include "design/patch/patch_screen.hpp"
#include "server/support/fixture_assets.hpp"
#include "server/support/mcp_answer.hpp"
#include "server/support/router_harness.hpp"
#include "server/routes/app_router.hpp"
#include "server/app_state.hpp"
#include "server/mcp_api/call_tool.hpp"
#include "server/mcp_api/mcp_post.hpp"
#include "server/mcp_api/screen_write_tools.hpp"
#include "server/plans/bind_candidates.hpp"
#include "server/plugins_api/tool_result.hpp"
#include "server/project/screens.hpp"
#include "server/project/symbol_misses.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"
#include "server/runtime/tick_recorder.hpp"

namespace {

namespace fs = std::filesystem;
namespace core_json = quarn_core::json;
namespace qs = quarn_core::screen;
namespace ab = quarn_design::autobind;
using halvane_test::FakeUltoGateway;
using halvane_test::ScriptedReply;
using ordered = nlohmann::ordered_json;
using namespace std::chrono_literals;

using Answer = halvane_test::McpAnswer;
using halvane_test::keys;

// The strings are taken by value and moved in, so literals and temporaries both work. A tag of
// std::nullopt leaves the point unbound, which is how level_screen makes a point for auto-bind to
// match.
qs::PointDef point(std::string id, std::string label, std::string unit,
                   std::optional<std::string> tag) {
  qs::PointDef p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.unit = std::move(unit);
  p.tag = std::move(tag);
  return p;
}

// Pump a feeds unit b; both points bound to tags the table does not hold.
// Every topology rule passes on it; b has no symbol of its own.
qs::Screen clean_screen(std::string id = "line-1") {
  // Unit a is filled in completely before b is added, because growing s.units may move its
  // elements and leave the reference a dangling. Keep that order when adding units or fields here.
  qs::Screen s;
  s.id = std::move(id);
  s.title = "一号线";
  s.archetype = "process";
  qs::Unit& a = s.units.emplace_back();
  a.id = "a";
  a.name = "泵";
  a.points.push_back(point("pt-a", "出口压力", "MPa", "PT_A"));
  qs::Unit& b = s.units.emplace_back();
  b.id = "b";
  b.name = "无名设备";  // no symbol matches it: a symbol miss
  b.kind = "fan";
  b.points.push_back(point("lt-b", "液位", "m", "LT_B"));
  // This one link is what keeps the two units from being isolated. isolated_screen clears it, and
  // the remove_link row in PatchFailuresLeaveTheFileAndFreeTheLock takes it out through the tool
  // to provoke the same topology refusal.
  qs::Link& l = s.links.emplace_back();
  l.from = "a";
  l.to = "b";
  l.medium = "material";
  l.kind = "flow";
  return s;
}

// The clean screen without its link: two isolated units fail the topology check.
qs::Screen isolated_screen() {
  // Starts from clean_screen so that the missing link is the only difference; a refusal can then
  // be blamed on the topology and not on some other field.
  qs::Screen s = clean_screen();
  s.links.clear();
  return s;
}

// Twelve portal tiles: no topology finding, but the fourth row leaves the stage.
qs::Screen crowded_portal() {
  qs::Screen s;
  s.id = "portal-1";
  s.title = "门户";
  s.archetype = "portal";
  // The index gives each tile its own id, u0 to u11. The tiles carry no points, so saving this
  // screen involves no tags and the test can look at geometry alone.
  for (int i = 0; i < 12; ++i) {
    qs::Unit& u = s.units.emplace_back();
    u.id = "u" + std::to_string(i);
    u.name = "机台 " + std::to_string(i);
  }
  return s;
}

// The result is spliced as raw JSON into the argument text. It is passed to fmt::format as an
// argument and not as the format string, so its own braces need no doubling.
std::string screen_text(const qs::Screen& s) { return core_json::to_compact(qs::write_screen_value(s)); }

// Waits (bounded) until `n` callers queue behind the project lock's holder.
bool wait_for_waiters(const quarn_core::AsyncMutex& lock, std::size_t n) {
  // 2000 rounds of 5 ms bound the wait at roughly ten seconds, so a caller that never queues gives
  // a failed assertion instead of a hung test. The comparison is exact: with more than n callers
  // waiting it goes on polling until the number drops or the time runs out.
  for (int i = 0; i < 2000; ++i) {
    if (lock.waiting() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Counts the collection passes and notes each that ran while the project
// lock was held: a write must give the lock back before its pass.
class PassProbe final : public halvane::runtime::TickRecorder {
 public:
  // Keeps only a reference, so the lock has to outlive every pass that is recorded. The fixture
  // therefore creates state_, which holds the lock, before the probe.
  explicit PassProbe(quarn_core::AsyncMutex& lock) : lock_(lock) {}

  void record_tick(halvane::runtime::CollectRuntime& /*runtime*/,
                   std::span<const qs::Screen> /*screens*/,
                   std::vector<quarn_collect::realtime::ScreenLive>& /*snapshots*/,
                   const halvane::runtime::PassFiles& /*files*/) override {
    // The result of try_lock is a temporary, so a lock it obtained is given back at the end of
    // this statement and the probe does not hold up the next writer. A failed try says only that
    // somebody holds the lock, not who, hence one_writer_ in the fixture. The attempt comes before
    // mutex_ is taken, so the two are never held together.
    const bool free = lock_.try_lock().has_value();
    const std::lock_guard lock(mutex_);
    ++passes_;
    if (!free) ++under_lock_;
  }
  halvane::runtime::AlarmTickOutput evaluate_alarms(
      halvane::runtime::CollectRuntime& /*runtime*/,
      std::span<const quarn_core::tag_table::TagDef> /*tags*/,
      const halvane::runtime::AlarmRules* /*rules*/,
      std::optional<halvane::runtime::ScreensAndSnapshots> /*given*/) override {
    // Alarm evaluation contributes nothing here: a default output is returned and neither counter
    // moves, so one pass is counted once, in record_tick.
    return {};
  }
  // Locks because record_tick may be running on a server thread while the test reads the counter.
  // mutex_ is mutable so that this const reader can take it.
  [[nodiscard]] std::size_t passes() const {
    const std::lock_guard lock(mutex_);
    return passes_;
  }
  [[nodiscard]] std::size_t under_lock() const {
    const std::lock_guard lock(mutex_);
    return under_lock_;
  }

 private:
  quarn_core::AsyncMutex& lock_;
  mutable std::mutex mutex_;
  std::size_t passes_ = 0;
  std::size_t under_lock_ = 0;
};

// The real server over a temporary project; the passes are counted.
class ScreenWriteTools : public ::testing::Test {
 protected:
  // passes_ is ready here because default member initialisers run before the constructor body. The
  // probe is installed before any server exists, since the server is started only at the first
  // call, so no pass goes uncounted.
  ScreenWriteTools() { state_->runtime->recorder = passes_; }
  // Checks after every test of the fixture, without each test asking, that no pass ran under the
  // project lock. The members, server included, are still alive at this point. EXPECT is used
  // because GoogleTest's fatal assertions cannot be used in a destructor.
  ~ScreenWriteTools() override {
    if (one_writer_) {
      EXPECT_EQ(passes_->under_lock(), 0u);
    }
  }

  // Virtual so that AutoBindTool can serve other routes. It is called from call() or from a test
  // body and not from the constructor, where the derived override would not yet be in effect.
  virtual void start() { server_ = std::make_unique<halvane_test::TestServer>(service()); }

  // The service works on the same state_ as the test, which is why holding state_->project_lock in
  // a test really blocks the tools behind the server.
  halvane::http::Service service() { return halvane::routes::app_service(state_); }

  // Starts the server on first use. The arguments are raw JSON text, so a test can also send what
  // is no object, such as [1] or null. The check of server_ is not synchronised: a test that calls
  // from several threads must run start() first.
  Answer call(std::string_view tool, std::string_view arguments = "{}") {
    if (!server_) start();
    return halvane_test::call_mcp_tool(server_->port(), tool, arguments);
  }

  // The call made while the test holds the project lock; `answered_locked`
  // says whether it answered without waiting for it.
  struct LockedAnswer {
    Answer answer;
    bool answered_locked = false;
  };
  // The server is started before the worker thread, so that thread does not create server_ and its
  // start-up is not part of the five seconds. The lambda refers to the parameters, which is sound
  // because pending.get() ends the call before this function returns.
  LockedAnswer call_while_locked(std::string tool, std::string arguments) {
    if (!server_) start();
    auto held = state_->project_lock->try_lock();
    EXPECT_TRUE(held.has_value());
    auto pending = std::async(std::launch::async, [&] { return call(tool, arguments); });
    LockedAnswer out;
    // A call that needs the lock cannot finish while it is held, so it times out and gives false.
    // A call that does not need it is ready well within the five seconds in normal running.
    out.answered_locked = pending.wait_for(5s) == std::future_status::ready;
    // The lock must be released before get(): a call that is queued behind it would otherwise
    // never finish, and the test would hang instead of reporting answered_locked as false.
    held.reset();
    out.answer = pending.get();
    return out;
  }

  // Whether the lock is free now (taken and given straight back).
  bool lock_free() const { return state_->project_lock->try_lock().has_value(); }

  // The raw file content, unparsed, so that before and after comparisons also notice a rewrite
  // that leaves the screen's meaning unchanged.
  [[nodiscard]] std::string screen_bytes(std::string_view id) const {
    return halvane_test::ProjectDir::bytes(project_.screen_file(id));
  }
  // Reads the file afresh through the screen reader. If it does not parse, the failure is recorded
  // with the id and an empty Screen is returned, so the optional result is not dereferenced
  // without a value.
  [[nodiscard]] qs::Screen stored(std::string_view id) const {
    auto s = qs::read_screen_text(screen_bytes(id));
    EXPECT_TRUE(s.has_value()) << id;
    return s ? *s : qs::Screen{};
  }
  // Gives file names without their directory, the same form as the tools' "backup" field. A
  // missing backups directory counts as no backups. Directory order is unspecified, so compare
  // whole lists only where at most one backup is expected; with two, compare the size.
  [[nodiscard]] std::vector<std::string> backups_of(std::string_view id) const {
    std::vector<std::string> out;
    const fs::path dir = project_.screen_file(id).parent_path() / "backups";
    if (!fs::is_directory(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  // The tally's count for a unit name; 0 when it has no record.
  [[nodiscard]] std::uint64_t miss_count(std::string_view name) const {
    for (const auto& r : halvane::project::load_symbol_misses(dir_.data_dir()))
      if (r.name == name) return r.count;
    return 0;
  }
  // An absent table and an empty one both give an empty list; "<missing>" is what
  // ProjectDir::bytes returns for an absent file and would not parse as JSON. The names keep the
  // order of the file.
  [[nodiscard]] std::vector<std::string> table_names() const {
    std::vector<std::string> out;
    const std::string text = halvane_test::ProjectDir::bytes(project_.file("tags.json"));
    if (text == "<missing>") return out;
    for (const auto& t : ordered::parse(text)) out.push_back(t["name"].get<std::string>());
    return out;
  }

  // The declaration order matters: project_ and state_ are built from dir_, and passes_ from
  // state_. Destruction runs the other way round, so the server goes first, while the state and
  // the directory it works on still exist.
  halvane_test::TempDir dir_;
  halvane_test::ProjectDir project_{dir_.data_dir()};
  std::shared_ptr<halvane::AppState> state_ = halvane_test::make_app_state(dir_);
  std::shared_ptr<PassProbe> passes_ = std::make_shared<PassProbe>(*state_->project_lock);
  // Null until the first call() or an explicit start(), which leaves a test time to prepare the
  // project's files before anything is served.
  std::unique_ptr<halvane_test::TestServer> server_;
  // Off where another writer may hold the lock while an earlier one's pass runs.
  bool one_writer_ = true;
};

// ---------------------------------------------------------------- save

TEST_F(ScreenWriteTools, SaveArgumentErrorsAnswerWithoutTheLock) {
  struct Row {
    std::string args;
    std::string error_start;
  };
  // The first five rows never reach the tool, since its declared arguments already rule them out.
  // The last one has a proper object under screen and fails later, in the screen reader, so it
  // shows that the tool too parses before it asks for the lock.
  const Row rows[] = {
      // Refused by the argument check before the tool.
      {"{}", "quarn_save_screen 的参数不合要求：缺少必填参数 screen（应为 object）"},
      {R"({"screen_":{}})", "quarn_save_screen 的参数不合要求：缺少必填参数 screen（应为 object）"},
      {"[1]", "quarn_save_screen 的参数不合要求：参数 arguments 应为 object，收到的是 array"},
      {R"({"screen":null})", "quarn_save_screen 的参数不合要求：参数 screen 应为 object，收到的是 null"},
      {R"({"screen":"line-1"})", "quarn_save_screen 的参数不合要求：参数 screen 应为 object，收到的是 string"},
      {R"({"screen":{"title":"无 id"}})", "解析 screen JSON 失败："},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const auto [a, answered_locked] = call_while_locked("quarn_save_screen", row.args);
    EXPECT_TRUE(answered_locked);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(keys(a.body), std::vector<std::string>{"error"});
    const std::string error = a.body["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(row.error_start)) << error;
    // The reader's message alone: a value read from an argument has no position.
    EXPECT_EQ(error.find(" at line "), std::string::npos) << error;
    // An expected text ending in the full-width colon is just a prefix, so something must follow
    // it: the reader's own reason has to reach the caller.
    if (row.error_start.ends_with("：")) {
      EXPECT_GT(error.size(), row.error_start.size());
    }
  }
  // Checked once after all rows: not even the screens directory may have been created by a refused
  // save.
  EXPECT_FALSE(fs::exists(project_.project() / "screens"));
  EXPECT_EQ(passes_->passes(), 0u);
}

TEST_F(ScreenWriteTools, SaveWritesBacksUpRecordsAndSyncs) {
  project_.tags({});  // an absent table would be seeded from the saved screen
  // Doubled braces are fmt's escape for a literal one, so the format yields {"screen":...} with
  // the screen's JSON put in for the single {}.
  const std::string args = fmt::format(R"({{"screen":{}}})", screen_text(clean_screen()));
  const Answer first = call("quarn_save_screen", args);
  ASSERT_FALSE(first.failed) << first.body.dump(2);
  EXPECT_EQ(keys(first.body),
            (std::vector<std::string>{"backup", "geometry", "id", "ok", "path", "symbol_misses",
                                      "synced_tags", "title", "topology"}));
  EXPECT_TRUE(first.body["backup"].is_null());
  EXPECT_EQ(first.body["id"], "line-1");
  EXPECT_EQ(first.body["title"], "一号线");
  EXPECT_EQ(first.body["ok"], true);
  EXPECT_EQ(first.body["path"], project_.screen_file("line-1").string());
  // Both bound tags, PT_A and LT_B, are missing from the empty table, so two are added.
  EXPECT_EQ(first.body["synced_tags"], 2);
  EXPECT_EQ(first.body["topology"]["ok"], true);
  EXPECT_EQ(first.body["geometry"]["node_count"], 2);
  // The table lists LT_B before PT_A although the screen has its points the other way round, so
  // this also pins the order in which synced tags are stored.
  EXPECT_EQ(table_names(), (std::vector<std::string>{"LT_B", "PT_A"}));
  EXPECT_EQ(stored("line-1"), clean_screen());
  // The answer counts the misses of this save, while miss_count reads the running tally on disk.
  // After the second save the answer is still 1 but the tally is 2.
  EXPECT_EQ(first.body["symbol_misses"], 1);
  EXPECT_EQ(miss_count("无名设备"), 1u);
  EXPECT_EQ(passes_->passes(), 1u);

  // Again, with a new title and nothing left to sync: the first file is the backup.
  const std::string first_bytes = screen_bytes("line-1");
  qs::Screen retitled = clean_screen();
  retitled.title = "一号线（改）";
  const Answer second =
      call("quarn_save_screen", fmt::format(R"({{"screen":{}}})", screen_text(retitled)));
  ASSERT_FALSE(second.failed) << second.body.dump(2);
  ASSERT_TRUE(second.body["backup"].is_string());
  const std::string backup = second.body["backup"].get<std::string>();
  // Exactly one backup after two saves: the first had no earlier file to keep and answered null.
  // The list comparison also shows that the answer holds the bare file name.
  EXPECT_EQ(backups_of("line-1"), std::vector<std::string>{backup});
  EXPECT_EQ(halvane_test::ProjectDir::bytes(project_.screen_file("line-1").parent_path() /
                                            "backups" / backup),
            first_bytes);
  // The first save has already put both tags into the table, so syncing is still on but finds
  // nothing to add.
  EXPECT_EQ(second.body["synced_tags"], 0);
  EXPECT_EQ(stored("line-1").title, "一号线（改）");
  EXPECT_EQ(second.body["symbol_misses"], 1);
  EXPECT_EQ(miss_count("无名设备"), 2u);
  EXPECT_EQ(passes_->passes(), 2u);
  EXPECT_TRUE(lock_free());
}

TEST_F(ScreenWriteTools, SaveSyncTagsOnlyAJsonFalseTurnsItOff) {
  struct Row {
    std::string sync_tags;  // the member's text, empty for none
    std::uint64_t synced;
  };
  // With the member absent or true both tags are synced, and only false gives 0, so the default
  // for a save is on. A patch defaults to off.
  const Row rows[] = {{"", 2}, {"true", 2}, {"false", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sync_tags);
    // Each row needs a fresh project. Without this the second row would find the two tags the
    // first one added and answer 0 instead of 2.
    fs::remove_all(project_.project());
    project_.tags({});
    // The leading comma belongs to the member, so an empty row leaves valid JSON. For "false" the
    // arguments become {"screen":{...},"sync_tags":false}.
    const std::string member = row.sync_tags.empty() ? "" : ",\"sync_tags\":" + row.sync_tags;
    const Answer a = call("quarn_save_screen",
                          fmt::format(R"({{"screen":{}{}}})", screen_text(clean_screen()), member));
    ASSERT_FALSE(a.failed) << a.body.dump(2);
    EXPECT_EQ(a.body["synced_tags"], row.synced);
    EXPECT_EQ(table_names().size(), row.synced);
  }
}

TEST_F(ScreenWriteTools, SaveTopologyRefusalAndOverride) {
  const std::string screen = screen_text(isolated_screen());
  struct Row {
    std::string extra;  // more members of the arguments
    bool saved;
  };
  // The row that saves must stay last. The rows share one project and one pass counter, and the
  // refused ones assert that no file exists and that no pass has run so far.
  const Row rows[] = {
      {"", false},
      {R"(,"allow_topology_errors":false)", false},
      {R"(,"allow_topology_errors":true)", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extra);
    const Answer a =
        call("quarn_save_screen", fmt::format(R"({{"screen":{}{}}})", screen, row.extra));
    // Holds for all three rows: the override changes whether the screen is written, not what the
    // check reports, so a caller still sees the findings after a forced save.
    EXPECT_EQ(a.body["topology"]["ok"], false);
    if (!row.saved) {
      EXPECT_TRUE(a.failed);
      // A refusal carries both check results beside the error, so the caller can repair the screen
      // from this answer without a second request.
      EXPECT_EQ(keys(a.body), (std::vector<std::string>{"error", "geometry", "ok", "topology"}));
      EXPECT_EQ(a.body["error"], "画面拓扑体检未通过，已拒绝保存（请先修复错误）");
      EXPECT_EQ(a.body["ok"], false);
      EXPECT_FALSE(a.body["topology"]["errors"].empty());
      EXPECT_EQ(a.body["geometry"]["node_count"], 2);
      EXPECT_FALSE(fs::exists(project_.screen_file("line-1")));
      EXPECT_EQ(passes_->passes(), 0u);
    } else {
      ASSERT_FALSE(a.failed) << a.body.dump(2);
      EXPECT_EQ(a.body["ok"], true);
      EXPECT_EQ(stored("line-1"), isolated_screen());
      EXPECT_EQ(passes_->passes(), 1u);
    }
  }
}

// A dry run answers the plan preview, never the tool's own refusal, and it
// neither writes nor takes the lock; a preview that cannot read fails under
// the tool's message.
TEST_F(ScreenWriteTools, DryRunsAnswerThePlanPreview) {
  // The isolated screen is chosen because a real save of it is refused. As a dry run the same
  // findings come back as a blocked plan in a successful answer, with no plan_id since there is
  // nothing that could be executed.
  const auto [save, save_unlocked] = call_while_locked(
      "quarn_save_screen",
      fmt::format(R"({{"screen":{},"dry_run":true}})", screen_text(isolated_screen())));
  EXPECT_TRUE(save_unlocked);
  EXPECT_FALSE(save.failed) << save.body.dump(2);
  EXPECT_EQ(save.body["action"], "save_screen");
  EXPECT_EQ(save.body["blocked"], true);
  EXPECT_EQ(save.body["executable"], false);
  EXPECT_FALSE(save.body.contains("plan_id"));
  EXPECT_FALSE(save.body["errors"].empty());
  EXPECT_FALSE(save.body.contains("error"));

  // Written straight to disk by the helper and not through the tool, so it adds no collection pass
  // to the count checked at the end.
  project_.screen(clean_screen());
  const std::string before = screen_bytes("line-1");
  // This patch is valid, so unlike the blocked save it gets a plan_id. That the bytes stay equal
  // shows the plan was only prepared and not carried out.
  const auto [patch, patch_unlocked] = call_while_locked(
      "quarn_patch_screen",
      R"({"id":"line-1","ops":[{"op":"set_meta","title":"新标题"}],"dry_run":true})");
  EXPECT_TRUE(patch_unlocked);
  EXPECT_FALSE(patch.failed) << patch.body.dump(2);
  EXPECT_EQ(patch.body["action"], "patch_screen");
  EXPECT_TRUE(patch.body.contains("plan_id")) << patch.body.dump(2);
  EXPECT_EQ(screen_bytes("line-1"), before);

  const Answer missing =
      call("quarn_patch_screen", R"({"id":"Pump","ops":[{"op":"set_meta","title":"x"}],"dry_run":true})");
  // With no screen to preview there is no plan, so the call itself fails. The text is the tool's
  // prefix followed by the same "找不到画面：Pump" that a real patch answers.
  EXPECT_TRUE(missing.failed);
  EXPECT_EQ(missing.body["error"], "局部修改预检失败：找不到画面：Pump");
  EXPECT_EQ(passes_->passes(), 0u);
}

TEST_F(ScreenWriteTools, SaveGeometryErrorsAloneNeverRefuse) {
  const Answer a =
      call("quarn_save_screen", fmt::format(R"({{"screen":{}}})", screen_text(crowded_portal())));
  ASSERT_FALSE(a.failed) << a.body.dump(2);
  // Topology passes while geometry fails, so the save going through without any override shows
  // that only topology findings can refuse it.
  EXPECT_EQ(a.body["topology"]["ok"], true);
  EXPECT_EQ(a.body["geometry"]["ok"], false);
  EXPECT_FALSE(a.body["geometry"]["errors"].empty());
  EXPECT_EQ(stored("portal-1"), crowded_portal());
}

TEST_F(ScreenWriteTools, SaveFailuresAfterTheLock) {
  // A screen the store refuses (its id fails the gate), passed the topology check by the override.
  qs::Screen bad = clean_screen("Line 1");
  // The override is set so that the call gets past the topology check and reaches the store, whose
  // refusal is what this part is about. By then the lock has been taken, so the checks below look
  // for it being free again.
  const Answer refused = call(
      "quarn_save_screen",
      fmt::format(R"({{"screen":{},"allow_topology_errors":true}})", screen_text(bad)));
  EXPECT_TRUE(refused.failed);
  EXPECT_TRUE(refused.body["error"].get<std::string>().starts_with("保存画面失败："))
      << refused.body.dump();
  EXPECT_GT(refused.body["error"].get<std::string>().size(), std::string("保存画面失败：").size());
  EXPECT_TRUE(lock_free());
  EXPECT_EQ(passes_->passes(), 0u);

  // A tag table that cannot be read: the screen is saved all the same, nothing synced.
  fs::create_directories(project_.file("tags.json"));
  const Answer saved =
      call("quarn_save_screen", fmt::format(R"({{"screen":{}}})", screen_text(clean_screen())));
  ASSERT_FALSE(saved.failed) << saved.body.dump(2);
  // The failed sync shows up only as a count of 0: the answer is still a success, and the screen
  // file and its collection pass are as for any other save.
  EXPECT_EQ(saved.body["synced_tags"], 0);
  EXPECT_EQ(stored("line-1"), clean_screen());
  EXPECT_TRUE(fs::is_directory(project_.file("tags.json")));
  // One in total: the refused save before it added none.
  EXPECT_EQ(passes_->passes(), 1u);
}

// ---------------------------------------------------------------- patch

constexpr std::string_view kRetitle = R"({"op":"set_meta","title":"二号线"})";

TEST_F(ScreenWriteTools, PatchArgumentErrorsAnswerWithoutTheLock) {
  // The screen has to exist, so that a refusal can only come from the arguments and not from a
  // missing file.
  project_.screen(clean_screen());
  const std::string op = std::string(kRetitle);
  constexpr std::string_view kToolError = "缺少必填参数 id 或非空 ops 数组";
  struct Row {
    std::string args;
    std::int64_t rpc_code;  // 0: the tool's own refusal
    std::string error;
  };
  // The first two rows satisfy the declared types, an empty array and a string of blanks, and so
  // are left to the tool, which gives one message for both. The others are stopped earlier with
  // -32602, JSON-RPC's code for invalid params. Arguments of null are treated like an object with
  // no members: the error names id, the first missing one, and not a wrong type.
  const Row rows[] = {
      {R"({"id":"line-1","ops":[]})", 0, std::string(kToolError)},
      {fmt::format(R"({{"id":"   ","ops":[{}]}})", op), 0, std::string(kToolError)},
      // Refused by the argument check before the tool.
      {R"({"id":"line-1","ops":{"op":"set_meta"}})", -32602,
       "quarn_patch_screen 的参数不合要求：参数 ops 应为 array，收到的是 object"},
      {R"({"id":"line-1"})", -32602, "quarn_patch_screen 的参数不合要求：缺少必填参数 ops（应为 array）"},
      {fmt::format(R"({{"id":5,"ops":[{}]}})", op), -32602,
       "quarn_patch_screen 的参数不合要求：参数 id 应为 string，收到的是 integer"},
      {fmt::format(R"({{"ops":[{}]}})", op), -32602,
       "quarn_patch_screen 的参数不合要求：缺少必填参数 id（应为 string）"},
      {"null", -32602, "quarn_patch_screen 的参数不合要求：缺少必填参数 id（应为 string）"},
  };
  const std::string before = screen_bytes("line-1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const auto [a, answered_locked] = call_while_locked("quarn_patch_screen", row.args);
    EXPECT_TRUE(answered_locked);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.rpc_code, row.rpc_code);
    EXPECT_EQ(a.body["error"], row.error);
  }
  EXPECT_EQ(screen_bytes("line-1"), before);
  EXPECT_EQ(passes_->passes(), 0u);
}

TEST_F(ScreenWriteTools, PatchWritesTheTrimmedScreen) {
  project_.screen(clean_screen());
  project_.tags({});
  const std::string before = screen_bytes("line-1");
  // The blanks around the id must be gone from the answer and from the path. The two ops are
  // applied as one edit: op_count is 2, but there is one backup and one pass.
  const Answer a = call("quarn_patch_screen",
                        fmt::format(R"({{"id":" line-1 ","ops":[{},{}]}})", kRetitle,
                                    R"({"op":"set_meta","subtitle":"副"})"));
  ASSERT_FALSE(a.failed) << a.body.dump(2);
  EXPECT_EQ(keys(a.body), (std::vector<std::string>{"backup", "geometry", "id", "ok", "op_count",
                                                    "path", "synced_tags", "title", "topology"}));
  EXPECT_EQ(a.body["id"], "line-1");
  EXPECT_EQ(a.body["title"], "二号线");
  EXPECT_EQ(a.body["op_count"], 2);
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["path"], project_.screen_file("line-1").string());
  EXPECT_EQ(a.body["synced_tags"], 0);  // off by default for a patch
  EXPECT_EQ(a.body["topology"]["ok"], true);
  EXPECT_EQ(backups_of("line-1"), std::vector<std::string>{a.body["backup"].get<std::string>()});
  EXPECT_EQ(halvane_test::ProjectDir::bytes(project_.screen_file("line-1").parent_path() /
                                            "backups" / a.body["backup"].get<std::string>()),
            before);
  // Built from clean_screen with the two edited fields, so the comparison also shows that the
  // patch left units, points and links as they were.
  qs::Screen want = clean_screen();
  want.title = "二号线";
  want.subtitle = "副";
  EXPECT_EQ(stored("line-1"), want);
  EXPECT_TRUE(table_names().empty());
  // Unlike a save, a patch does not report its misses; the tally on disk is the only place where
  // they show.
  EXPECT_FALSE(a.body.contains("symbol_misses"));
  EXPECT_EQ(miss_count("无名设备"), 1u);  // recorded all the same
  EXPECT_EQ(passes_->passes(), 1u);

  // The title is already the one being set, yet both tags are synced. Syncing therefore looks at
  // the whole screen and not only at what the ops changed.
  const Answer synced = call("quarn_patch_screen",
                             fmt::format(R"({{"id":"line-1","ops":[{}],"sync_tags":true}})", kRetitle));
  ASSERT_FALSE(synced.failed) << synced.body.dump(2);
  EXPECT_EQ(synced.body["synced_tags"], 2);
  EXPECT_EQ(table_names(), (std::vector<std::string>{"LT_B", "PT_A"}));
}

TEST_F(ScreenWriteTools, PatchFailuresLeaveTheFileAndFreeTheLock) {
  project_.screen(clean_screen());
  project_.raw("project/screens/broken/screen.json", "{ not json");
  // What the patch engine itself says of an op it does not know.
  const core_json::Value unknown_op = *core_json::parse(R"({"op":"paint_it"})");
  // The expected text is taken from the engine at run time, so the test demands that the tool
  // passes the message on unchanged without fixing its wording here.
  const std::string engine_message =
      quarn_design::patch::patch_screen(clean_screen(), std::span(&unknown_op, 1))
          .error()
          .message();
  struct Row {
    std::string args;
    std::string error;  // whole, or the start when it ends in "："
    bool refusal = false;
  };
  // Each row fails at a different depth: in the patch engine, when the screen is looked up, when
  // its file is read, and last in the topology check of the patched result. Removing a to b leaves
  // two isolated units, so that row alone carries the check results.
  const Row rows[] = {
      {R"({"id":"line-1","ops":[{"op":"paint_it"}]})", engine_message},
      {R"({"id":"Pump","ops":[{"op":"set_meta"}]})", "找不到画面：Pump"},
      {R"({"id":"line-9","ops":[{"op":"set_meta"}]})", "找不到画面：line-9"},
      {R"({"id":"broken","ops":[{"op":"set_meta"}]})", "读取画面失败："},
      {R"({"id":"line-1","ops":[{"op":"remove_link","from":"a","to":"b"}]})",
       "局部修改后拓扑体检未通过，已放弃写入", true},
  };
  const std::string before = screen_bytes("line-1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const Answer a = call("quarn_patch_screen", row.args);
    EXPECT_TRUE(a.failed);
    halvane_test::expect_error_text(a.body["error"].get<std::string>(), row.error);
    if (row.refusal) {
      EXPECT_EQ(keys(a.body), (std::vector<std::string>{"error", "geometry", "ok", "topology"}));
      EXPECT_EQ(a.body["topology"]["ok"], false);
    } else {
      EXPECT_EQ(keys(a.body), std::vector<std::string>{"error"});
    }
    // Asked after each row and not once at the end, so that a path which keeps the lock is
    // reported with its own arguments.
    EXPECT_TRUE(lock_free());
  }
  EXPECT_EQ(screen_bytes("line-1"), before);
  EXPECT_TRUE(backups_of("line-1").empty());
  EXPECT_EQ(passes_->passes(), 0u);
}

TEST_F(ScreenWriteTools, ConcurrentPatchesKeepBothEdits) {
  // The second patch may legitimately hold the lock while the first one's pass runs. The probe
  // would count that as a pass under the lock, so the destructor's check is switched off.
  one_writer_ = false;
  project_.screen(clean_screen());
  // Needed before the threads start: both go through call(), which would otherwise race to create
  // server_.
  start();
  auto held = state_->project_lock->try_lock();
  ASSERT_TRUE(held.has_value());
  auto first = std::async(std::launch::async, [&] {
    return call("quarn_patch_screen", fmt::format(R"({{"id":"line-1","ops":[{}]}})", kRetitle));
  });
  // The second call is launched only once the first is queued, which fixes their order in the
  // queue. The title expected in the second answer depends on the lock serving its waiters in that
  // order.
  ASSERT_TRUE(wait_for_waiters(*state_->project_lock, 1));
  auto second = std::async(std::launch::async, [&] {
    return call("quarn_patch_screen",
                R"({"id":"line-1","ops":[{"op":"set_meta","subtitle":"夜班"}]})");
  });
  ASSERT_TRUE(wait_for_waiters(*state_->project_lock, 2));
  // Both patches are now waiting, so this lets them run back to back. A patch that loaded the
  // screen before getting the lock would write the old title back over the first edit, and the
  // checks below would catch it.
  held.reset();
  const Answer a = first.get();
  const Answer b = second.get();
  ASSERT_FALSE(a.failed) << a.body.dump(2);
  ASSERT_FALSE(b.failed) << b.body.dump(2);
  EXPECT_EQ(b.body["title"], "二号线");  // the second loaded what the first saved
  const qs::Screen now = stored("line-1");
  EXPECT_EQ(now.title, "二号线");
  EXPECT_EQ(now.subtitle, "夜班");
  // One backup per write: the original file and the result of the first patch.
  EXPECT_EQ(backups_of("line-1").size(), 2u);
  EXPECT_EQ(passes_->passes(), 2u);
}

// ---------------------------------------------------------------- auto-bind

// A level point "lt7" (液位, m) on unit u, not bound; the tag LT7 with the
// same unit and description matches it clearly.
qs::Screen level_screen() {
  qs::Screen s;
  s.id = "tank-1";
  s.title = "储罐";
  s.archetype = "process";
  qs::Unit& u = s.units.emplace_back();
  u.id = "u";
  u.name = "一号罐";
  // Built with no tag, so a tag found here later can only have come from an applied binding.
  u.points.push_back(point("lt7", "液位", "m", std::nullopt));
  // The second unit has no points and is there to give u a link partner, so that the screen does
  // not consist of isolated units. Adding it may invalidate the reference u, which is not used
  // again.
  qs::Unit& v = s.units.emplace_back();
  v.id = "v";
  v.name = "出料泵";
  qs::Link& l = s.links.emplace_back();
  l.from = "u";
  l.to = "v";
  l.medium = "material";
  l.kind = "flow";
  return s;
}

quarn_core::tag_table::TagDef level_tag() {
  // The helper supplies the remaining fields; only the description and unit are set, to the same
  // values as the point's label and unit, as these make the match clear.
  auto t = halvane_test::tag_named("LT7");
  t.desc = "液位";
  t.unit = "m";
  return t;
}

// What the recording services saw, last call last.
struct SeenCall {
  std::optional<std::string> ulto_url;
  bool include_ulto = false;
  std::uint32_t min_score = 0;
  bool overwrite = false;
};
// Global because the services in kRecording are plain functions with no object to write to. The
// mutex is needed since they run for a server call while the test reads from its own thread.
std::mutex g_seen_mutex;
std::vector<SeenCall> g_seen;

quarn_core::Async<std::vector<ab::BindCandidate>> recording_candidates(
    const halvane::AppState& state, std::optional<std::string> ulto_url, bool include_ulto) {
  {
    // Recorded before ulto_url is moved on, as it would be unspecified afterwards. The inner block
    // ends the guard before the co_await: a std::mutex must be unlocked by the thread that locked
    // it, and a coroutine may resume on another.
    const std::lock_guard lock(g_seen_mutex);
    g_seen.push_back({.ulto_url = ulto_url, .include_ulto = include_ulto});
  }
  co_return co_await halvane::plans::bind_candidates(state, std::move(ulto_url), include_ulto);
}

ab::AutoBindReport recording_rate(const qs::Screen& screen,
                                  std::span<const ab::BindCandidate> candidates,
                                  std::uint32_t min_score, bool overwrite) {
  {
    const std::lock_guard lock(g_seen_mutex);
    // Completes the entry that recording_candidates pushed for the same call. It relies on the
    // candidates having been gathered first, since back() needs a non-empty vector, and on the
    // tests making one auto-bind call at a time.
    g_seen.back().min_score = min_score;
    g_seen.back().overwrite = overwrite;
  }
  return ab::auto_bind_screen(screen, candidates, min_score, overwrite);
}

// Both functions note their arguments and then forward to the real ones, so the reports the tests
// see are real results and not canned ones.
constexpr halvane::mcp_api::AutoBindServices kRecording{&recording_candidates, &recording_rate};

quarn_core::Async<core_json::Value> recording_auto_bind(const halvane::AppState& state,
                                                   core_json::Value arguments, bool /*local*/) {
  co_return co_await halvane::mcp_api::auto_bind_tool_with(kRecording, state, std::move(arguments));
}

// Stands in for the plugin side of the routes with a fixed tool error, so these tests depend on no
// plugin.
quarn_core::Async<core_json::Value> no_plugins(const halvane::AppState&, std::string_view, core_json::Value, bool) {
  co_return halvane::plugins_api::tool_error("no plugins here");
}

// The built-in branches with quarn_auto_bind recording what it hands on.
const halvane::mcp_api::ToolRoutes& recording_routes() {
  // Copies the built-in branches once and swaps the function of a single row, so every other tool
  // still runs its normal branch. rows is static as well, so it lives as long as the routes built
  // from it.
  static const std::vector<halvane::mcp_api::ToolBranchRow> rows = [] {
    std::vector<halvane::mcp_api::ToolBranchRow> out(halvane::mcp_api::builtin_branches().begin(),
                                                     halvane::mcp_api::builtin_branches().end());
    for (auto& row : out)
      if (row.name == "quarn_auto_bind") row.run = &recording_auto_bind;
    return out;
  }();
  static const halvane::mcp_api::ToolRoutes routes{rows, &no_plugins};
  return routes;
}

class AutoBindTool : public ScreenWriteTools {
 protected:
  AutoBindTool() {
    // g_seen outlives each test, so entries of an earlier one are dropped here. No server of this
    // test exists yet, so nothing is recording meanwhile.
    const std::lock_guard lock(g_seen_mutex);
    g_seen.clear();
  }

  void start() override {
    // Starts from the real route table and replaces one handler, found by name, so the request
    // still travels over POST /mcp and the normal service. The lambda captures nothing, so its
    // coroutine depends on no closure object that could be gone when it resumes.
    auto mcp = halvane::routes::routes_from(halvane::routes::mcp_route_table());
    halvane_test::route_named(mcp, "halvane::mcp_api::mcp_post").handler =
        [](const halvane::AppState& s,
           halvane::http::Request& r) -> quarn_core::Async<halvane::http::Response> {
      co_return co_await halvane::mcp_api::mcp_post_with(recording_routes(), s, r);
    };
    server_ = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(
        state_, {.api = std::nullopt,
                 .mcp = std::move(mcp),
                 .assets = &halvane_test::fixture_console_assets}));
  }

  static SeenCall last_seen() {
    const std::lock_guard lock(g_seen_mutex);
    // With nothing recorded the default entry has min_score 0, which no row of ArgumentsAsHandedOn
    // expects, so a call that never reached the services cannot pass there.
    return g_seen.empty() ? SeenCall{} : g_seen.back();
  }
};

TEST_F(AutoBindTool, ArgumentsAsHandedOn) {
  project_.screen(level_screen());
  struct Row {
    std::string extra;
    std::uint32_t min_score;
    std::optional<std::string> ulto_url;
    bool include_ulto = false;
    bool overwrite = false;
  };
  // A positive min_score is held within 40 to 95: 30 becomes 40, 120 becomes 95, and 72 stays. A
  // negative one is not clamped but replaced by the default, so -5 gives 60. ulto_url is handed on
  // with its blanks, whereas the id sent as " tank-1 " is trimmed.
  const Row rows[] = {
      {"", 60, std::nullopt},
      {R"(,"min_score":30)", 40, std::nullopt},
      {R"(,"min_score":120)", 95, std::nullopt},
      {R"(,"min_score":-5)", 60, std::nullopt},
      {R"(,"min_score":72)", 72, std::nullopt},
      {R"(,"ulto_url":" http://127.0.0.1:1 ","include_ulto":false)", 60, " http://127.0.0.1:1 "},
      {R"(,"include_ulto":true,"overwrite":true)", 60, std::nullopt, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extra);
    const auto [a, answered_locked] =
        call_while_locked("quarn_auto_bind", fmt::format(R"({{"id":" tank-1 "{}}})", row.extra));
    EXPECT_TRUE(answered_locked);  // a preview never takes the lock
    ASSERT_FALSE(a.failed) << a.body.dump(2);
    EXPECT_EQ(keys(a.body), (std::vector<std::string>{"applied", "hint", "report"}));
    EXPECT_EQ(a.body["applied"], false);
    EXPECT_EQ(a.body["hint"],
              "如需将高置信度 matched 写入画面，可传入 apply=true，或调用 "
              "quarn_plan_change(action='auto_bind') 生成确认计划。");
    EXPECT_EQ(a.body["report"]["screen_id"], "tank-1");
    // The calls run one after another, so the last entry belongs to this row.
    const SeenCall seen = last_seen();
    EXPECT_EQ(seen.min_score, row.min_score);
    EXPECT_EQ(seen.ulto_url, row.ulto_url);
    EXPECT_EQ(seen.include_ulto, row.include_ulto);
    EXPECT_EQ(seen.overwrite, row.overwrite);
  }
  EXPECT_TRUE(backups_of("tank-1").empty());
  EXPECT_EQ(passes_->passes(), 0u);
}

TEST_F(AutoBindTool, MissingIdAndScreen) {
  // Valid JSON but no screen object, so the reading error here comes from the content and not from
  // the JSON syntax as in the patch test.
  project_.raw("project/screens/broken/screen.json", "[]");
  struct Row {
    std::string args;
    std::string error;
    std::int64_t rpc_code = 0;  // 0: the tool's own refusal
  };
  // Blanks pass the type check and are refused by the tool itself, hence code 0. The tank-9 row
  // asks for apply, showing that a missing screen is answered alike in both modes.
  const Row rows[] = {
      {"{}", "quarn_auto_bind 的参数不合要求：缺少必填参数 id（应为 string）", -32602},
      {R"({"id":"  "})", "缺少必填参数 id"},
      {R"({"id":7})", "quarn_auto_bind 的参数不合要求：参数 id 应为 string，收到的是 integer", -32602},
      {R"({"id":"Pump"})", "找不到画面：Pump"},
      {R"({"id":"tank-9","apply":true})", "找不到画面：tank-9"},
      {R"({"id":"broken"})", "读取画面失败："},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const Answer a = call("quarn_auto_bind", row.args);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.rpc_code, row.rpc_code);
    halvane_test::expect_error_text(a.body["error"].get<std::string>(), row.error);
  }
  EXPECT_TRUE(lock_free());
}

TEST_F(AutoBindTool, GatewayPointsCountOnlyWhenIncluded) {
  FakeUltoGateway gw;
  gw.set_default("/v1/ulto/base/heartbeat", ScriptedReply::json(R"({"time":"08:00:00"})"));
  gw.set_default("/v1/ulto/base/info", ScriptedReply::json(R"({"software-ver":"3.2"})"));
  // The gateway offers one variable, LT7, whose description and unit equal those of the point lt7.
  // The test writes no tag table, so a match can only come from the gateway.
  gw.set_default(
      "/v1/ulto/base/config/read",
      ScriptedReply::json(
          R"({"device_params":[{"pName":"PLC","proName":"modbus","variables":[{"vName":"LT7","vDesc":"液位","vDataType":"float","unit":"m"}]}]})"));
  gw.set_default("/v1/ulto/base/innervariable/config/read", ScriptedReply::json("{}"));
  project_.screen(level_screen());

  const Answer without = call("quarn_auto_bind",
                              fmt::format(R"({{"id":"tank-1","ulto_url":"{}"}})", gw.base_url()));
  ASSERT_FALSE(without.failed) << without.body.dump(2);
  EXPECT_TRUE(without.body["report"]["matched"].empty());
  // Giving the address is not enough: without include_ulto the gateway is not contacted at all, as
  // opposed to being asked and then ignored.
  EXPECT_EQ(gw.request_count(), 0u);

  const Answer with = call(
      "quarn_auto_bind",
      fmt::format(R"({{"id":"tank-1","include_ulto":true,"ulto_url":"{}"}})", gw.base_url()));
  ASSERT_FALSE(with.failed) << with.body.dump(2);
  ASSERT_EQ(with.body["report"]["matched"].size(), 1u) << with.body.dump(2);
  EXPECT_EQ(with.body["report"]["matched"][0]["recommended_tag"], "LT7");
  EXPECT_GT(gw.request_count(), 0u);
}

TEST_F(AutoBindTool, ApplyWritesTheFreshCopyAndSyncs) {
  project_.screen(level_screen());
  const std::string before = screen_bytes("tank-1");
  const Answer a = call("quarn_auto_bind", R"({"id":"tank-1","apply":true})");
  // Nothing to bind yet: the table is empty.
  ASSERT_FALSE(a.failed) << a.body.dump(2);
  EXPECT_EQ(keys(a.body),
            (std::vector<std::string>{"applied", "applied_count", "backup", "report", "synced_tags"}));
  // "applied" says that the call ran in apply mode, not that anything changed. With no match the
  // count is 0, the backup is null, the file keeps its bytes, and no collection pass runs.
  EXPECT_EQ(a.body["applied"], true);
  EXPECT_EQ(a.body["applied_count"], 0);
  EXPECT_TRUE(a.body["backup"].is_null());
  EXPECT_EQ(a.body["synced_tags"], 0);
  EXPECT_EQ(screen_bytes("tank-1"), before);
  EXPECT_TRUE(backups_of("tank-1").empty());
  EXPECT_EQ(passes_->passes(), 0u);
  EXPECT_TRUE(lock_free());

  // With the tag in the table the point is matched and written; the table
  // already holds it, so nothing is added.
  project_.tags({level_tag()});
  const Answer bound = call("quarn_auto_bind", R"({"id":"tank-1","apply":true})");
  ASSERT_FALSE(bound.failed) << bound.body.dump(2);
  ASSERT_EQ(bound.body["report"]["matched"].size(), 1u);
  // applied_count covers both kinds of proposal, the matched points and the status bindings. The
  // sum is taken from the report so the test does not fix how many status bindings there are.
  const std::size_t proposed =
      bound.body["report"]["matched"].size() + bound.body["report"]["status_bindings"].size();
  EXPECT_EQ(bound.body["applied_count"], proposed);
  EXPECT_EQ(backups_of("tank-1"), std::vector<std::string>{bound.body["backup"].get<std::string>()});
  EXPECT_EQ(stored("tank-1").units[0].points[0].tag, "LT7");
  EXPECT_EQ(bound.body["synced_tags"], 0);
  EXPECT_EQ(table_names(), std::vector<std::string>{"LT7"});
  // One in total, from the call that bound the point; the empty apply above added none.
  EXPECT_EQ(passes_->passes(), 1u);
  EXPECT_TRUE(lock_free());
}

TEST_F(AutoBindTool, ApplyAfterTheScreenWentAway) {
  project_.screen(level_screen());
  project_.tags({level_tag()});
  start();
  // Holding the lock stops the tool between its report and its write, which gives the test a
  // definite moment at which to remove the screen.
  auto held = state_->project_lock->try_lock();
  ASSERT_TRUE(held.has_value());
  auto pending = std::async(std::launch::async,
                            [&] { return call("quarn_auto_bind", R"({"id":"tank-1","apply":true})"); });
  // The report is made; the write waits for the lock. The screen goes meanwhile.
  ASSERT_TRUE(wait_for_waiters(*state_->project_lock, 1));
  // The whole directory of the screen goes, while the waiting call already has its report and with
  // it a proposal for the point.
  fs::remove_all(project_.screen_file("tank-1").parent_path());
  held.reset();
  const Answer a = pending.get();
  EXPECT_TRUE(a.failed);
  // The error shows that the screen is read again once the lock is held. Writing back the copy
  // used for the report would bring the deleted file to life again, which the next check rules
  // out.
  EXPECT_EQ(a.body["error"], "找不到画面：tank-1");
  EXPECT_FALSE(fs::exists(project_.screen_file("tank-1")));
  EXPECT_TRUE(lock_free());
  EXPECT_EQ(passes_->passes(), 0u);
}

}  // namespace
