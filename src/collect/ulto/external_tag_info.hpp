#pragma once
// A point an outside source offers for binding: the gateway's device points
// and internal variables, and the points a driver plugin browses. Eight texts,
// all always present, possibly empty.

#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"

namespace quarn_collect::ulto {

struct ExternalTagInfo {
  std::string tag{};  // the name at the source
  std::string device{};
  std::string protocol{};
  std::string address{};
  std::string desc{};
  std::string data_type{};  // the source's own word
  std::string unit{};
  std::string source{};  // "device" or "inner" from the gateway

  friend bool operator==(const ExternalTagInfo&, const ExternalTagInfo&) = default;
};

// Every key required when read, every key written.
constexpr auto record_table(std::type_identity<ExternalTagInfo>) {
  namespace r = quarn_core::record;
  using R = ExternalTagInfo;
  return r::table<R>("ExternalTagInfo", r::required("tag", &R::tag),
                     r::required("device", &R::device), r::required("protocol", &R::protocol),
                     r::required("address", &R::address), r::required("desc", &R::desc),
                     r::required("data_type", &R::data_type), r::required("unit", &R::unit),
                     r::required("source", &R::source));
}

}  // namespace quarn_collect::ulto
