// Applying new collection settings over a real data directory and the real
// realtime store: which channel ids count as changed, which runtime records
// and stored values each change drops and which it keeps, and that refused
// settings leave the file, the settings in force and every value as they were.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/read.hpp"
#include "server/app_state.hpp"
#include "server/logging/init.hpp"
#include "server/runtime/apply_collect_config.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "server/runtime/runtime_reads.hpp"
#include "server/runtime/tick_recorder.hpp"
#include "support/app/make_app_state.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane::runtime::apply_collect_config;
using halvane::runtime::ChannelRuntime;
using halvane::runtime::CollectConfig;
using halvane_test::LogCapture;
using quarn_collect::ulto::UltoSample;
using quarn_collect::ulto::UltoSamples;
using quarn_core::screen::PointQuality;

// Tag A1 reads through channel pa, B1 through pb, U1 through the default
// channel (pa, the first enabled one).
constexpr std::string_view kTags =
    R"([{"name":"A1","channel_id":"pa"},{"name":"B1","channel_id":" pb "},)"
    R"({"name":"U1","channel_id":""},{"name":"C1","kind":"calc","expression":"A1"}])";

// Baseline of two sim channels. Most change cases repeat this text with a single field altered or
// a channel left out, so whatever is dropped can be traced to that one difference.
constexpr std::string_view kTwo =
    R"({"mode":"sim","channels":[{"id":"pa","name":"A","kind":"sim","params":{"seed":1}},)"
    R"({"id":"pb","name":"B","kind":"sim","default_poll_ms":1000,"params":{"seed":1}}]})";

// Counts the passes that reach the recording step.
class CountingRecorder final : public halvane::runtime::TickRecorder {
 public:
  // Writes nothing, so no pass can add or overwrite the sample values that the tests seed and
  // later list.
  void record_tick(halvane::runtime::CollectRuntime&, std::span<const quarn_core::screen::Screen>,
                   std::vector<quarn_collect::realtime::ScreenLive>&,
                   const halvane::runtime::PassFiles& /*files*/) override {
    ++passes;
  }
  halvane::runtime::AlarmTickOutput evaluate_alarms(
      halvane::runtime::CollectRuntime&, std::span<const quarn_core::tag_table::TagDef>,
      const halvane::runtime::AlarmRules*,
      std::optional<halvane::runtime::ScreensAndSnapshots>) override {
    return {};
  }
  int passes = 0;
};

// A record that a fresh one never equals.
constexpr std::uint64_t kMarker = 4242;

// A text that does not parse records a test failure and yields default settings, so the caller can
// go on without throwing. The message operands are evaluated only when the expectation fails,
// which is the only time error() may be read.
CollectConfig parse(std::string_view text) {
  auto config = quarn_core::record::from_text<CollectConfig>(text);
  EXPECT_TRUE(config.has_value()) << text << ": " << config.error().to_error().joined();
  return config.value_or(CollectConfig{});
}

// Member order matters here. The state is built from dir, runtime refers into the state, and the
// recorder's initialiser installs itself through runtime. Destruction runs in reverse, so the
// directory outlives the state that was built on it.
struct Applied {
  halvane_test::TempDir dir;
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(dir);
  halvane::runtime::CollectRuntime& runtime = *state->runtime;
  LogCapture log{halvane::logging::logger("halvane::runtime")};
  std::shared_ptr<CountingRecorder> recorder = [this] {
    auto counting = std::make_shared<CountingRecorder>();
    runtime.recorder = counting;
    return counting;
  }();

  [[nodiscard]] fs::path file() const { return dir.data_dir() / "project" / "collect.json"; }
  // Empty when the path is missing or is a directory, so callers can compare before and after
  // without a special case. The reader is given a path relative to the test root.
  [[nodiscard]] std::string file_bytes() const {
    if (!fs::is_regular_file(file())) return {};
    return dir.read(fs::relative(file(), dir.root()));
  }

