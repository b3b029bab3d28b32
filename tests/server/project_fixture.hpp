#pragma once
// A data directory for the project store tests: its files, the store's
// warnings captured, a manual clock and the store's services with fakes put in
// by each test where it needs them.

#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/logging/init.hpp"
#include "server/project/store_deps.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

struct ProjectFixture {
  TempDir tmp;
  ProjectDir dir{tmp.data_dir()};
  ManualClock clock;  // 2026-01-01 08:00:00.000 local
  LogCapture log{halvane::logging::logger("halvane::project")};
  halvane::project::StoreDeps deps = with_clock(clock);

  [[nodiscard]] std::filesystem::path data_dir() const { return tmp.data_dir(); }
  [[nodiscard]] std::vector<std::string> warnings() const {
    return log.messages(spdlog::level::warn);
  }

  static halvane::project::StoreDeps with_clock(const quarn_core::Clock& c) {
    halvane::project::StoreDeps d = halvane::project::default_store_deps();
    d.clock = &c;
    return d;
  }
};

}  // namespace halvane_test
