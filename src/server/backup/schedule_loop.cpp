#include "server/backup/schedule_loop.hpp"

namespace halvane::backup {

quarn_core::Async<void> schedule_loop(std::filesystem::path /*data_dir*/) { co_return; }

}  // namespace halvane::backup
