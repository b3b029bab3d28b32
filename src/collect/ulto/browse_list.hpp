#pragma once
// The point list of a gateway browse, built from its two configuration
// replies. Pure, so the many key spellings are checked without HTTP.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "collect/ulto/external_tag_info.hpp"
#include "core/json/value.hpp"

namespace quarn_collect::ulto {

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
