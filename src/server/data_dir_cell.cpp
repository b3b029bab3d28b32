/*
 * Creates the data directory and publishes its path once through an atomic pointer, which readers
 * load without a lock.
 */
#include "server/data_dir_cell.hpp"

#include <fmt/format.h>

#include <memory>
#include <system_error>

#include "server/text/path_text.hpp"

namespace halvane {

quarn_core::Status create_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // create_directories also returns false for a directory that already exists, so the error code
  // decides.
  if (ec)
    return std::unexpected(quarn_core::Error(ec.message())
                               .context(fmt::format("创建数据目录失败：{}", text::path_text(dir))));
  return {};
}

bool DataDirCell::set(const std::filesystem::path& dir) {
  if (get()) return false;
  auto owned = std::make_unique<const std::filesystem::path>(dir);
  const std::filesystem::path* expected = nullptr;
  // Racing callers can both pass the check above. Only one exchange from null succeeds; the
  // loser's copy is freed by its unique_ptr, while the winner's is released because readers hold
  // the raw pointer.
  if (!value_.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel))
    return false;
  (void)owned.release();
  return true;
}

}  // namespace halvane
