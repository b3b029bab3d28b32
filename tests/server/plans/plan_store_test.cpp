// The pending-plan store: the ids it makes, when plans expire or are evicted,
// which plans reach the disk and how, what a failed write or random source
// does, the take, cancel, kind look-up and check with ids from outside, and
// what a restart reloads, deletes and leaves alone.

#include "server/plans/plan_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "server/logging/init.hpp"
#include "server/plans/persisted_plan.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mp = halvane::plans;
using mp::PlanAction;
using mp::PlanKind;
using mp::PlanStore;

// 24 × 3,600 × 1,000 milliseconds. As an age it is the first value that has expired: a plan aged
// kDay is gone, one aged kDay - 1 is still held.
constexpr std::int64_t kDay = 86'400'000;

// Hands out the scripted 8-byte draws in order, then counts upwards; fails
// when told to.
struct ScriptedRandom {
  // The state sits behind shared pointers because source() copies this struct into its closure. A
  // draw scripted, or `broken` set, after a store was built still reaches that store; plain
  // members would leave the test changing a copy nobody reads.
  std::shared_ptr<std::deque<std::uint64_t>> script = std::make_shared<std::deque<std::uint64_t>>();
  // fresh() passes on the same counter, so unscripted draws carry on over a restart while the
  // store's own id counter starts again. Starting at 0x1000 also keeps them clear of the small
  // scripted value 0xaa.
  std::shared_ptr<std::uint64_t> next = std::make_shared<std::uint64_t>(0x1000);
  std::shared_ptr<bool> broken = std::make_shared<bool>(false);

  mp::RandomBytes source() const {
    return [*this](std::span<unsigned char> out) -> quarn_core::Status {
      // Checked before anything is drawn, so a failing call uses up neither a scripted value nor a
      // count.
      if (*broken) return quarn_core::fail("熵源不可用");
      std::uint64_t v = *next;
      if (script->empty()) {
        ++*next;
      } else {
        v = script->front();
        script->pop_front();
      }
      // The highest byte goes first, so the hex in an id reads like the scripted literal: for
      // 0x0123456789abcdef and 8 bytes, out[0] is v >> 56 = 0x01 and out[7] is 0xef. The span must
      // not exceed 8 bytes, or the shift would reach the width of v.
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(v >> (8 * (out.size() - 1 - i)));
      return {};
    };
  }
};

// The stubs need no content: these tests only look at which kind of plan an action is, and both
// kinds stay in memory.
struct PluginStub final : mp::PluginPlan {};
struct PushStub final : mp::PushPlan {};

PlanAction plugin_plan() { return std::make_shared<const PluginStub>(); }
PlanAction push_plan() { return std::make_shared<const PushStub>(); }
PlanAction delete_tag(std::string name) { return mp::PersistedAction(mp::DeleteTag{std::move(name)}); }

// Member order matters. `store` is initialised by fresh(), which reads `dir`, `clock` and
// `random`, so those must be declared above it; destruction runs the other way, so the store goes
// before the clock and the temporary folder.
struct Store {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;  // 2026-01-01 08:00:00 local
  ScriptedRandom random;
  fs::path dir = tmp.data_dir() / "pending-plans";
  std::unique_ptr<PlanStore> store = fresh();

