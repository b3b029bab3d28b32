#pragma once
// What a successful gateway probe reports. An offline gateway gives an error
// instead, so `online` is always true here.

#include <string>

namespace quarn_collect::ulto {

struct UltoProbeInfo {
  std::string endpoint;  // the driver's base address
  std::string version;   // the gateway's software version, empty when unknown
  std::string time;      // the gateway clock as its heartbeat gave it, unconverted
  std::string message;   // the status line
  bool online = true;

  friend bool operator==(const UltoProbeInfo&, const UltoProbeInfo&) = default;
};

}  // namespace quarn_collect::ulto
