#include "server/data_dir_cell.hpp"

#include <memory>

namespace halvane {

bool DataDirCell::set(const std::filesystem::path& dir) {
  if (get()) return false;
  auto owned = std::make_unique<const std::filesystem::path>(dir);
  const std::filesystem::path* expected = nullptr;
  if (!value_.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel))
    return false;
  (void)owned.release();
  return true;
}

}  // namespace halvane
