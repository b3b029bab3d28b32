#pragma once
// `manifest.json`, the first entry of every project package: what the
// package is, and the size and digest of each file it carries.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/backup/words.hpp"
#include "core/record/fields.hpp"
#include "server/backup/manifest_parts.hpp"

namespace halvane::backup {

inline constexpr std::string_view kPackageFormat = "halvane-project";
inline constexpr std::uint32_t kPackageFormatVersion = 1;

// The screen a package was made to keep before its delete. Readers that do
// not know the key skip it, so such a package restores like any other.
struct DeletedScreen {
  std::string id{};
  std::string title{};

  friend bool operator==(const DeletedScreen&, const DeletedScreen&) = default;
};

constexpr auto record_table(std::type_identity<DeletedScreen>) {
  namespace r = quarn_core::record;
  using R = DeletedScreen;
  return r::table<R>("DeletedScreen", r::required("id", &R::id), r::required("title", &R::title));
}

struct Manifest {
  std::string format{};
  std::uint32_t format_version = 0;
  std::string app_version{};
  std::string created_at{};  // local RFC 3339 time
  quarn_core::backup::BackupKind kind = quarn_core::backup::BackupKind::manual;
  bool includes_data = false;
  std::vector<ManifestFile> files{};  // project entries, then data entries
  ProjectSummary summary{};
  // Only in the package a screen delete makes; a `manual` package without it
  // is one a person asked for.
  std::optional<DeletedScreen> deleted_screen{};

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// No key takes null; `includes_data` and `summary` default when absent.
constexpr auto record_table(std::type_identity<Manifest>) {
  namespace r = quarn_core::record;
  using R = Manifest;
  return r::table<R>("Manifest", r::required("format", &R::format),
                     r::required("format_version", &R::format_version),
                     r::required("app_version", &R::app_version),
                     r::required("created_at", &R::created_at), r::required("kind", &R::kind),
                     r::defaulted("includes_data", &R::includes_data),
                     r::required("files", &R::files), r::defaulted("summary", &R::summary),
                     r::optional("deleted_screen", &R::deleted_screen));
}

// The entry's text: pretty, two spaces, keys in declared order, no final
// line feed.
[[nodiscard]] std::string manifest_text(const Manifest& manifest);

}  // namespace halvane::backup
