/*
 * Builds a project package in memory and reads a project directory into the file set such a
 * package is made from. files_of() supplies PackageContent::files, and package_bytes() writes the
 * manifest from those bytes before packing them.
 */
#include "server/support/package_fixture.hpp"

#include <gtest/gtest.h>

#include "core/backup/words.hpp"
#include "server/backup/manifest.hpp"
#include "server/backup/package_writer.hpp"
#include "support/raw_zip.hpp"

namespace halvane_test {

std::string package_bytes(const PackageContent& content) {
  using halvane::backup::sha256_hex;
  // The creation time is fixed, so equal content gives the same manifest fields on each run.
  halvane::backup::Manifest m{.format = "halvane-project",
                              .format_version = 1,
                              .app_version = content.app_version,
                              .created_at = "2026-01-01T08:00:00+08:00",
                              .kind = quarn_core::backup::BackupKind::export_,
                              .includes_data = content.includes_data};
  for (const auto& [path, bytes] : content.files)
    m.files.push_back({.path = "project/" + path, .size = bytes.size(), .sha256 = sha256_hex(bytes)});
  std::vector<RawZipEntry> entries{
      RawZipEntry{.name = "manifest.json", .data = halvane::backup::manifest_text(m)}};
  for (const auto& [path, bytes] : content.files)
    entries.push_back(RawZipEntry{.name = "project/" + path, .data = bytes});
  for (const auto& [name, bytes] : content.extra)
    entries.push_back(RawZipEntry{.name = name, .data = bytes});
  return raw_zip(entries);
}

halvane::backup::ProjectFiles files_of(const ProjectDir& project) {
  auto files = halvane::backup::read_project_files(project.data_dir());
  EXPECT_TRUE(files) << files.error().joined();
  // The failed expectation does not stop the test, so a failed read continues with an empty set.
  return files ? *files : halvane::backup::ProjectFiles{};
}

}  // namespace halvane_test
