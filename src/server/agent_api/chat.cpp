/*
 * Runs one chat turn in the background and streams its events to the client as server-sent events.
 * The handler parses the request, loads the model settings and takes shared ownership of the state
 * before it creates a queue or a task. It then gives the queue's sending end to a spawned turn and
 * the receiving end to the response stream, and returns without waiting for the turn. The
 * connection pulls the frames: each pull drains what is queued, or waits for one event under a
 * keep-alive timer. A shared slot links the turn's cancel hook to the spawned task.
 */
#include "server/agent_api/chat.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/harness/turn.hpp"
#include "agent/store/model_config.hpp"
#include "core/async/run_blocking.hpp"
#include "core/async/task.hpp"
#include "core/error.hpp"
#include "core/json/escape.hpp"
#include "server/agent_api/server_tool_host.hpp"
#include "server/app_state.hpp"
#include "server/http/error_body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/peer/local_request.hpp"

namespace halvane::agent_api {

namespace asio = boost::asio;
namespace harness = quarn_agent::harness;
using quarn_core::ErrorKind;

namespace {

// These two pieces replace the general JSON writer for deltas, so they must stay in step with the
// compact JSON of a delta event.
constexpr std::string_view kDeltaFrameStart = R"(data: {"type":"delta","text":")";
constexpr std::string_view kDeltaFrameEnd = "\"}\n\n";
// Only sizes a reservation: 30 + 4 + 8 = 42 bytes per event. Text that grows by escaping, or a
// longer event, just makes the string grow again.
constexpr std::size_t kDeltaFrameFixed = kDeltaFrameStart.size() + kDeltaFrameEnd.size() + 8;

// Whether any byte is one JSON escapes (a control, '"' or '\\'), eight bytes
// at a time: most delta texts have none and are copied as they are.
bool needs_escape(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Non-zero exactly when some byte of v is zero; XOR with a repeated character turns each match
  // into such a zero byte.
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Subtracting 0x20 sets the high bit of a smaller byte: 0x0A becomes 0xEA and is caught, while
    // 'A' (0x41) becomes 0x21 and passes. The ~w term drops bytes from 0x80 up, so UTF-8 text is
    // not taken for controls. A borrow can mark a wrong neighbour, but only when a lower byte
    // really matched, so the yes or no stays right.
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    if (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) return true;
  }
  // The last 0 to 7 bytes, tested singly so that no load reads past the end.
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == '"' || b == '\\') return true;
  }
  return false;
}

// The stream is mostly deltas: written straight, without the general writer,
// a plain text's frame in one copy of fixed-size pieces around the text.
void append_delta_frame(std::string& out, std::string_view text) {
  if (needs_escape(text)) {
    out += kDeltaFrameStart;
    quarn_core::json::append_escaped(out, text);
    out += kDeltaFrameEnd;
    return;
  }
  const std::size_t at = out.size();
  const std::size_t size = at + kDeltaFrameStart.size() + text.size() + kDeltaFrameEnd.size();
  // Skips zero-filling the new bytes. The first `at` characters are kept, so writing starts behind
  // them, and the returned size must equal the bytes filled.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    p += at;
    std::memcpy(p, kDeltaFrameStart.data(), kDeltaFrameStart.size());
    p += kDeltaFrameStart.size();
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    std::memcpy(p, kDeltaFrameEnd.data(), kDeltaFrameEnd.size());
    return size;
  });
}

// The one wait for the next event outlives a keep-alive: a comment does not
// cancel it, so no event is ever lost to a timeout. Everything here runs on
// the connection's loop, one thread.
struct StreamState {
  explicit StreamState(harness::EventReceiver r) : receiver(std::move(r)) {}
  harness::EventReceiver receiver;
  std::optional<asio::steady_timer> timer;
  bool fetching = false;
  bool arrived = false;
  std::optional<harness::ChatEvent> event;  // what arrived; none: the end
};

// Takes the state by shared pointer because it runs detached and may still be waiting when the
// stream is destroyed. The results are stored before the timer is cancelled, so the woken reader
// finds them.
asio::awaitable<void> fetch(std::shared_ptr<StreamState> s) {
  auto event = co_await s->receiver.next();
  s->event = std::move(event);
  s->arrived = true;
  s->fetching = false;
  if (s->timer) s->timer->cancel();
}

class ChatEventStream final : public http::BodyStream {
 public:
  ChatEventStream(harness::EventReceiver events, std::chrono::milliseconds keep_alive)
      : state_(std::make_shared<StreamState>(std::move(events))), keep_alive_(keep_alive) {}

