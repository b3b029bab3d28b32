#include "collect/ulto/browse_list.hpp"
#include "collect/ulto/driver.hpp"
#include "collect/ulto/paths.hpp"

namespace quarn_collect::ulto {

quarn_core::Async<std::vector<ExternalTagInfo>> UltoDriver::browse() const {
  BrowseList list;
  // Request errors are dropped: they only leave out that step's entries.
  if (auto devices = co_await post_json(std::string(kDeviceConfigPath), std::nullopt)) {
    list.add_device_points(*devices);
  }
  if (auto inner = co_await post_json(std::string(kInnerVariableConfigPath), std::nullopt)) {
    list.add_inner_variables(*inner);
  }
  co_return std::move(list).take();
}

}  // namespace quarn_collect::ulto
