#pragma once
// The process's one update state: what the last check of the release manifest
// found, whether this installation can replace itself, and the progress of an
// install. The status sits behind a short lock, never held across network or
// file work; `busy` lies outside it.
//
// Checks never overlap: a check asked for while one runs waits for it and
// takes its result instead of fetching again, so any number of callers at
// once cost one fetch. A check asked for by a request within a minute of the
// last one's end fetches nothing at all (the check endpoint answers anyone
// who reaches the server, and each fetch is two requests to the release
// host); the background loop is not held to that.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/async.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/environment.hpp"
#include "platform/exe_path.hpp"
#include "server/update/install_layer.hpp"
#include "server/update/release_manifest.hpp"
#include "server/update/update_status.hpp"

namespace halvane::update {

// How long after a check's end a request's check fetches nothing.
inline constexpr std::chrono::seconds kRequestCheckInterval{60};

using FetchManifest = std::function<quarn_core::Async<quarn_core::Result<ReleaseManifest>>()>;

struct UpdateSetup {
  std::filesystem::path data_dir;
  // The running program as the system tells it.
  quarn_platform::ExePath exe;
  // This build's layer when null.
  std::shared_ptr<const InstallLayer> layer;
  // fetch_release_manifest with the built-in key when empty.
  FetchManifest fetch;
  // The system clock when null; it must outlive the state.
  const quarn_core::Clock* clock = nullptr;
  std::string running_version;  // the program's version when empty
  // Where an install reads QUARN_UPDATE_NO_REOPEN and its download's proxies;
  // the process's when none.
  std::optional<quarn_platform::Environment> environment{};
  // How often an install looks whether its replacement script has ended.
  std::chrono::milliseconds watch_interval{std::chrono::milliseconds(250)};
  // Told every stage an install reaches, as it is set; for watchers that
  // cannot poll fast enough.
  std::function<void(std::string_view stage)> on_stage{};
};

class UpdateState {
 public:
  // At start-up, before serving: the install check and the read of
  // `<data>/updates/last.json` run here, synchronously. Nothing is created.
  explicit UpdateState(UpdateSetup setup);

  const std::filesystem::path updates_dir;
  const std::filesystem::path data_dir;
  const std::shared_ptr<const InstallLayer> layer;
  const FetchManifest fetch;
  const quarn_core::Clock& clock;
  const std::string running_version;
  const quarn_platform::ExePath exe;
  const quarn_platform::Environment environment;
  const std::chrono::milliseconds watch_interval;
  const std::function<void(std::string_view stage)> on_stage;
  // Set while an install is accepted or running; a check then does nothing.
  std::atomic<bool> busy{false};

  // A copy of the status, `local` false.
  [[nodiscard]] UpdateStatus status() const;
  // Changes the status under its lock; `change` must not block.
  void edit(const std::function<void(UpdateStatus&)>& change);

  // One check at a time; see check_now.
  quarn_core::AsyncMutex check_turn;
  // Checks ended so far, and when the last one did (monotonic).
  [[nodiscard]] std::uint64_t checks_ended() const;
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> last_check_end() const;
  // Stamps a check's end together with the status it left.
  void end_check(const std::function<void(UpdateStatus&)>& change);

 private:
  mutable std::mutex mutex_;
  UpdateStatus status_;
  std::uint64_t checks_ended_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_check_end_;
};

// The last applied update of `updates_dir`, its result judged by the running
// version ("failed" while it is older than `to`, else "ok"); none when the
// file is missing, unreadable or not one record.
[[nodiscard]] std::optional<LastUpdate> read_last_update(const std::filesystem::path& updates_dir,
                                                         std::string_view running_version);

// One check of the release manifest, run as a task of its own so that it ends
// (and clears `checking`) even when its caller goes away. A failure is kept
// in `error` and leaves the last good check's findings. A caller arriving
// while a check runs waits for that check's end and returns the status it
// left, without a fetch of its own. Returns the status after it.
[[nodiscard]] quarn_core::Async<UpdateStatus> check_now(std::shared_ptr<UpdateState> state);

// check_now for a request: nothing while an install is under way or within
// kRequestCheckInterval of the last check's end. Returns the status.
[[nodiscard]] quarn_core::Async<UpdateStatus> check_on_request(std::shared_ptr<UpdateState> state);

// The status as one request sees it.
[[nodiscard]] UpdateStatus state_view(const UpdateState& state, bool local);

}  // namespace halvane::update
