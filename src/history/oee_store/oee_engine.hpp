#pragma once
// The equipment-statistics engine over data/oee.sqlite (or in memory), as the
// server holds it. Until the real engine exists the null engine serves: it
// opens without touching the disk and keeps nothing.

#include <filesystem>
#include <memory>

#include "core/error.hpp"

namespace quarn_history::oee_store {

class OeeEngine {
 public:
  virtual ~OeeEngine() = default;
  // Closes every open equipment-state segment; called once at the end of serving.
  [[nodiscard]] virtual quarn_core::Status flush_open_segments() = 0;
};

class NullOeeEngine final : public OeeEngine {
 public:
  [[nodiscard]] quarn_core::Status flush_open_segments() override;
};

// The engine over the database at `path`; the null engine for now.
[[nodiscard]] quarn_core::Result<std::unique_ptr<OeeEngine>> open(
    const std::filesystem::path& path);
// The engine over a database in memory; the null engine for now.
[[nodiscard]] quarn_core::Result<std::unique_ptr<OeeEngine>> open_in_memory();

}  // namespace quarn_history::oee_store
