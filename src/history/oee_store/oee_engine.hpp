#pragma once
// The equipment-statistics engine over data/oee.sqlite (or in memory), as the
// server holds it. Until the real engine exists the null engine serves: it
// opens without touching the disk and keeps nothing.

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

}  // namespace quarn_history::oee_store