  http::Async<std::optional<std::string>> next() override {
    auto s = state_;
    if (ended_) co_return std::nullopt;
    const auto executor = co_await asio::this_coro::executor;
    // Events already queued go out together, without a wait of their own.
    if (!s->arrived && !s->fetching) {
      // Skipped while a fetch is out or its event is unread; a batch taken then could overtake
      // that event.
      std::string out;
      if (append_waiting(out)) co_return out;
    }
    // An empty batch does not tell a quiet queue from a closed one; only the fetch reports the
    // end. After a keep-alive `fetching` is still true, so the next call waits on the same fetch
    // instead of starting a second.
    if (!s->arrived && !s->fetching) {
      s->fetching = true;
      asio::co_spawn(executor, fetch(s), asio::detached);
    }
    if (!s->arrived) {
      if (!s->timer) s->timer.emplace(executor);
      s->timer->expires_after(keep_alive_);
      // The error code is ignored on purpose: cancellation is the normal wake-up for an event, and
      // `arrived` alone tells it from an expired timer.
      boost::system::error_code ec;
      co_await s->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!s->arrived) co_return std::string(":\n\n");
    }
    s->arrived = false;
    if (!s->event) {
      ended_ = true;
      co_return std::nullopt;
    }
    std::string out;
    append_event_frame(out, *s->event);
    s->event.reset();
    // Later events follow the fetched one in the same chunk, which keeps their order; finding none
    // is fine here.
    append_waiting(out);
    co_return out;
  }

 private:
  // Frames every event waiting now; false when none was.
  bool append_waiting(std::string& out) {
    const harness::EventBatch waiting = state_->receiver.take_batch();
    if (waiting.empty()) return false;
    out.reserve(out.size() + waiting.delta_bytes() + waiting.size() * kDeltaFrameFixed);
    waiting.visit([&](std::string_view text) { append_delta_frame(out, text); },
                  [&](const harness::ChatEvent& e) { append_event_frame(out, e); });
    return true;
  }

  std::shared_ptr<StreamState> state_;
  std::chrono::milliseconds keep_alive_;
  bool ended_ = false;
};

// The turn's task, set once it is spawned; the registry's cancel hook aborts it.
struct TaskSlot {
  std::mutex mutex;
  quarn_core::Task task;
  // Remembers a cancel that came before the task was stored, when there was nothing to abort yet.
  bool cancelled = false;
};

}  // namespace

void append_event_frame(std::string& out, const harness::ChatEvent& event) {
  if (const auto* delta = std::get_if<harness::DeltaEvent>(&event)) {
    append_delta_frame(out, delta->text);
    return;
  }
  std::string json;
  try {
    json = harness::to_compact(event);
  } catch (const std::exception&) {
    // An event that cannot be serialised still gives a well-formed frame, and the stream goes on.
    json = "{}";
  }
  out += "data: ";
  out += json;
  out += "\n\n";
}

std::string event_frame(const harness::ChatEvent& event) {
  std::string out;
  append_event_frame(out, event);
  return out;
}

std::shared_ptr<http::BodyStream> chat_event_stream(harness::EventReceiver events,
                                                    std::chrono::milliseconds keep_alive) {
  return std::make_shared<ChatEventStream>(std::move(events), keep_alive);
}

// Everything is taken by value, since the coroutine outlives the handler that made it.
quarn_core::Async<void> chat_turn_task(std::shared_ptr<const AppState> state, bool local,
                                       quarn_agent::model::Model model, ChatReq request,
                                       harness::EventSender events,
                                       std::function<void()> on_cancel) {
  auto host = std::make_shared<const ServerToolHost>(*state, local);
  // Filled by position, so the order here must follow the fields of TurnInputs.
  harness::TurnInputs in{
      state->agent->sessions,        state->agent->runs,         std::move(host),
      harness::live_model_caller(),  std::move(model),           std::move(request.context),
      std::move(request.session_id), std::move(request.message), std::move(events),
      std::move(on_cancel)};
  co_await harness::run_turn(std::move(in));
}

quarn_core::Async<http::Response> chat(const AppState& state, http::Request& request) {
  auto body = co_await http::extract_json<ChatReq>(request);
  if (!body) co_return std::move(body.error());

  // Named before the await: a temporary argument of a co_awaited call is
  // destroyed twice by GCC 12.
  auto load = [dir = state.data_dir] { return quarn_agent::store::load_model_config(dir); };
  auto config = co_await quarn_core::run_blocking(std::move(load));
  if (!config || !config->is_configured()) {
    const quarn_core::Error unconfigured(ErrorKind::invalid_input,
                                         std::string(kModelNotConfigured));
    co_return http::error_reply(unconfigured);
  }

  // The turn outlives this call, so a plain reference will not do; the lock gives nothing when no
  // shared pointer owns the state.
  std::shared_ptr<const AppState> shared = state.weak_from_this().lock();
  if (!shared) {
    const quarn_core::Error unshared(ErrorKind::internal, "应用状态未共享，无法开始对话");
    co_return http::error_reply(unshared);
  }
  // Read now and passed on as a bool, because the request need not exist while the turn runs.
  const bool local = peer::is_local_request(request.headers());

  auto [sender, receiver] = harness::make_event_queue();
  auto slot = std::make_shared<TaskSlot>();
  auto on_cancel = [slot] {
    const std::lock_guard lock(slot->mutex);
    slot->cancelled = true;
    slot->task.abort();
  };
  const auto executor = co_await asio::this_coro::executor;
  auto work = chat_turn_task(std::move(shared), local, std::move(config->model), std::move(*body),
                             std::move(sender), std::move(on_cancel));
  {
    // The lock spans spawning and storing, so a cancel from another thread waits until there is a
    // task to abort. One that ran earlier left only the flag, which is checked last.
    const std::lock_guard lock(slot->mutex);
    slot->task = quarn_core::Task::spawn(executor, std::move(work));
    if (slot->cancelled) slot->task.abort();
  }

  // The keep-alive comes from `state` because `shared` was moved into the task.
  http::Response reply = http::Response::stream(
      200, chat_event_stream(std::move(receiver), state.agent->chat_keep_alive));
  reply.headers().set("Content-Type", "text/event-stream");
  reply.headers().set("Cache-Control", "no-cache");
  co_return reply;
}

}  // namespace halvane::agent_api
