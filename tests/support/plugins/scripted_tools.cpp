/*
 * Plays the plugin side of tool calls from a script. A ScriptedConnection records each call and
 * takes its outcome through State::arrive, then applies that outcome in a fixed order: move the
 * clock, wait out the delay, hold, answer. The ScriptedTools object, its connections and their
 * running calls share one State, whose mutex guards the script, the call log and the list of held
 * timers. A test usually sets outcomes first, starts calls, waits with wait_until_held and then
 * calls release.
 */
#include "support/plugins/scripted_tools.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "core/json/emitter.hpp"
#include "support/manual_clock.hpp"

namespace halvane_test {

namespace asio = boost::asio;
namespace json = quarn_core::json;
using quarn_core::Async;
using quarn_plugins::host::ToolResult;

// Shared by pointer, so a connection or a running call can outlive the ScriptedTools that made it.
// clock is set once in the constructor, before any connection exists, and is read without the
// mutex.
struct ScriptedTools::State {
  ManualClock* clock = nullptr;
  mutable std::mutex mutex;
  // Notified when a call becomes held and when it stops being held; waiters use it with mutex.
  mutable std::condition_variable held_changed;
  std::map<std::string, ToolOutcome, std::less<>> standing;
  std::map<std::string, std::deque<ToolOutcome>, std::less<>> queued;
  std::vector<ToolCall> calls;
  std::vector<std::shared_ptr<asio::steady_timer>> held;

  // Records the call and picks its outcome.
  ToolOutcome arrive(ToolCall call) {
    // Recording and picking happen under one lock, so concurrent calls take queued outcomes in the
    // order they appear in calls. With A and B queued and C standing, four calls get A, B, C, C.
    // The queue is keyed by tool alone, so calls through different plugins draw from the same one.
    const std::lock_guard lock(mutex);
    // Copied before call is moved into the log, since the lookup and the failure text still need
    // them.
    const std::string plugin = call.plugin_id;
    const std::string tool = call.tool;
    calls.push_back(std::move(call));
    if (auto q = queued.find(tool); q != queued.end() && !q->second.empty()) {
      ToolOutcome out = std::move(q->second.front());
      q->second.pop_front();
      return out;
    }
    if (auto s = standing.find(tool); s != standing.end()) return s->second;
    return ToolOutcome::failure(missing_tool_text(plugin, tool));
  }
};

namespace {

// Takes the held timer off the list when the call ends, or when its frame
// goes with its event loop.
class HeldEntry {
 public:
  // Keeps a reference to State, so the coroutine frame must own the State for longer than this
  // entry; call_tool does so with its local state pointer.
  HeldEntry(ScriptedTools::State& state, std::shared_ptr<asio::steady_timer> timer)
      : state_(state), timer_(std::move(timer)) {
    const std::lock_guard lock(state_.mutex);
    state_.held.push_back(timer_);
    state_.held_changed.notify_all();
  }
  ~HeldEntry() {
    const std::lock_guard lock(state_.mutex);
    std::erase(state_.held, timer_);
    state_.held_changed.notify_all();
  }
  HeldEntry(const HeldEntry&) = delete;
  HeldEntry& operator=(const HeldEntry&) = delete;

 private:
  ScriptedTools::State& state_;
  std::shared_ptr<asio::steady_timer> timer_;
};

class ScriptedConnection final : public quarn_plugins::host::ToolConnection {
 public:
  ScriptedConnection(std::shared_ptr<ScriptedTools::State> state, std::string plugin_id)
      : state_(std::move(state)), plugin_id_(std::move(plugin_id)) {}

