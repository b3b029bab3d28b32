#include "server/tags_api/tag_view.hpp"

#include <utility>

namespace halvane::tags_api {

TagLive unpolled_live(std::string name) {
  // The quality is not good, so usage_summary counts such a row under `bad_quality`.
  return {std::move(name), std::nullopt, PointQuality::not_inited, "", "unpolled"};
}

TagLive idle_system_live(std::string name) {
  return {std::move(name), std::nullopt, PointQuality::good, "", "system"};
}

TagCollectPolicy system_tag_policy() {
  return {CollectPolicy::auto_, "system", "系统内置只读运行变量"};
}

TagUsageSummary usage_summary(const std::vector<TagView>& own, std::size_t system_rows) {
  using quarn_core::tag_table::TagKind;
  TagUsageSummary s;
  s.total = own.size();
  s.system = system_rows;
  for (const TagView& row : own) {
    if (!row.references.empty()) ++s.used;
    if (row.live.quality != PointQuality::good) ++s.bad_quality;
    switch (row.tag.kind) {
      case TagKind::io:
        ++s.io;
        break;
      case TagKind::internal:
        ++s.internal;
        break;
      case TagKind::calc:
        ++s.calc;
        break;
      case TagKind::system:  // counts in the total only
        break;
    }
  }
  // A row raises `used` at most once, so this cannot wrap: 5 rows with 3 referenced leave 2.
  s.unused = s.total - s.used;
  return s;
}

}  // namespace halvane::tags_api
