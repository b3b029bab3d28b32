// The plugin host's in-memory copy of `.settings.json`: a check posted from an
// event loop runs on the pool and must not touch the clock, whose owner may be
// gone by the time the job runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "plugins/host/settings_copy.hpp"
#include "plugins/store/paths.hpp"
#include "plugins/store/settings.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace store = quarn_plugins::store;

// Counts the readings made on any thread but the one that made the clock.
class OwnedClock final : public quarn_core::Clock {
 public:
  [[nodiscard]] std::int64_t now_ms() const override { note(); return inner_.now_ms(); }
  [[nodiscard]] std::int64_t now_ns() const override { note(); return inner_.now_ns(); }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic() const override {
    note();
    return inner_.monotonic();
  }
  [[nodiscard]] quarn_core::LocalTime local_time(std::int64_t epoch_ms) const override {
    note();
    return inner_.local_time(epoch_ms);
  }
  void advance(std::chrono::milliseconds d) { inner_.advance(d); }
  [[nodiscard]] int foreign_reads() const { return foreign_.load(); }

 private:
  void note() const {
    if (std::this_thread::get_id() != owner_) ++foreign_;
  }
  halvane_test::ManualClock inner_;
  std::thread::id owner_ = std::this_thread::get_id();
  mutable std::atomic<int> foreign_{0};
};

TEST(SettingsCopy, APostedCheckPicksUpAHandEditWithoutReadingTheClock) {
  halvane_test::TempDir tmp;
  const auto paths = store::PluginPaths::from_data_dir(tmp.root());
  std::filesystem::create_directories(paths.settings_file().parent_path());
  OwnedClock clock;
  auto copy = std::make_shared<quarn_plugins::host::SettingsCopy>(paths, clock);
  ASSERT_TRUE(copy->get()->plugins.empty());

  // Another writer changes the file behind the copy's back.
  ASSERT_TRUE(store::update_settings(paths, [](store::Settings& s) {
    s.plugins["pk"].enabled = false;
  }));
  clock.advance(2s);
  copy->check_soon();

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (copy->get()->plugins.empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(copy->get()->plugins.count("pk"), 1u);
  EXPECT_FALSE(copy->get()->plugins.at("pk").enabled);
  EXPECT_EQ(clock.foreign_reads(), 0);
}

}  // namespace
