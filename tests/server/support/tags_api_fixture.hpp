#pragma once
// The tag endpoints over the real router on loopback: a temporary data
// directory of real project files, a complete state on a manual clock and a
// recorder that counts the collection passes. A test writes its project and
// changes the state before it starts the server.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/support/router_harness.hpp"
#include "server/app_state.hpp"
#include "server/runtime/tick_recorder.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

// Counts the passes that stand, from whichever thread runs them.
class PassCounter final : public halvane::runtime::TickRecorder {
 public:
  void record_tick(halvane::runtime::CollectRuntime& runtime,
                   std::span<const quarn_core::screen::Screen> screens,
                   std::vector<quarn_collect::realtime::ScreenLive>& snapshots,
                   const halvane::runtime::PassFiles& files) override;
  halvane::runtime::AlarmTickOutput evaluate_alarms(
      halvane::runtime::CollectRuntime& runtime,
      std::span<const quarn_core::tag_table::TagDef> tags,
      const halvane::runtime::AlarmRules* rules,
      std::optional<halvane::runtime::ScreensAndSnapshots> given) override;
  [[nodiscard]] std::size_t passes() const;

 private:
  mutable std::mutex mutex_;
  std::size_t passes_ = 0;
};

class TagsApi {
 public:
  TagsApi();
  ~TagsApi();

  // Starts the server over the state as it stands.
  void start();

  // A JSON body with its Content-Type.
  HttpReply send(std::string_view method, std::string_view target, std::string_view body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {});
  HttpReply get(std::string_view target) { return send("GET", target); }
  // A new connection, after a reply that closed the last one.
  void reconnect();

  // Every file below project/ by its relative path, with its bytes.
  [[nodiscard]] std::map<std::string, std::string> project_files() const;
  // Gives every screen file an empty stored snapshot, so reads of the latest
  // values run no collection of their own.
  void mark_screens_collected() const;

  [[nodiscard]] std::uint64_t wakes() const;
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }

  TempDir dir;
  ManualClock clock;
  ProjectDir project{dir.data_dir()};
  std::shared_ptr<halvane::AppState> state;
  std::shared_ptr<PassCounter> recorder = std::make_shared<PassCounter>();

 private:
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<TestClient> client_;
};

// A tag of `kind` in `group`.
[[nodiscard]] quarn_core::tag_table::TagDef tag_of(std::string name,
                                                   quarn_core::tag_table::TagKind kind,
                                                   std::string group = "默认分组");
// A calculated tag with its formula.
[[nodiscard]] quarn_core::tag_table::TagDef calc_tag(std::string name, std::string expression,
                                                     std::string group = "默认分组");

// Every project file written, `tags` in tags.json and the others empty, so that
// no load seeds one in the middle of a test.
void write_project(TagsApi& api, const std::vector<quarn_core::tag_table::TagDef>& tags);

// The names stored in tags.json, in file order; none when it does not read.
[[nodiscard]] std::vector<std::string> stored_names(const TagsApi& api);

}  // namespace halvane_test
