#pragma once
// The client of one gateway. Every caller builds its own driver with the
// time-out it needs; copies share the HTTP client and the readext2 countdown.
// A driver must outlive the requests it has running.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "collect/driver/driver_error.hpp"
#include "collect/ulto/sample.hpp"
#include "core/clock.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"

namespace quarn_collect::ulto {

// A reply body larger than this fails instead of filling memory for the whole
// time-out.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{32} << 20;

// Requests never get less time than this.
inline constexpr std::chrono::milliseconds kMinTimeout{500};

struct UltoDriverOptions {
  std::size_t max_reply_bytes = kMaxReplyBytes;
  // Supplies the time of samples that carry no usable time of their own; it
  // must outlive the driver and its copies.
  const quarn_core::Clock* clock = nullptr;  // null: the system clock
};

class UltoDriver {
 public:
  // The address is normalised (its error returned unchanged); the time-out is
  // the total per request, from sending until the whole body is in.
  static driver::DriverResult<UltoDriver> create(std::string_view address,
                                                 std::chrono::milliseconds timeout,
                                                 UltoDriverOptions options = {});

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const;
  [[nodiscard]] std::atomic<std::uint32_t>& readext2_countdown() const {
    return *readext2_countdown_;
  }

  // One POST of `path` (beginning with "/") below the base address; the
  // reply must be a JSON object (an empty body counts as an empty one).
  [[nodiscard]] boost::asio::awaitable<driver::DriverResult<quarn_core::json::Object>> post_json(
      std::string path, std::optional<quarn_core::json::Value> body) const;

  // One read of the named tags (already trimmed, none empty) at `path`. The
  // names are taken into the request before this returns. The result holds
  // the tags the gateway answered, no others.
  [[nodiscard]] boost::asio::awaitable<driver::DriverResult<UltoSamples>> read_values(
      std::string path, std::span<const std::string> names) const;

 private:
  UltoDriver(std::string base_url, quarn_core::http::Client client, const quarn_core::Clock& clock)
      : base_url_(std::move(base_url)), client_(std::move(client)), clock_(&clock) {}

  boost::asio::awaitable<driver::DriverResult<UltoSamples>> read_request_at(
      std::string path, quarn_core::json::Value request) const;

  std::string base_url_;
  quarn_core::http::Client client_;
  const quarn_core::Clock* clock_;
  std::shared_ptr<std::atomic<std::uint32_t>> readext2_countdown_ =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace quarn_collect::ulto
