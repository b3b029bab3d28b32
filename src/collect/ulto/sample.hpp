#pragma once
// The one sample record of the collection path: gateway reads, driver-plugin
// reads, calculated and system tags and on-demand reads all deliver it.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/screen/point_value.hpp"
#include "core/screen/point_words.hpp"

namespace quarn_collect::ulto {

using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;

struct UltoSample {
  std::string tag;                  // exactly as the source named it
  std::string time;                 // as the source gave it, normally local "%H:%M:%S"
  std::optional<PointValue> value;  // only ever present with a good quality
  PointQuality quality = PointQuality::not_inited;

  friend bool operator==(const UltoSample&, const UltoSample&) = default;
};

// The name the realtime store and the driver plugins use for the same record.
using ExternalSample = UltoSample;

// Samples by tag name, in byte order of the names.
using UltoSamples = std::map<std::string, UltoSample, std::less<>>;

}  // namespace quarn_collect::ulto
