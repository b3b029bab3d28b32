#pragma once
// A complete application state as the program builds it (null engines), over
// a data directory of the process's own below the system's temporary folder,
// removed at exit.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "server/app/build_app.hpp"
#include "server/app_state.hpp"

namespace halvane_bench {

inline std::shared_ptr<const halvane::AppState> bench_state() {
  struct Folder {
    std::filesystem::path root;
    Folder() {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "halvane-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      root = pattern;
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  };
  static const Folder folder;
  auto built = halvane::runtime::build_state(folder.root / "data", std::nullopt, "console", {});
  if (!built) throw std::runtime_error(built.error().joined());
  return std::move(*built);
}

}  // namespace halvane_bench
