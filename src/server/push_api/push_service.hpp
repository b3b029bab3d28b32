#pragma once
// The push side of change plans: the precheck of a push preview and the
// apply of a confirmed push plan, both through the sender's one client.

#include <filesystem>
#include <memory>

#include "server/plans/outside_appliers.hpp"

namespace halvane::push_api {

[[nodiscard]] std::shared_ptr<plans::PushApplier> push_service(std::filesystem::path data_dir);

}  // namespace halvane::push_api
