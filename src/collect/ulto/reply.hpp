#pragma once
// The gateway's replies and requests without HTTP: a reply body accepted as
// an object, the read's request and its decoding into samples, the steps
// around a read, and the point list of a browse. Pure, so the many key
// spellings are checked without a gateway or a clock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collect/driver/driver_error.hpp"
#include "collect/ulto/external_tag_info.hpp"
#include "collect/ulto/sample.hpp"
#include "core/json/value.hpp"

namespace quarn_collect::ulto {

// Invalid UTF-8 becomes U+FFFD whatever charset the reply declares; the text is
// trimmed; an empty body is an empty object.
driver::DriverResult<quarn_core::json::Object> parse_reply_body(std::string_view body);

// {"tagNames":[...]} with the names in the given order.
[[nodiscard]] quarn_core::json::Value read_request(std::span<const std::string> names);

// The samples of the reply's tag table ("tagDatas", else "TagDatas", inside an
// object "body" when there is one), exactly one per table member. Samples
// without a usable time of their own get `default_time`. A reply without a
// table object is a Protocol error.
[[nodiscard]] driver::DriverResult<UltoSamples> decode_read_reply(
    const quarn_core::json::Object& reply, std::string_view default_time);

// The steps of a read around its requests: the names asked for, the choice
// of read path and the completion of the result.

// Reads that go straight to the second path once the first path delivered
// no value at all.
inline constexpr std::uint32_t kReadExt2Turns = 60;

// The names trimmed, blank ones dropped; order and duplicates stay.
[[nodiscard]] std::vector<std::string> requested_names(std::span<const std::string> names);

// Takes one turn of the countdown when it has one left. Every unit goes to
// exactly one caller and the counter never goes below zero.
[[nodiscard]] bool take_readext2_turn(std::atomic<std::uint32_t>& countdown);

// The requested names, in request order with duplicates, whose sample came
// back good but without a value. Names the reply left out are not among them.
[[nodiscard]] std::vector<std::string> names_without_value(const UltoSamples& samples,
                                                           std::span<const std::string> names);

// Gives every requested name a sample: a missing one becomes not_exist at
// `time`, and a good one without a value becomes not_inited. Samples of
// further names are kept as they are.
void complete_read(UltoSamples& samples, std::span<const std::string> names, std::string_view time);

// The point list of a gateway browse, built from its two configuration
// replies.
class BrowseList {
 public:
  // Device points of a configuration reply, in device and variable order.
  void add_device_points(const quarn_core::json::Object& reply);
  // Internal variables of their configuration reply, in list order.
  void add_inner_variables(const quarn_core::json::Object& reply);

  // A tag name is listed once, under its first occurrence over both replies.
  [[nodiscard]] std::vector<ExternalTagInfo> take() && { return std::move(entries_); }
  [[nodiscard]] const std::vector<ExternalTagInfo>& entries() const { return entries_; }

 private:
  bool claim(const std::string& tag);

  std::vector<ExternalTagInfo> entries_;
  std::set<std::string, std::less<>> taken_;
};

}  // namespace quarn_collect::ulto