  // Another process over the same folder: the counter starts at 1 again.
  std::unique_ptr<PlanStore> fresh() const {
    return std::make_unique<PlanStore>(dir, clock, random.source());
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result; a failed card gives an
  // empty id. The card and its file are separate results, and this helper wants both to succeed,
  // so a test of a failed write has to call create_card itself.
  std::string create(PlanAction action, std::string_view label = "delete_tag") {
    auto card = store->create_card(label, std::move(action));
    EXPECT_TRUE(card) << card.error().joined();
    if (!card) return {};
    EXPECT_TRUE(card->file) << card->file.error().joined();
    return card->id;
  }
  // Reading the size does not purge, unlike holds(), so a count above 63 can be observed without
  // changing it.
  std::size_t held() { return store->size(); }
  fs::path file(const std::string& id) const { return dir / (id + ".json"); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that does not exist yet gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    return out;
  }
};

TEST(PlanStore, IdsCarryTimeCounterAndRandomHex) {
  Store s;
  s.random.script->push_back(0x0123456789abcdef);
  const std::string first = s.create(plugin_plan(), "install_plugin");
  EXPECT_EQ(first, "plan-080000-0001-0123456789abcdef");
  // The counter is padded to four digits but not cut off there, hence {4,}: number 10000 takes
  // five.
  const std::regex shape("plan-[0-9]{6}-[0-9]{4,}-[0-9a-f]{16}");
  // Two previews of one request get two ids.
  const std::string a = s.create(delete_tag("T1"));
  const std::string b = s.create(delete_tag("T1"));
  EXPECT_NE(a, b);
  for (const std::string& id : {first, a, b}) {
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_TRUE(s.store->file_path(id)) << id;
  }
  // The counter belongs to the store, not to a kind of plan: the plugin plan took 0001, so the
  // first delete takes 0002.
  EXPECT_TRUE(a.starts_with("plan-080000-0002-")) << a;
  // 08:00:00 plus 15 h 30 min 12 s is 23:30:12, which the id shows as 233012.
  s.clock.advance(std::chrono::milliseconds(15 * 3'600'000 + 30 * 60'000 + 12'000));
  // Three ids are used up, and n = 4 to 9999 makes 9,996 more, so the next is number 10000. Push
  // plans keep this loop from writing thousands of files.
  for (int n = 4; n < 10000; ++n) (void)s.create(push_plan(), "push_project");
  const std::string ten_thousandth = s.create(push_plan(), "push_project");
  EXPECT_TRUE(ten_thousandth.starts_with("plan-233012-10000-")) << ten_thousandth;
}

TEST(PlanStore, ExpiresADayAfterCreationAndWhenDatedAfterNow) {
  // The move becomes the plan's age, and the plan is kept while 0 <= age < kDay. A negative move
  // leaves the plan dated after the clock, which counts as expired however small the gap.
  const struct Row {
    const char* name;
    std::int64_t clock_move_ms;  // after the plan was made
    bool kept;
  } rows[] = {
      {"a day old", kDay, false},
      {"a millisecond short of a day", kDay - 1, true},
      {"just made", 0, true},
      {"one second in the future", -1000, false},
      {"clock set back a day", -kDay, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Store s;
    const std::string id = s.create(delete_tag("T1"));
    // Without this, a file that was never written would pass for one deleted on expiry.
    ASSERT_TRUE(fs::exists(s.file(id)));
    s.clock.set_ms(s.clock.now_ms() + r.clock_move_ms);
    // This call has to come before the look at the file: it runs the purge that deletes it. Moving
    // the clock alone removes nothing.
    EXPECT_EQ(s.store->holds(id), r.kept);
    EXPECT_EQ(fs::exists(s.file(id)), r.kept) << "an expired plan's file goes with it";
  }
}

TEST(PlanStore, HoldsAtMost64AfterARegistrationEvictingTheOldest) {
  Store s;
  std::vector<std::string> ids;
  for (int i = 0; i < 63; ++i) {
    ids.push_back(s.create(delete_tag("T" + std::to_string(i))));
    // A millisecond between plans gives each its own creation time, so ids[0] is clearly the
    // oldest and ids[1] the next.
    s.clock.advance(std::chrono::milliseconds(1));
  }
  // The plan that brings the count to 64 lives in memory only; it counts towards the cap like the
  // ones with files.
  ids.push_back(s.create(plugin_plan()));
  // Looked at directly: every use of the store purges, and a purge brings 64 down to 63.
  const auto holds = [&](const std::string& id) { return s.store->snapshot().contains(id); };
  EXPECT_EQ(s.held(), 64u) << "63 fresh plans and one more: none evicted";
  EXPECT_TRUE(holds(ids[0]));
  EXPECT_TRUE(fs::exists(s.file(ids[0])));
  s.clock.advance(std::chrono::milliseconds(1));
  // The registration first purges 64 plans down to 63, dropping ids[0], and then adds its own,
  // which makes 64 again.
  ids.push_back(s.create(delete_tag("last")));
  EXPECT_EQ(s.held(), 64u);
  EXPECT_FALSE(holds(ids[0])) << "the oldest goes";
  EXPECT_FALSE(fs::exists(s.file(ids[0])));
  EXPECT_TRUE(holds(ids[1]));
  EXPECT_TRUE(holds(ids.back()));
  // The next use purges down to 63 again, the oldest first.
  EXPECT_TRUE(s.store->holds(ids.back()));
  EXPECT_EQ(s.held(), 63u);
  EXPECT_FALSE(holds(ids[1]));
}

TEST(PlanStore, FileKindsAreWrittenWholeAndMemoryKindsNever) {
  Store s;
  const std::string plugin = s.create(plugin_plan(), "install_plugin");
  const std::string push = s.create(push_plan(), "push_project");
  // Has to be looked at before the delete plan below, whose write creates the folder.
  EXPECT_FALSE(fs::exists(s.dir)) << "plugin and push plans never touch the disk";

  const mp::PersistedAction action(mp::DeleteScreen{"s1", true});
  const std::string id = s.create(PlanAction(action), "delete_screen");
  EXPECT_EQ(s.names(), std::vector<std::string>{id + ".json"}) << "no temporary file is left";
  // The clock has not moved since the plan was made, so now_ms() still equals its creation time
  // and the whole file can be compared byte for byte with the encoder's output.
  const auto want =
      mp::encode_persisted_plan(mp::PersistedPlan{id, "delete_screen", s.clock.now_ms(), action});
  ASSERT_TRUE(want);
  std::ifstream in(s.file(id), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *want);

  EXPECT_EQ(s.store->kind_of(plugin), PlanKind::plugin);
  EXPECT_EQ(s.store->kind_of(push), PlanKind::push);
  EXPECT_EQ(s.store->kind_of(id), PlanKind::delete_screen);
}

TEST(PlanStore, AFailedWriteIsReportedAndLoggedAndThePlanStillHeld) {
  Store s;
  // A regular file under the folder's name makes the write fail whatever rights the user running
  // the tests has.
  s.tmp.write("data/pending-plans", "a file where the folder belongs");
  halvane_test::LogCapture log(halvane::logging::logger("halvane::plans"));
  auto card = s.store->create_card("delete_tag", delete_tag("T1"));
  ASSERT_TRUE(card) << card.error().joined();
  // The outer result covers making the plan and `file` covers saving it, so a caller can go on
  // with a plan that would not outlive a restart.
  ASSERT_FALSE(card->file);
  const auto warnings = log.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("保存待确认计划文件 " + s.file(card->id).string() + " 失败："))
      << warnings[0];
  EXPECT_TRUE(fs::is_regular_file(s.dir));
  auto taken = s.store->take(card->id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->action_label, "delete_tag");
  EXPECT_EQ(mp::plan_kind(taken->action), PlanKind::delete_tag);
}

TEST(PlanStore, RandomSourceDrawsAgainForAHeldIdAndItsFailureFailsTheCard) {
  Store s;
  const std::uint64_t bytes = 0x00000000000000aa;
  s.random.script->push_back(bytes);
  const std::string before = s.create(delete_tag("T1"));
  // A restart: the counter and the draw repeat, so the reloaded plan's id comes up again.
  s.store = s.fresh();
  // Must run before the next create: an id is only seen as taken when its plan is held, and the
  // new store starts empty.
  s.store->reload();
  // The clock still shows 08:00:00 and the counter is back at 1, so this draw forms the held id
  // ending in 00aa. The store draws again, now from the unscripted 0x1000, and keeps the number
  // 0001.
  s.random.script->push_back(bytes);
  const std::string after = s.create(delete_tag("T2"));
  EXPECT_NE(after, before);
  EXPECT_TRUE(after.starts_with("plan-080000-0001-")) << after;
  EXPECT_EQ(s.held(), 2u) << "the reloaded plan is not replaced";

  *s.random.broken = true;
  auto card = s.store->create_card("delete_tag", delete_tag("T3"));
  ASSERT_FALSE(card);
  EXPECT_EQ(card.error().message(), "生成计划 ID 失败：熵源不可用");
  // The failed card left nothing half registered.
  EXPECT_EQ(s.held(), 2u);
}

TEST(PlanStore, OutsideIdsNameNoFileAndFindNothing) {
  Store s;
  const std::string held = s.create(delete_tag("T1"));
  const std::vector<std::string> ids = {"..", "a/b", "a\\b", "c:x", "", "../victim"};
  // Puts a real file where each id would lead, such as victim.json one level above the plans
  // folder. Without these files, a store that followed the path would find nothing to delete and
  // the comparison below would still pass.
  for (const std::string& id : ids) {
    EXPECT_FALSE(s.store->file_path(id)) << id;
    // What the id would name if it were joined as it is.
    s.tmp.write(fs::relative(s.dir / (id + ".json"), s.tmp.root()), "{}");
  }
  // Walks the whole data folder rather than the plans folder, because "../victim" leads out of the
  // latter.
  const auto all_files = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(s.tmp.data_dir()))
      if (e.is_regular_file()) out.insert(e.path().string());
    return out;
  };
  const auto before = all_files();
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(s.store->take(id));
    // cancel gives no result to check here; the unchanged set of files is the evidence.
    s.store->cancel(id);
    EXPECT_FALSE(s.store->kind_of(id));
    EXPECT_FALSE(s.store->holds(id));
  }
  EXPECT_EQ(all_files(), before);
  EXPECT_TRUE(s.store->holds(held));
}

