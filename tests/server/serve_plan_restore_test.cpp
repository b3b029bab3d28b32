// Reading back the pending change plans at start-up: which files count,
// which are deleted, which stay, and which plan wins when two share an id.

#include "server/runtime/plan_restore.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::runtime::restore_pending_plans;

// Handed to the restore as the current time, so ages are exact to the millisecond and do not
// depend on when the test runs.
constexpr std::int64_t kNow = 1'767'225'600'000;
constexpr std::int64_t kDay = 86'400'000;

// Joins the pieces without escaping, so the arguments must already be valid inside JSON. Label and
// action are independent, and the action is inserted as raw JSON, which lets a row supply an
// incomplete one.
std::string plan(std::string_view id, std::int64_t created, std::string_view label = "delete_tag",
                 std::string_view action = R"({"kind":"delete_tag","name":"T1"})") {
  return "{\"id\":\"" + std::string(id) + "\",\"action_label\":\"" + std::string(label) +
         "\",\"created_at_ms\":" + std::to_string(created) + ",\"action\":" + std::string(action) +
         "}";
}

// All files lie in one folder and are read by a single call, so a bad file must not stop the
// others from being restored. Each row is then checked by whether its plan is in the result and
// its file still on disk.
TEST(PlanRestore, EachFileIsRestoredDeletedOrLeftAlone) {
  enum class Want { restored, deleted, left };
  // The age limit is exclusive: a plan kDay - 1 = 86,399,999 ms old is restored, one exactly
  // 86,400,000 ms old is deleted. Times ahead of now count as fresh, even the largest int64. The
  // smallest must count as old, although kNow minus it does not fit in an int64.
  const struct Row {
    std::string file;
    std::string text;
    // A .json file that cannot be read as a plan is deleted, an empty one included. Files with
    // another ending, "x.JSON" and ".json" among them, are left alone, and so is one that is not
    // valid UTF-8.
    Want want;
    // Comes from inside the file and not from its name: named-otherwise.json is found under
    // "p-inner". Empty for rows that restore nothing.
    std::string id;  // the key a restored plan is found under
  } rows[] = {
      {"fresh.json", plan("p-fresh", kNow - (kDay - 1)), Want::restored, "p-fresh"},
      {"stale.json", plan("p-stale", kNow - kDay), Want::deleted, ""},
      {"future.json", plan("p-future", kNow + 3'600'000), Want::restored, "p-future"},
      {"far-future.json", plan("p-max", std::numeric_limits<std::int64_t>::max()), Want::restored,
       "p-max"},
      {"ancient.json", plan("p-min", std::numeric_limits<std::int64_t>::min()), Want::deleted, ""},
      {"named-otherwise.json", plan("p-inner", kNow), Want::restored, "p-inner"},
      {"positional.json",
       "[\"p-array\",\"delete_tag\"," + std::to_string(kNow) + ",[\"delete_tag\",\"T1\"]]",
       Want::restored, "p-array"},
      {"x.txt", plan("p-txt", kNow), Want::left, ""},
      {"x.JSON", plan("p-caps", kNow), Want::left, ""},
      {".json", plan("p-dot", kNow), Want::left, ""},
      {"not-utf8.json", "{\"id\":\"\xff\"}", Want::left, ""},
      {"array.json", "[]", Want::deleted, ""},
      {"empty.json", "", Want::deleted, ""},
      {"blank.json", " \n\t", Want::deleted, ""},
      {"no-action.json",
       "{\"id\":\"p-x\",\"action_label\":\"a\",\"created_at_ms\":" + std::to_string(kNow) + "}",
       Want::deleted, ""},
      {"float-time.json",
       "{\"id\":\"p-f\",\"action_label\":\"a\",\"created_at_ms\":1.5,\"action\":{}}", Want::deleted,
       ""},
      {"trailing.json", plan("p-trail", kNow) + " x", Want::deleted, ""},
      // The action is read as well: a kind short of a key, or one never stored, is dropped.
      {"short-action.json",
       plan("p-short", kNow, "delete_screen", R"({"kind":"delete_screen","id":"s1"})"),
       Want::deleted, ""},
      {"push.json", plan("p-push", kNow, "push_project", R"({"kind":"push_project"})"),
       Want::deleted, ""},
      {"any-value.json", plan("p-any", kNow, "delete_tag", "{}"), Want::deleted, ""},
      {"screen-delete.json",
       plan("p-screen", kNow, "delete_screen",
            R"({"cleanup_related":false,"id":"s1","kind":"delete_screen"})"),
       Want::restored, "p-screen"},
  };
  halvane_test::TempDir tmp;
  const fs::path dir = tmp.data_dir() / "pending-plans";
  for (const Row& r : rows) tmp.write(dir / r.file, r.text);
  // A directory whose name ends in .json must be neither read nor removed.
  fs::create_directories(dir / "folder.json");

  const auto plans = restore_pending_plans(dir, kNow);

  std::size_t restored = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    const bool exists = fs::exists(dir / r.file);
    switch (r.want) {
      case Want::restored:
        ++restored;
        // Looked up by the inner id, so a plan filed under its file name would fail here.
        EXPECT_TRUE(plans.contains(r.id));
        EXPECT_TRUE(exists) << "a restored plan keeps its file";
        break;
      case Want::deleted:
        EXPECT_FALSE(exists);
        break;
      case Want::left:
        // Shows only that the file survived. That its plan was not restored as well is caught by
        // the count after the loop.
        EXPECT_TRUE(exists);
        break;
    }
  }
  // Six rows want a restore, so the map must hold six plans; if x.txt were read too, there would
  // be seven.
  EXPECT_EQ(plans.size(), restored) << "a file that does not count was restored";
  EXPECT_TRUE(fs::is_directory(dir / "folder.json"));
  const auto& fresh = plans.at("p-fresh");
  EXPECT_EQ(fresh.action_label, "delete_tag");
  EXPECT_EQ(fresh.created_at_ms, kNow - (kDay - 1));
  // Compares the parsed action and not its text: {"kind":"delete_tag","name":"T1"} becomes
  // DeleteTag{"T1"}.
  EXPECT_EQ(fresh.action, halvane::mcp_plan::PersistedAction(halvane::mcp_plan::DeleteTag{"T1"}));
  // The keys in this file stand in another order, with cleanup_related first and kind last, and
  // must still land in the right fields.
  EXPECT_EQ(plans.at("p-screen").action,
            halvane::mcp_plan::PersistedAction(halvane::mcp_plan::DeleteScreen{"s1", false}));
}