  Async<ToolResult> call_tool(std::string tool, json::Value arguments,
                              std::chrono::milliseconds timeout) override {
    // The state is held by the frame: the host may stop waiting and drop the
    // connection while this still runs.
    const std::shared_ptr<ScriptedTools::State> state = state_;
    ToolCall call{plugin_id_, std::move(tool), json::to_compact(arguments), timeout};
    ToolOutcome outcome = state->arrive(std::move(call));
    // Moves the clock on arrival, before any real waiting, so a test sees the new time while the
    // call is still delayed or held.
    if (outcome.advance.count() != 0 && state->clock != nullptr)
      state->clock->advance(outcome.advance);
    const auto executor = co_await asio::this_coro::executor;
    if (outcome.delay.count() > 0) {
      asio::steady_timer timer(executor, outcome.delay);
      // as_tuple returns the error code instead of throwing, so a cancelled wait goes on to the
      // next step.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (outcome.hold) {
      auto timer = std::make_shared<asio::steady_timer>(executor);
      // This expiry is never reached in practice, so the wait ends through the cancel that release
      // posts.
      timer->expires_at(asio::steady_timer::time_point::max());
      // Listed before the wait begins. On a loop run by one thread, a cancel posted in between
      // still runs only after the coroutine has suspended, so it finds the wait in place.
      const HeldEntry entry(*state, timer);
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::move(outcome.result);
  }

 private:
  std::shared_ptr<ScriptedTools::State> state_;
  std::string plugin_id_;
};

}  // namespace

ToolOutcome ToolOutcome::value(json::Value result) {
  ToolOutcome out;
  out.result = std::move(result);
  return out;
}

// Even with is_error set this is a successful ToolResult whose JSON reports the error; failure()
// makes the result itself an error.
ToolOutcome ToolOutcome::text(std::string text, bool is_error) {
  json::Object item{{"type", "text"}, {"text", std::move(text)}};
  json::Object result{{"content", json::Array{json::Value(std::move(item))}},
                      {"isError", is_error}};
  return value(json::Value(std::move(result)));
}

ToolOutcome ToolOutcome::failure(std::string text) {
  ToolOutcome out;
  out.result = quarn_core::fail(quarn_core::ErrorKind::upstream, std::move(text));
  return out;
}

// The modifiers return changed copies, so one base outcome can serve several scripts. Their order
// does not matter: delayed(50ms).held() and held().delayed(50ms) both wait 50 ms and then hold.
ToolOutcome ToolOutcome::delayed(std::chrono::milliseconds d) const {
  ToolOutcome out = *this;
  out.delay = d;
  return out;
}

ToolOutcome ToolOutcome::advancing(std::chrono::milliseconds d) const {
  ToolOutcome out = *this;
  out.advance = d;
  return out;
}

ToolOutcome ToolOutcome::held() const {
  ToolOutcome out = *this;
  out.hold = true;
  return out;
}

ScriptedTools::ScriptedTools(ManualClock* clock) : state_(std::make_shared<State>()) {
  state_->clock = clock;
}

ScriptedTools::~ScriptedTools() = default;

void ScriptedTools::set(std::string tool, ToolOutcome outcome) {
  const std::lock_guard lock(state_->mutex);
  state_->standing.insert_or_assign(std::move(tool), std::move(outcome));
}

void ScriptedTools::enqueue(std::string tool, ToolOutcome outcome) {
  const std::lock_guard lock(state_->mutex);
  state_->queued[std::move(tool)].push_back(std::move(outcome));
}

std::shared_ptr<quarn_plugins::host::ToolConnection> ScriptedTools::connection(
    std::string plugin_id) const {
  return std::make_shared<ScriptedConnection>(state_, std::move(plugin_id));
}

std::vector<ToolCall> ScriptedTools::calls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<ToolCall> ScriptedTools::calls_of(std::string_view tool) const {
  const std::lock_guard lock(state_->mutex);
  std::vector<ToolCall> out;
  for (const ToolCall& c : state_->calls)
    if (c.tool == tool) out.push_back(c);
  return out;
}

// Affects only the timers listed at this moment. Each posted handler owns its timer, so the cancel
// stays valid if the call has ended meanwhile. Entries leave the list when their coroutines
// resume, so held_count may not drop at once.
void ScriptedTools::release() {
  const std::lock_guard lock(state_->mutex);
  // Each timer is cancelled on its own event loop, which may be another thread.
  for (const auto& timer : state_->held)
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

std::size_t ScriptedTools::held_count() const {
  const std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

// Blocks the calling thread, so call it from a thread other than the one running the calls' event
// loop; otherwise they cannot arrive. Calls already held count too.
bool ScriptedTools::wait_until_held(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->held_changed.wait_for(lock, limit, [&] { return state_->held.size() >= count; });
}

std::string missing_tool_text(std::string_view plugin, std::string_view tool) {
  return fmt::format("插件「{}」没有工具「{}」（或被隐藏了）", plugin, tool);
}

}  // namespace halvane_test
