#pragma once
// The history engine over its folder of daily databases, as the server holds
// it. Until the real engine exists the null engine serves: it opens without
// touching the disk and keeps nothing.

#include <filesystem>
#include <memory>

#include "core/error.hpp"

namespace quarn_history::history_store {

class HistoryEngine {
 public:
  virtual ~HistoryEngine() = default;
};

class NullHistoryEngine final : public HistoryEngine {};

// The engine over the folder `dir`; the null engine for now.
[[nodiscard]] quarn_core::Result<std::unique_ptr<HistoryEngine>> open(
    const std::filesystem::path& dir);

}  // namespace quarn_history::history_store