  // Runs the whole apply to completion on the calling thread and hands back its result, so
  // everything checked afterwards is the settled state.
  quarn_core::Result<CollectConfig> apply(std::string_view text) {
    return halvane_test::run_awaitable(apply_collect_config(*state, parse(text)));
  }

  // Every tag with a value and every channel with a record, marked so that
  // a record made again afterwards is told apart.
  void seed() {
    UltoSamples samples;
    for (const char* name : {"A1", "B1", "U1"})
      samples.insert_or_assign(name, UltoSample{name, "08:00:00", 1.0, PointQuality::good});
    runtime.realtime.lock()->upsert_external_samples(std::move(samples), "sim");
    // Indexing creates a record that is not there yet, so both ids end up marked even when the
    // settings in force list neither of them. The lock is held until the function returns.
    auto status = runtime.channel_status.lock();
    for (const char* id : {"pa", "pb"}) (*status)[id].total_polls = kMarker;
  }

  // "A1,B1" for the tags that still have a sample.
  [[nodiscard]] std::string values() {
    // The result is compared as one exact string, so a tag too many fails as surely as one
    // missing. C1 is never seeded and must not show up.
    std::string out;
    for (const auto& [name, sample] : runtime.realtime.lock()->latest())
      out += (out.empty() ? "" : ",") + name;
    return out;
  }
  // "pa,pb" for the records that survived.
  [[nodiscard]] std::string records() {
    std::string out;
    // A record that was dropped and made again counts as gone, because its total_polls no longer
    // equals the marker.
    for (const auto& [id, record] : *runtime.channel_status.lock())
      if (record.total_polls == kMarker) out += (out.empty() ? "" : ",") + id;
    return out;
  }
  // The `changed=` figure of the last apply's info line, -1 without one.
  [[nodiscard]] int logged_changed() const {
    int changed = -1;
    // The capture also holds lines from earlier applies, so each match overwrites the one before
    // and the newest wins. The text "changed=" is 8 characters long, and stoi stops at the first
    // non-digit, so "changed=3" followed by a space gives 3.
    for (const auto& line : log.lines()) {
      const auto at = line.message.find("changed=");
      if (line.message.starts_with("数据源配置已增量更新：") && at != std::string::npos)
        changed = std::stoi(line.message.substr(at + 8));
    }
    return changed;
  }
};

// One step from the settings in force to new ones. The strings are views and pointers to literals,
// which live as long as the program and so outlast the registered test parameters.
struct ChangeCase {
  const char* name;
  std::string_view before;
  std::string_view after;
  // Count of changed channel ids. It can exceed the number of records dropped, as an id that is
  // new in the after settings counts too.
  int changed;
  const char* values;   // tags that keep their values
  const char* records;  // channels that keep their records
};

class ApplyCollectConfigChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(ApplyCollectConfigChange, DropsOnlyWhatTheChangeTouched) {
  const ChangeCase& c = GetParam();
  Applied a;
  a.dir.write("data/project/tags.json", kTags);
  // No history group: a seeded one would keep every tag in the read set.
  a.dir.write("data/project/history.json", "[]");
  // The first apply only puts the starting settings in force. Seeding has to follow it, or this
  // apply could itself drop the seeded data, and the counters are read last so that the checks
  // measure the second apply alone.
  auto first = a.apply(c.before);
  ASSERT_TRUE(first.has_value()) << first.error().joined();
  a.seed();
  const auto generation = a.runtime.config_generation.load();
  const auto woken = a.runtime.wake.generation();
  const int passes = a.recorder->passes;

  auto applied = a.apply(c.after);
  ASSERT_TRUE(applied.has_value()) << applied.error().joined();
  // A successful apply runs exactly one pass before it returns. The wake generation need only have
  // grown, whereas the config generation below must rise by exactly one.
  EXPECT_EQ(a.recorder->passes, passes + 1);
  EXPECT_GT(a.runtime.wake.generation(), woken);

