/*
 * Talks to one gateway over HTTP: the operations end in post_json, which sends one POST and
 * reports connection, status and body failures as one error type. A read gathers samples from one
 * or two paths and then completes them for the requested names, while probe and browse each chain
 * two posts and put up with some failures. Copies of a driver share the countdown that chooses the
 * read path, and trace numbers come from a counter shared by the whole process.
 */
#include "collect/ulto/driver.hpp"

#include <fmt/format.h>

#include <utility>

#include "collect/ulto/base_url.hpp"
#include "collect/ulto/reply.hpp"
#include "collect/ulto/timestamp.hpp"
#include "collect/ulto/values.hpp"
#include "core/json/emitter.hpp"

namespace quarn_collect::ulto {

namespace http = quarn_core::http;
namespace json = quarn_core::json;
using driver::DriverError;
using driver::DriverResult;

std::atomic<std::uint64_t> TRACE_SEQ{1};

// fetch_add returns the number before the increment, so the first id is "halvane_1" and requests
// running at once get different numbers.
std::string next_trace_id() {
  return "halvane_" + std::to_string(TRACE_SEQ.fetch_add(1, std::memory_order_seq_cst));
}

// A bad address fails before a client is made. The client is created without the address, so an
// unreachable gateway shows only when a request is sent.
DriverResult<UltoDriver> UltoDriver::create(std::string_view address,
                                            std::chrono::milliseconds timeout,
                                            UltoDriverOptions options) {
  auto base = normalize_base_url(address);
  if (!base) return std::unexpected(std::move(base.error()));
  http::ClientOptions client_options;
  // Raises short time-outs to the minimum: 200 ms, zero and negative values become 500 ms, while
  // 3000 ms stays.
  client_options.total_timeout = timeout <= kMinTimeout ? kMinTimeout : timeout;
  client_options.max_body_bytes = options.max_reply_bytes;
  auto client = http::Client::create(client_options);
  if (!client) {
    return std::unexpected(
        DriverError::InvalidConfig("创建 HTTP 客户端失败：" + client.error().message()));
  }
  const quarn_core::Clock& clock =
      options.clock != nullptr ? *options.clock : quarn_core::system_clock();
  return UltoDriver(std::move(*base), std::move(*client), clock, std::move(options.warn));
}

std::chrono::milliseconds UltoDriver::timeout() const { return client_.options().total_timeout; }

// The checks go from the outside in: no head, bad status, incomplete body, then the JSON itself.
// The path is held by value because it is needed again after the suspension, for the status
// message.
quarn_core::Async<DriverResult<json::Object>> UltoDriver::post_json(
    std::string path, std::optional<json::Value> body) const {
  http::Request request;
  request.method = "POST";
  request.url = base_url_ + path;
  request.headers = {{"Accept", "application/json"}, {"traceId", next_trace_id()}};
  // Without a body no Content-Type is sent either, as in the two requests of browse.
  if (body) {
    request.body = json::to_compact(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }

  const http::Response reply = co_await client_.send(std::move(request));
  // Must come before the status test, since without a head there is no status to judge.
  if (!reply.head_arrived) {
    if (reply.failure == http::Failure::timed_out) {
      co_return std::unexpected(
          DriverError::Communication(fmt::format("连接 ULTO（{}）超时", base_url_)));
    }
    co_return std::unexpected(DriverError::Communication(
        fmt::format("无法连接 ULTO（{}）：{}", base_url_, reply.error_text)));
  }
  // Tested before the body, so an HTTP 500 whose body also broke off is still reported as HTTP
  // 500.
  if (reply.status < 200 || reply.status > 299) {
    co_return std::unexpected(
        DriverError::Communication(fmt::format("ULTO 返回 HTTP {}（{}）", reply.status, path)));
  }
  // A good status does not mean that the body came in whole, so this must be checked before
  // parsing.
  if (!reply.ok()) {
    co_return std::unexpected(
        DriverError::Communication("读取 ULTO 响应失败：" + reply.error_text));
  }
  co_return parse_reply_body(reply.body);
}

quarn_core::Async<DriverResult<UltoSamples>> UltoDriver::read_values(
    std::string path, std::span<const std::string> names) const {
  // Not a coroutine itself: the names are copied into the body now, so the
  // caller's list need not outlive the request.
  return read_request_at(std::move(path), read_request(names));
}

// Path and request are owned by the coroutine, so nothing here refers to the caller's data once it
// suspends. The driver itself is still used after the reply.
quarn_core::Async<DriverResult<UltoSamples>> UltoDriver::read_request_at(
    std::string path, json::Value request) const {
  auto reply = co_await post_json(std::move(path), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The clock is read after the reply has arrived; its text serves samples that have no usable
  // time of their own.
  co_return decode_read_reply(*reply, local_clock_text(clock_->local_now()));
}

quarn_core::Async<DriverResult<UltoSamples>> UltoDriver::read(
    std::span<const std::string> names) const {
  // Not a coroutine itself: the names are copied now, so the caller's list
  // need not outlive the read.
  return read_requested(requested_names(names));
}

void UltoDriver::warn(std::string_view message) const {
  if (warn_) warn_(kLogTarget, message);
}

// Usually asks the first path, then the second one for what is still missing: if A has a value and
// B is empty, only B is requested again. While the countdown runs, the second path is asked for
// all names at once.
quarn_core::Async<DriverResult<UltoSamples>> UltoDriver::read_requested(
    std::vector<std::string> names) const {
  if (names.empty()) co_return UltoSamples{};

  UltoSamples samples;
  if (take_readext2_turn(*readext2_countdown_)) {
    auto direct = co_await read_values(std::string(kReadExt2Path), names);
    // Fails the whole read, because on this route no samples of the first path exist to fall back
    // on.
    if (!direct) co_return std::unexpected(std::move(direct.error()));
    samples = std::move(*direct);
  } else {
    auto first = co_await read_values(std::string(kReadPath), names);
    if (!first) co_return std::unexpected(std::move(first.error()));
    samples = std::move(*first);

    // A list as long as names means that the first path gave no value at all. The early return for
    // empty names matters here: without it, 0 would equal 0 and start the countdown.
    const std::vector<std::string> empty = names_without_value(samples, names);
    // The first path delivered nothing at all: skip it for a while.
    if (empty.size() == names.size()) readext2_countdown_->store(kReadExt2Turns);
    if (!empty.empty()) {
      auto second = co_await read_values(std::string(kReadExt2Path), empty);
      if (second) {
        // Must overwrite: the name may already hold the empty sample of the first path, which a
        // plain insert would keep.
        for (auto& [name, sample] : *second) samples.insert_or_assign(name, std::move(sample));
      } else {
        // Only a warning, since the samples of the first path can still be returned.
        warn("ULTO 单点直读失败：" + second.error().text());
      }
    }
  }
  // Runs after the merge and on both routes, so a name that no path answered still gets its
  // sample.
  complete_read(samples, names, local_clock_text(clock_->local_now()));
  co_return samples;
}

namespace {

// Kept out of the coroutine: g++ 12 cannot compile initializer lists there.
json::Value command(const char* cmd) { return json::Object{{"cmd", cmd}}; }

// Takes the reply by value because pick_str needs a Value; callers move it in and must not use it
// afterwards.
std::string gateway_clock(json::Object reply) {
  return pick_str(json::Value(std::move(reply)), {"time", "Time"});
}

std::string software_version(json::Object reply) {
  return pick_str(json::Value(std::move(reply)),
                  {"software-ver", "softwareVersion", "SoftwareVersion"});
}

}  // namespace

quarn_core::Async<DriverResult<UltoProbeInfo>> UltoDriver::probe() const {
  auto beat = co_await post_json(std::string(kHeartbeatPath), command("heartbeat"));
  if (!beat) co_return std::unexpected(std::move(beat.error()));

  UltoProbeInfo info;
  info.endpoint = base_url_;
  info.time = gateway_clock(std::move(*beat));
  // Without the information reply the gateway is still online, only of
  // unknown version.
  if (auto about = co_await post_json(std::string(kInfoPath), command("info"))) {
    info.version = software_version(std::move(*about));
  }
  // The version is also empty when the information reply came but held no usable version key, so
  // that case gets the short line too.
  info.message = info.version.empty() ? fmt::format("ULTO 在线（{}）", base_url_)
                                      : fmt::format("ULTO {} 在线（{}）", info.version, base_url_);
  info.online = true;
  co_return info;
}

// Device points go in first, so a name in both replies is listed as a device point. If the device
// request fails, the internal variable takes that name instead.
quarn_core::Async<std::vector<ExternalTagInfo>> UltoDriver::browse() const {
  BrowseList list;
  // Request errors are dropped: they only leave out that step's entries.
  if (auto devices = co_await post_json(std::string(kDeviceConfigPath), std::nullopt)) {
    list.add_device_points(*devices);
  }
  if (auto inner = co_await post_json(std::string(kInnerVariableConfigPath), std::nullopt)) {
    list.add_inner_variables(*inner);
  }
  // take() can be called on an rvalue only, so the entries are moved out and the list is finished.
  co_return std::move(list).take();
}

}  // namespace quarn_collect::ulto
