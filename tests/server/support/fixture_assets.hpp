#pragma once
// The asset table generated at build time from fixtures/console.

#include "server/web/console_assets.hpp"

#include <filesystem>

namespace halvane_test {

extern const halvane::web::AssetTable fixture_console_assets;

inline std::filesystem::path fixture_console_dir() {
  return std::filesystem::path(HALVANE_TESTS_DIR) / "server" / "fixtures" / "console";
}

}  // namespace halvane_test