  EXPECT_EQ(a.logged_changed(), c.changed);
  EXPECT_EQ(a.values(), c.values);
  EXPECT_EQ(a.records(), c.records);
  EXPECT_EQ(a.runtime.config_generation.load(), generation + 1);
  // The returned settings, those in force and those read back from the file must all be equal.
  EXPECT_EQ(halvane::runtime::collect_config(a.runtime), *applied);
  auto on_disk = halvane::runtime::read_collect_config(a.file());
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(*on_disk, *applied);
  // The file must end in a closing brace and exactly one newline.
  const std::string bytes = a.file_bytes();
  EXPECT_TRUE(bytes.ends_with("}\n") && !bytes.ends_with("\n\n")) << bytes;
}

constexpr std::string_view kNoChannelsSim = R"({"mode":"sim","ulto_url":""})";

// Name and poll period do not count as changes, so those cases expect 0 and keep everything.
// Changing pb's seed from 1 to 2 drops B1, which shows that " pb " is matched without its spaces.
// Changing pa's seed drops A1 and also U1, which reaches pa as the default channel. The last case
// shows that 0 changed ids can still drop data: the settings list neither pa nor pb, so the values
// and records seeded for them go.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyCollectConfigChange,
    testing::Values(
        ChangeCase{"Rename", kTwo,
                   R"({"mode":"sim","channels":[{"id":"pa","name":"Renamed","kind":"sim",)"
                   R"("params":{"seed":1}},{"id":"pb","name":"B","kind":"sim",)"
                   R"("default_poll_ms":1000,"params":{"seed":1}}]})",
                   0, "A1,B1,U1", "pa,pb"},
        ChangeCase{"PollPeriod", kTwo,
                   R"({"mode":"sim","channels":[{"id":"pa","name":"A","kind":"sim",)"
                   R"("params":{"seed":1}},{"id":"pb","name":"B","kind":"sim",)"
                   R"("default_poll_ms":5000,"params":{"seed":1}}]})",
                   0, "A1,B1,U1", "pa,pb"},
        ChangeCase{"ParamsOfOtherChannel", kTwo,
                   R"({"mode":"sim","channels":[{"id":"pa","name":"A","kind":"sim",)"
                   R"("params":{"seed":1}},{"id":"pb","name":"B","kind":"sim",)"
                   R"("default_poll_ms":1000,"params":{"seed":2}}]})",
                   1, "A1,U1", "pa"},
        ChangeCase{"ParamsOfDefaultChannel", kTwo,
                   R"({"mode":"sim","channels":[{"id":"pa","name":"A","kind":"sim",)"
                   R"("params":{"seed":2}},{"id":"pb","name":"B","kind":"sim",)"
                   R"("default_poll_ms":1000,"params":{"seed":1}}]})",
                   1, "B1", "pb"},
        ChangeCase{"ChannelDeleted", kTwo,
                   R"({"mode":"sim","channels":[{"id":"pa","name":"A","kind":"sim",)"
                   R"("params":{"seed":1}}]})",
                   1, "A1,U1", "pa"},
        // pa and pb gone, default_ulto new: the single-gateway path starts over.
        ChangeCase{"ChannelsDroppedForTheGateway", kTwo,
                   R"({"mode":"ulto","ulto_url":"http://127.0.0.1:9"})", 3, "", ""},
        ChangeCase{"SimToGateway", kNoChannelsSim,
                   R"({"mode":"ulto","ulto_url":"http://127.0.0.1:9"})", 2, "", ""},
        ChangeCase{"SameSettingsWithoutChannels", kNoChannelsSim, kNoChannelsSim, 0, "", ""}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string_view after;
  // Replaces the settings file with a directory before the apply, and doubles as the expected
  // answer to whether a directory is there afterwards.
  bool folder_in_the_way;
  const char* error;  // the start of the outermost message
};

class ApplyCollectConfigRefused : public testing::TestWithParam<RefusedCase> {};

// The two cases fail at different stages, one on checking the settings and one on saving them. The
// second proves that memory, records and values are touched only after the save has succeeded.
TEST_P(ApplyCollectConfigRefused, ChangesNothing) {
  const RefusedCase& c = GetParam();
  Applied a;
  a.dir.write("data/project/tags.json", kTags);
  ASSERT_TRUE(a.apply(kTwo).has_value());
  a.seed();
  const auto generation = a.runtime.config_generation.load();
  const auto before = halvane::runtime::collect_config(a.runtime);
  if (c.folder_in_the_way) {
    // The regular file has to go first, since create_directories cannot make a directory where a
    // file stands. The inner folder keeps the directory non-empty, so it can be neither opened for
    // writing nor replaced by renaming a file over it.
    fs::remove(a.file());
    fs::create_directories(a.file() / "inner");
  }
  const std::string bytes = a.file_bytes();
  const int passes = a.recorder->passes;

  auto applied = a.apply(c.after);
  ASSERT_FALSE(applied.has_value());
  // A refused apply must not reach the recording step at all.
  EXPECT_EQ(a.recorder->passes, passes);
  EXPECT_TRUE(applied.error().message().starts_with(c.error)) << applied.error().joined();
  EXPECT_EQ(a.file_bytes(), bytes);
  // With a directory in the way both byte strings are empty, so this check is what shows that the
  // directory was left in place.
  EXPECT_EQ(fs::is_directory(a.file()), c.folder_in_the_way);
  EXPECT_EQ(halvane::runtime::collect_config(a.runtime), before);
  EXPECT_EQ(a.values(), "A1,B1,U1");
  EXPECT_EQ(a.records(), "pa,pb");
  EXPECT_EQ(a.runtime.config_generation.load(), generation);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyCollectConfigRefused,
    testing::Values(
        RefusedCase{"DuplicateIds",
                    R"({"mode":"sim","channels":[{"id":"plc1","kind":"sim"},)"
                    R"({"id":"plc1","kind":"sim"}]})",
                    false, "驱动配置无效：通道 ID「plc1」重复"},
        RefusedCase{"FolderWhereTheFileGoes", kNoChannelsSim, true, "保存采集配置失败："}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Apply A is held right after its save while apply B starts; whichever
// swaps last, the settings in force must be those the file holds.
TEST(ApplyCollectConfig, ConcurrentAppliesLeaveFileAndMemoryAlike) {
  Applied a;
  std::promise<void> a_saved;
  std::promise<void> release_a;
  std::shared_future<void> released = release_a.get_future().share();
  std::atomic<int> saves{0};
  // Runs once per apply after its save. Only the first caller sees 0 from fetch_add and blocks;
  // the second returns at once, which also keeps set_value from being called twice, as that would
  // throw. The captured locals stay valid because both threads are joined before the test ends.
  a.runtime.after_collect_save = [&] {
    if (saves.fetch_add(1) != 0) return;
    a_saved.set_value();
    released.wait();
  };

  std::thread first([&] { EXPECT_TRUE(a.apply(R"({"mode":"sim","poll_interval_ms":1000})")); });
  // Starting the second apply only after this wait guarantees that the held one is the first.
  a_saved.get_future().wait();
  std::thread second([&] { EXPECT_TRUE(a.apply(R"({"mode":"sim","poll_interval_ms":3000})")); });
  // Gives the second apply time to get as far as it can while the first is still held between its
  // save and its swap.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release_a.set_value();
  first.join();
  second.join();

  // Both applies must have saved, so neither was skipped. Which of 1000 and 3000 wins is left
  // open; only the agreement between file and memory is checked.
  EXPECT_EQ(saves.load(), 2);
  auto on_disk = halvane::runtime::read_collect_config(a.file());
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(halvane::runtime::collect_config(a.runtime), *on_disk);
}

}  // namespace
