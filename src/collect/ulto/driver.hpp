#pragma once
// The client of one gateway, strictly read-only towards it. Every caller
// builds its own driver with the time-out it needs; copies share the HTTP
// client and the readext2 countdown. A driver must outlive the requests it has
// running. It has no lock: several tasks may read and probe it at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collect/driver/driver_error.hpp"
#include "collect/ulto/external_tag_info.hpp"
#include "collect/ulto/sample.hpp"
#include "core/async/async.hpp"
#include "core/clock.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/warn_sink.hpp"

namespace quarn_collect::ulto {

// The gateway paths the driver uses; every request is a POST.
inline constexpr std::string_view kHeartbeatPath = "/v1/ulto/base/heartbeat";
inline constexpr std::string_view kInfoPath = "/v1/ulto/base/info";
inline constexpr std::string_view kDeviceConfigPath = "/v1/ulto/base/config/read";
inline constexpr std::string_view kInnerVariableConfigPath =
    "/v1/ulto/base/innervariable/config/read";
inline constexpr std::string_view kReadPath = "/v1/cms/io/read";
// Delivers values that the first read path reports good but leaves empty.
inline constexpr std::string_view kReadExt2Path = "/v1/cms/io/readext2";

// What a successful gateway probe reports. An offline gateway gives an error
// instead, so `online` is always true here.
struct UltoProbeInfo {
  std::string endpoint;  // the driver's base address
  std::string version;   // the gateway's software version, empty when unknown
  std::string time;      // the gateway clock as its heartbeat gave it, unconverted
  std::string message;   // the status line
  bool online = true;

  friend bool operator==(const UltoProbeInfo&, const UltoProbeInfo&) = default;
};

// Trace ids of gateway requests: one counter for the whole process, so ids
// run 1, 2, 3, ... across every driver.
extern std::atomic<std::uint64_t> TRACE_SEQ;

// Takes the next number and gives the header value "halvane_<n>".
[[nodiscard]] std::string next_trace_id();

// A reply body larger than this fails instead of filling memory for the whole
// time-out.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{32} << 20;

// Requests never get less time than this.
inline constexpr std::chrono::milliseconds kMinTimeout{500};

// The log target of the driver's own lines.
inline constexpr std::string_view kLogTarget = "quarn_collect::ulto";

struct UltoDriverOptions {
  std::size_t max_reply_bytes = kMaxReplyBytes;
  // Supplies the time of samples that carry no usable time of their own; it
  // must outlive the driver and its copies.
  const quarn_core::Clock* clock = nullptr;  // null: the system clock
  quarn_core::WarnSink warn{};               // empty: warnings are dropped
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
  [[nodiscard]] quarn_core::Async<driver::DriverResult<quarn_core::json::Object>> post_json(
      std::string path, std::optional<quarn_core::json::Value> body) const;

  // One read of the named tags (already trimmed, none empty) at `path`. The
  // names are taken into the request before this returns. The result holds
  // the tags the gateway answered, no others.
  [[nodiscard]] quarn_core::Async<driver::DriverResult<UltoSamples>> read_values(
      std::string path, std::span<const std::string> names) const;

  // The current values of the named tags (trimmed, blank ones dropped; none
  // left: no request). Values the first path reports good but empty are
  // fetched on the second path; once the first path delivered none at all,
  // the next reads of this driver and its copies go to the second path only.
  // The result has a sample for every requested name (not_exist when the
  // gateway left it out) and keeps the further names the gateway returned.
  // The names are taken before this returns.
  [[nodiscard]] quarn_core::Async<driver::DriverResult<UltoSamples>> read(
      std::span<const std::string> names) const;

  // Heartbeat, then the software version; only a failed heartbeat fails.
  // May take up to twice the time-out.
  [[nodiscard]] quarn_core::Async<driver::DriverResult<UltoProbeInfo>> probe() const;

  // The device points, then the internal variables, each tag name once. A
  // failed step only leaves out its entries.
  [[nodiscard]] quarn_core::Async<std::vector<ExternalTagInfo>> browse() const;

 private:
  UltoDriver(std::string base_url, quarn_core::http::Client client, const quarn_core::Clock& clock,
             quarn_core::WarnSink warn)
      : base_url_(std::move(base_url)),
        client_(std::move(client)),
        clock_(&clock),
        warn_(std::move(warn)) {}

  quarn_core::Async<driver::DriverResult<UltoSamples>> read_requested(
      std::vector<std::string> names) const;
  void warn(std::string_view message) const;

  quarn_core::Async<driver::DriverResult<UltoSamples>> read_request_at(
      std::string path, quarn_core::json::Value request) const;

  std::string base_url_;
  quarn_core::http::Client client_;
  const quarn_core::Clock* clock_;
  quarn_core::WarnSink warn_;
  std::shared_ptr<std::atomic<std::uint32_t>> readext2_countdown_ =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace quarn_collect::ulto
