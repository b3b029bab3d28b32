/*
 * Asks a server for its health over HTTP and reads the name, version and screen count out of the
 * JSON reply. Each probe runs its request on a thread of its own and waits for it with a limit, so
 * a stuck request cannot hold the caller. The reply functions accept any JSON value and fall back
 * to a default when a field is absent or of another type.
 */
#include "launcher/core/probe.hpp"

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/http/client.hpp"
#include "core/json/reader.hpp"

namespace quarn_launcher {
namespace {

using quarn_core::json::Kind;
using quarn_core::json::Value;

// Shared by the waiting caller and the exchange, so a reply that comes after
// the caller gave up lands here and is dropped with it.
struct Holder {
  std::mutex mutex;
  std::condition_variable done_cv;
  // Tells an exchange that ended without a reply from one that is still under way; the mutex
  // guards both this and the reply.
  bool done = false;
  std::optional<Value> reply;
};

std::optional<Value> exchange(const std::string& url, std::chrono::milliseconds limit) {
  quarn_core::http::ClientOptions options;
  options.total_timeout = limit;
  options.connect_timeout = limit;
  // 1 << 20 is 1,048,576 bytes.
  options.max_body_bytes = 1 << 20;
  auto client = quarn_core::http::Client::create(options);
  if (!client) return std::nullopt;
  quarn_core::http::Request request;
  request.url = url;
  request.headers.emplace_back("Cache-Control", "no-cache");
  const auto response = client->send_blocking(request);
  if (!response.ok() || response.status != 200 || response.body.empty()) return std::nullopt;
  auto parsed = quarn_core::json::parse(response.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// The thread gets copies of the address and limit and shares the holder, so it needs neither this
// object nor the caller's string once the wait is over. By default the request's 1500 ms run out
// before the wait's 2000 ms, so a slow server normally ends in the client's own timeout.
std::optional<Value> HttpHealthProbe::probe(const std::string& base) {
  auto holder = std::make_shared<Holder>();
  std::thread([holder, url = base + "/api/health", limit = timing_.request] {
    auto reply = exchange(url, limit);
    const std::lock_guard lock(holder->mutex);
    holder->reply = std::move(reply);
    holder->done = true;
    holder->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(holder->mutex);
  // The predicate covers a reply that arrived before the wait began, as well as spurious wake-ups.
  if (!holder->done_cv.wait_for(lock, timing_.wait, [&] { return holder->done; }))
    return std::nullopt;
  return std::move(holder->reply);
}

bool names_our_server(const Value& reply) {
  const Value* name = reply.is_object() ? reply.as_object().find("name") : nullptr;
  return name != nullptr && name->is_string() && name->as_string() == "Halvane";
}

std::string reply_version(const Value& reply) {
  const Value* version = reply.is_object() ? reply.as_object().find("version") : nullptr;
  return version != nullptr && version->is_string() ? version->as_string() : "-";
}

long long reply_screen_count(const Value& reply) {
  const Value* count = reply.is_object() ? reply.as_object().find("screen_count") : nullptr;
  if (count == nullptr) return 0;
  switch (count->kind()) {
    case Kind::u64: return static_cast<long long>(count->as_u64());
    case Kind::i64: return count->as_i64();
    // The fraction is cut off, so 3.7 counts as 3.
    case Kind::f64: return static_cast<long long>(count->as_f64());
    case Kind::string: {
      const std::string& text = count->as_string();
      long long value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text has to be a number in range: "12" gives 12, but "12a" and "" give 0.
      return ec == std::errc{} && end == text.data() + text.size() ? value : 0;
    }
    default: return 0;
  }
}

}  // namespace quarn_launcher
