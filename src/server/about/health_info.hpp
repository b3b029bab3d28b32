#pragma once
// The running server's description of itself. The launcher and the
// command-line client read it, so the key names, their order and the
// constant values are fixed.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/channel/words.hpp"
#include "core/record/fields.hpp"

namespace halvane::about {

inline constexpr std::string_view kProductName = "Halvane";
inline constexpr std::string_view kProductVersion = "0.2.0";

// The build's operating-system word and processor word joined by "-".
[[nodiscard]] std::string_view build_platform();

struct HealthInfo {
  std::string name{kProductName};
  std::string version{kProductVersion};
  // The system never writes to field devices.
  bool read_only = true;
  std::uint64_t screen_count = 0;
  quarn_core::channel::DatasourceMode datasource_mode = quarn_core::channel::DatasourceMode::sim;
  std::uint64_t active_alarm_count = 0;
  std::uint64_t uptime_sec = 0;
  std::string service_mode;
  std::uint32_t pid = 0;
  std::string platform{build_platform()};
  std::string data_dir;

  friend bool operator==(const HealthInfo&, const HealthInfo&) = default;
};

constexpr auto record_table(std::type_identity<HealthInfo>) {
  namespace r = quarn_core::record;
  using R = HealthInfo;
  return r::table<R>("HealthInfo", r::required("name", &R::name),
                     r::required("version", &R::version), r::required("read_only", &R::read_only),
                     r::required("screen_count", &R::screen_count),
                     r::required("datasource_mode", &R::datasource_mode),
                     r::required("active_alarm_count", &R::active_alarm_count),
                     r::required("uptime_sec", &R::uptime_sec),
                     r::required("service_mode", &R::service_mode), r::required("pid", &R::pid),
                     r::required("platform", &R::platform), r::required("data_dir", &R::data_dir));
}

}  // namespace halvane::about