TEST(PlanStore, TakeCancelAndKindLookUp) {
  Store s;
  const std::string a = s.create(delete_tag("A"));
  const std::string b = s.create(delete_tag("B"));
  // The kind look-up and the cancel trim; the look-up leaves the plan.
  EXPECT_EQ(s.store->kind_of(" " + a + "\n"), PlanKind::delete_tag);
  EXPECT_TRUE(s.store->holds(a));
  auto taken = s.store->take(a);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, a);
  EXPECT_FALSE(fs::exists(s.file(a)));
  EXPECT_FALSE(s.store->take(a)) << "a taken plan cannot be taken twice";

  s.store->cancel("  " + b + " ");
  EXPECT_FALSE(s.store->holds(b));
  EXPECT_FALSE(fs::exists(s.file(b)));

  // A file whose plan is not held is deleted by the take all the same.
  const std::string orphan = "plan-010203-0009-00000000000000ff";
  // The id has the shape of a real one, so it names a file, and the text "{}" is no plan, so the
  // deletion cannot depend on the content.
  s.tmp.write(fs::relative(s.file(orphan), s.tmp.root()), "{}");
  EXPECT_FALSE(s.store->take(orphan));
  EXPECT_FALSE(fs::exists(s.file(orphan)));
}

// Written by hand instead of with the encoder, so that a test can also produce files the store
// must reject. Nothing is escaped: the id must be plain text and the action valid JSON.
std::string plan_text(std::string_view id, std::int64_t created,
                      std::string_view action = R"({"kind":"delete_tag","name":"T1"})") {
  return "{\"id\":\"" + std::string(id) + "\",\"action_label\":\"delete_tag\",\"created_at_ms\":" +
         std::to_string(created) + ",\"action\":" + std::string(action) + "}";
}

