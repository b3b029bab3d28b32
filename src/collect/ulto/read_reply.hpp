#pragma once
// One gateway read: the request body and the decoding of its reply into
// samples. Decoding is pure, so it runs without HTTP and a clock.

#include <span>
#include <string>
#include <string_view>

#include "collect/driver/driver_error.hpp"
#include "collect/ulto/sample.hpp"
#include "core/json/value.hpp"

namespace quarn_collect::ulto {

// {"tagNames":[...]} with the names in the given order.
[[nodiscard]] quarn_core::json::Value read_request(std::span<const std::string> names);

// The samples of the reply's tag table ("tagDatas", else "TagDatas", inside an
// object "body" when there is one), exactly one per table member. Samples
// without a usable time of their own get `default_time`. A reply without a
// table object is a Protocol error.
[[nodiscard]] driver::DriverResult<UltoSamples> decode_read_reply(
    const quarn_core::json::Object& reply, std::string_view default_time);

}  // namespace quarn_collect::ulto