// Directory order is unspecified, so the test cannot name the winner in advance. It lists the
// folder itself and expects the plan of the last file listed, relying on an unchanged folder being
// listed in the same order again.
TEST(PlanRestore, TheLaterOfTwoFilesWithOneIdWinsAndBothStay) {
  halvane_test::TempDir tmp;
  const fs::path dir = tmp.data_dir() / "pending-plans";
  tmp.write(dir / "a.json", plan("p-same", kNow, "label-a"));
  tmp.write(dir / "b.json", plan("p-same", kNow, "label-b"));
  std::string last_listed;
  for (const auto& e : fs::directory_iterator(dir)) last_listed = e.path().filename().string();

  const auto plans = restore_pending_plans(dir, kNow);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans.at("p-same").action_label, last_listed == "a.json" ? "label-a" : "label-b");
  // Losing to a duplicate id is no reason for deletion: both files remain, though only one plan is
  // in the map.
  EXPECT_TRUE(fs::exists(dir / "a.json"));
  EXPECT_TRUE(fs::exists(dir / "b.json"));
}

// A missing folder is a normal start and gives an empty map, not an error. The read must not
// create the folder as a side effect.
TEST(PlanRestore, NoFolderRestoresNothingAndCreatesNothing) {
  halvane_test::TempDir tmp;
  const fs::path dir = tmp.data_dir() / "pending-plans";
  EXPECT_TRUE(restore_pending_plans(dir, kNow).empty());
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