TEST(PlanStoreReload, EachFileIsLoadedDeletedOrLeftAlone) {
  enum class Want { loaded, deleted, left };
  Store s;
  const std::int64_t now = s.clock.now_ms();
  // Deleted are files named *.json whose text is readable but gives no usable plan; left are other
  // names, and text that is not UTF-8. ".json" falls under other names because a path made of just
  // that has no extension. The two extreme dates check the age sum: now minus the smallest int64
  // does not fit in an int64.
  const struct Row {
    std::string file;
    std::string text;
    Want want;
    std::string id;  // the key a loaded plan is held under
  } rows[] = {
      {"fresh.json", plan_text("p-fresh", now - (kDay - 1)), Want::loaded, "p-fresh"},
      {"stale.json", plan_text("p-stale", now - kDay), Want::deleted, ""},
      {"future.json", plan_text("p-future", now + 1000), Want::deleted, ""},
      {"far-future.json", plan_text("p-max", std::numeric_limits<std::int64_t>::max()),
       Want::deleted, ""},
      {"ancient.json", plan_text("p-min", std::numeric_limits<std::int64_t>::min()), Want::deleted,
       ""},
      {"named-otherwise.json", plan_text("p-inner", now), Want::loaded, "p-inner"},
      {"x.txt", plan_text("p-txt", now), Want::left, ""},
      {"x.JSON", plan_text("p-caps", now), Want::left, ""},
      {".json", plan_text("p-dot", now), Want::left, ""},
      {"not-utf8.json", "{\"id\":\"\xff\"}", Want::left, ""},
      {"invalid.json", "{\"id\":", Want::deleted, ""},
      {"empty.json", "", Want::deleted, ""},
      {"short-action.json",
       plan_text("p-short", now, R"({"kind":"delete_screen","id":"s1"})"), Want::deleted, ""},
      {"push.json", plan_text("p-push", now, R"({"kind":"push_project"})"), Want::deleted, ""},
      {"screen-delete.json",
       plan_text("p-screen", now, R"({"kind":"delete_screen","id":"s1","cleanup_related":true})"),
       Want::loaded, "p-screen"},
  };
  // All files lie in the folder for one reload, so a bad one must not stop the others from
  // loading.
  for (const Row& r : rows) s.tmp.write(fs::relative(s.dir / r.file, s.tmp.root()), r.text);
  fs::create_directories(s.dir / "y.json");

  s.store->reload();

  std::size_t loaded = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    const bool exists = fs::exists(s.dir / r.file);
    switch (r.want) {
      case Want::loaded:
        ++loaded;
        EXPECT_TRUE(s.store->snapshot().contains(r.id));
        EXPECT_TRUE(exists) << "a loaded plan keeps its file";
        break;
      case Want::deleted:
        EXPECT_FALSE(exists);
        break;
      case Want::left:
        EXPECT_TRUE(exists);
        break;
    }
  }
  // Three rows are loaded; comparing the total also catches a plan taken from a file that should
  // have been deleted or left.
  EXPECT_EQ(s.held(), loaded) << "a file that does not count was loaded";
  EXPECT_TRUE(fs::is_directory(s.dir / "y.json"));
  const mp::PendingPlan fresh = s.store->snapshot().at("p-fresh");
  EXPECT_EQ(fresh.id, "p-fresh");
  EXPECT_EQ(fresh.action_label, "delete_tag");
  // The creation time comes from the file and not from the reload, so a restart does not lengthen
  // a plan's life: this one has a millisecond left.
  EXPECT_EQ(fresh.created_at_ms, now - (kDay - 1));
  EXPECT_EQ(mp::plan_kind(s.store->snapshot().at("p-screen").action), PlanKind::delete_screen);
}

