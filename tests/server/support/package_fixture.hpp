#pragma once
// Project packages for the precheck and import tests: a file set taken from a
// small project written the way the project store writes it, packed with a
// manifest whose version, data flag and extra entries a case chooses.

#include <string>
#include <utility>
#include <vector>

#include "server/backup/project_file_set.hpp"
#include "support/project_dir.hpp"

namespace halvane_test {

struct PackageContent {
  halvane::backup::ProjectFiles files;
  std::string app_version = "0.2.0";
  bool includes_data = false;
  // Entries stored as they are and not listed: ignored files, "data/…".
  std::vector<std::pair<std::string, std::string>> extra{};
};

// The zip bytes of the package.
[[nodiscard]] std::string package_bytes(const PackageContent& content);

// The project below `project`'s data directory as a file set.
[[nodiscard]] halvane::backup::ProjectFiles files_of(const ProjectDir& project);

}  // namespace halvane_test
