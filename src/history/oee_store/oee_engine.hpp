#pragma once
// The equipment-statistics engine as the server holds it, the null engine
// that opens without touching the disk, and the openers the start-up uses.

#include <filesystem>
#include <memory>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/warn_sink.hpp"

namespace quarn_history::oee_store {

class OeeEngine {
 public:
  virtual ~OeeEngine() = default;
  // Writes the live end of every open equipment-state segment; called once
  // at the end of serving.
  [[nodiscard]] virtual quarn_core::Status flush_open_segments() = 0;
};

class NullOeeEngine final : public OeeEngine {
 public:
  [[nodiscard]] quarn_core::Status flush_open_segments() override;
};

// What an engine is handed by its owner.
struct EngineDeps {
  // Local dates and "now" for unrepresentable instants; the system clock when
  // null. It must outlive the engine.
  const quarn_core::Clock* clock = nullptr;
  // Warnings of failures the engine carries on past; dropped when empty.
  quarn_core::WarnSink warn;
};

// The SQLite engine over the database at `path` (see SqliteOeeEngine::open).
[[nodiscard]] quarn_core::Result<std::unique_ptr<OeeEngine>> open(
    const std::filesystem::path& path, EngineDeps deps = {});
// The SQLite engine over a private database in memory.
[[nodiscard]] quarn_core::Result<std::unique_ptr<OeeEngine>> open_in_memory(EngineDeps deps = {});

}  // namespace quarn_history::oee_store
