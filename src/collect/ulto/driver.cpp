#include "collect/ulto/driver.hpp"

#include <fmt/format.h>

#include "collect/ulto/base_url.hpp"
#include "collect/ulto/read_reply.hpp"
#include "collect/ulto/reply.hpp"
#include "collect/ulto/timestamp.hpp"
#include "collect/ulto/trace.hpp"
#include "core/json/emitter.hpp"

namespace quarn_collect::ulto {

namespace http = quarn_core::http;
namespace json = quarn_core::json;
using driver::DriverError;
using driver::DriverResult;

DriverResult<UltoDriver> UltoDriver::create(std::string_view address,
                                            std::chrono::milliseconds timeout,
                                            UltoDriverOptions options) {
  auto base = normalize_base_url(address);
  if (!base) return std::unexpected(std::move(base.error()));
  http::ClientOptions client_options;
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

quarn_core::Async<DriverResult<json::Object>> UltoDriver::post_json(
    std::string path, std::optional<json::Value> body) const {
  http::Request request;
  request.method = "POST";
  request.url = base_url_ + path;
  request.headers = {{"Accept", "application/json"}, {"traceId", next_trace_id()}};
  if (body) {
    request.body = json::to_compact(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }

  const http::Response reply = co_await client_.send(std::move(request));
  if (!reply.head_arrived) {
    if (reply.failure == http::Failure::timed_out) {
      co_return std::unexpected(
          DriverError::Communication(fmt::format("连接 ULTO（{}）超时", base_url_)));
    }
    co_return std::unexpected(DriverError::Communication(
        fmt::format("无法连接 ULTO（{}）：{}", base_url_, reply.error_text)));
  }
  if (reply.status < 200 || reply.status > 299) {
    co_return std::unexpected(
        DriverError::Communication(fmt::format("ULTO 返回 HTTP {}（{}）", reply.status, path)));
  }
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

quarn_core::Async<DriverResult<UltoSamples>> UltoDriver::read_request_at(
    std::string path, json::Value request) const {
  auto reply = co_await post_json(std::move(path), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_read_reply(*reply, local_clock_text(clock_->local_now()));
}

}  // namespace quarn_collect::ulto