TEST(PlanStoreReload, TwoFilesWithOneIdGiveOnePlanAndBothStay) {
  Store s;
  s.tmp.write("data/pending-plans/a.json", plan_text("p-same", s.clock.now_ms()));
  s.tmp.write("data/pending-plans/b.json", plan_text("p-same", s.clock.now_ms()));
  s.store->reload();
  // Plans are held under the id inside the file, so the second file meets an id already in use.
  // Which of the two wins is not checked.
  EXPECT_EQ(s.held(), 1u);
  EXPECT_TRUE(fs::exists(s.dir / "a.json"));
  EXPECT_TRUE(fs::exists(s.dir / "b.json"));
}

TEST(PlanStoreReload, NoCapWhileLoadingTheNextUseAppliesIt) {
  Store s;
  // Creation times run from now - 70 for p0 to now - 1 for p69, so none has expired and only the
  // cap can remove one.
  for (int i = 0; i < 70; ++i) {
    s.tmp.write("data/pending-plans/p" + std::to_string(i) + ".json",
                plan_text("p" + std::to_string(i), s.clock.now_ms() - 70 + i));
  }
  s.store->reload();
  EXPECT_EQ(s.held(), 70u);
  // The look-up purges first and removes 70 - 63 = 7 plans, p0 among them as the oldest.
  EXPECT_FALSE(s.store->holds("p0"));
  EXPECT_EQ(s.held(), 63u);
}

TEST(PlanStoreReload, AScreenSavePlanSurvivesARestartAndAMemoryPlanDoesNot) {
  Store s;
  quarn_core::screen::Screen screen;
  screen.id = "s1";
  screen.title = "泵房";
  const mp::PersistedAction save(mp::SaveScreen{screen, true});
  const std::string saved = s.create(PlanAction(save), "save_screen");
  const std::string plugin = s.create(plugin_plan(), "install_plugin");

  // The new store shares only the folder, the clock and the random source with the old one, so
  // whatever it finds came from disk.
  s.store = s.fresh();
  s.store->reload();
  EXPECT_FALSE(s.store->take(plugin));
  auto taken = s.store->take(saved);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->action_label, "save_screen");
  // Stops here on the wrong alternative, since std::get would throw.
  ASSERT_TRUE(std::holds_alternative<mp::PersistedAction>(taken->action));
  // Compares the whole action, so the non-ASCII title and the flag must both survive the trip
  // through the file.
  EXPECT_EQ(std::get<mp::PersistedAction>(taken->action), save);
  EXPECT_FALSE(fs::exists(s.file(saved)));
}

}  // namespace
