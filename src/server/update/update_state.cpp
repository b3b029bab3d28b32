/*
 * Keeps the updater's status behind a mutex and runs the manifest checks that change it. A request
 * enters at check_on_request, which may answer from the stored status; otherwise check_now shields
 * the check from the caller's cancellation and run_check fetches the manifest and stores the
 * outcome through end_check. check_turn is held across the fetch so checks run one at a time,
 * while mutex_ is held only for short reads and edits, never across a co_await.
 */
#include "server/update/update_state.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "core/fs/read_file.hpp"
#include "core/record/read.hpp"
#include "core/text/white_space.hpp"
#include "plugins/manifest/manifest.hpp"
#include "server/about/health_info.hpp"
#include "server/update/release_client.hpp"

namespace halvane::update {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string version_or_program(std::string version) {
  return version.empty() ? std::string(about::kProductVersion) : std::move(version);
}

// Settles can_apply, or the blocker text that explains its absence, at construction; run_check
// never revisits either.
UpdateStatus initial_status(const UpdateState& state, const quarn_platform::ExePath& exe) {
  UpdateStatus status;
  status.current = state.running_version;
  status.platform = std::string(state.layer->platform_key());
  if (auto install = state.layer->locate_install(exe); install) {
    status.can_apply = true;
  } else {
    status.blocker = install.error().joined();
  }
  status.last_update = read_last_update(state.updates_dir, state.running_version);
  return status;
}

FetchManifest built_in_fetch() {
  return [] { return fetch_release_manifest(); };
}

// The check itself; its frame owns the state it changes.
quarn_core::Async<UpdateStatus> run_check(std::shared_ptr<UpdateState> state) {
  // Must be read before waiting for the turn, or a waiter could not notice the check it waited
  // for. With 4 here and 5 after the lock, the stored status is returned without a second fetch.
  const std::uint64_t arrived = state->checks_ended();
  const auto turn = co_await state->check_turn.lock();
  // A check that ran while this one waited answers for it.
  if (state->checks_ended() != arrived) co_return state->status();
  state->edit([](UpdateStatus& s) { s.checking = true; });
  auto manifest = co_await state->fetch();
  UpdateStatus after;
  // A failed fetch also ends a check: it records the error and the time but keeps latest,
  // available and notes from the last good one.
  state->end_check([&](UpdateStatus& s) {
    s.checking = false;
    s.checked_at_ms = state->clock.now_ms();
    if (!manifest) {
      s.error = manifest.error().joined();
    } else {
      s.error.reset();
      s.latest = manifest->version;
      s.available = quarn_plugins::manifest::version_cmp(manifest->version,
                                                         state->running_version) ==
                    std::strong_ordering::greater;
      s.has_package = manifest->platforms.contains(std::string(state->layer->platform_key()));
      s.notes = quarn_core::text::trim(manifest->notes).empty()
                    ? std::nullopt
                    : std::optional<std::string>(manifest->notes);
      s.pub_date = manifest->pub_date;
    }
    // Copied under the same lock, so the caller gets this check's outcome and not a later edit.
    after = s;
  });
  co_return after;
}

}  // namespace

UpdateState::UpdateState(UpdateSetup setup)
    : updates_dir(setup.data_dir / "updates"),
      data_dir(setup.data_dir),
      layer(setup.layer ? std::move(setup.layer) : install_layer()),
      fetch(setup.fetch ? std::move(setup.fetch) : built_in_fetch()),
      clock(setup.clock ? *setup.clock : quarn_core::system_clock()),
      running_version(version_or_program(std::move(setup.running_version))),
      exe(std::move(setup.exe)),
      environment(setup.environment ? std::move(*setup.environment)
                                    : quarn_platform::Environment::process()),
      watch_interval(setup.watch_interval),
      on_stage(std::move(setup.on_stage)) {
  // Set in the body because initial_status reads layer, updates_dir and running_version from this
  // object, which must be initialised by then.
  status_ = initial_status(*this, exe);
}

UpdateStatus UpdateState::status() const {
  const std::lock_guard lock(mutex_);
  return status_;
}

// The callback runs with mutex_ held, so it must stay short and call no locking method such as
// status().
void UpdateState::edit(const std::function<void(UpdateStatus&)>& change) {
  const std::lock_guard lock(mutex_);
  change(status_);
}

std::uint64_t UpdateState::checks_ended() const {
  const std::lock_guard lock(mutex_);
  return checks_ended_;
}

std::optional<std::chrono::steady_clock::time_point> UpdateState::last_check_end() const {
  const std::lock_guard lock(mutex_);
  return last_check_end_;
}

// Status, count and end time change under one lock, so whoever sees the new count also finds that
// check's result in status().
void UpdateState::end_check(const std::function<void(UpdateStatus&)>& change) {
  const std::lock_guard lock(mutex_);
  change(status_);
  ++checks_ended_;
  last_check_end_ = clock.monotonic();
}

// A missing or undecodable file gives none. With `to` at 1.3.0, running 1.2.0 reads as "failed",
// while 1.3.0 or newer reads as "ok".
std::optional<LastUpdate> read_last_update(const fs::path& updates_dir,
                                           std::string_view running_version) {
  const auto text = quarn_core::fs::read_whole_file(updates_dir / "last.json");
  if (!text) return std::nullopt;
  auto last = quarn_core::record::from_text<LastUpdate>(*text);
  if (!last) return std::nullopt;
  // What the file says is never looked at: the running version tells.
  last->result = quarn_plugins::manifest::version_cmp(running_version, last->to) ==
                         std::strong_ordering::less
                     ? "failed"
                     : "ok";
  return std::move(*last);
}

quarn_core::Async<UpdateStatus> check_now(std::shared_ptr<UpdateState> state) {
  const auto executor = co_await asio::this_coro::executor;
  // No cancellation reaches the check: a caller that goes away leaves it to
  // finish on its own.
  auto uncancelled = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  auto check = run_check(std::move(state));
  co_return co_await asio::co_spawn(executor, std::move(check), std::move(uncancelled));
}

// Answers from the stored status while busy is set or within kRequestCheckInterval of the last
// check's end, failed checks included. Before any check has ended there is no such time, so the
// check runs.
quarn_core::Async<UpdateStatus> check_on_request(std::shared_ptr<UpdateState> state) {
  if (state->busy.load()) co_return state->status();
  const auto last = state->last_check_end();
  if (last && state->clock.monotonic() - *last < kRequestCheckInterval) co_return state->status();
  co_return co_await check_now(std::move(state));
}

UpdateStatus state_view(const UpdateState& state, bool local) {
  UpdateStatus view = state.status();
  // Depends on who asks, so it is set on the copy and never stored.
  view.local = local;
  return view;
}

}  // namespace halvane::update
