#pragma once
// What a package precheck reports before a project is replaced (import,
// restore, a received push): where the package comes from, what each kind of
// project content would become, and how the collection settings change.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"

namespace halvane::backup {

// The short form of the collection settings.
struct CollectSummary {
  std::string mode{};  // "sim" or "ulto"
  std::string ulto_url{};
  std::uint64_t poll_interval_ms = 0;

  friend bool operator==(const CollectSummary&, const CollectSummary&) = default;
};

// One kind of project content, now and after the package is applied.
struct ChangeEntry {
  std::string key{};    // "screens", "tags", …
  std::string label{};  // its display word
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::vector<std::string> added{};    // names only the package has
  std::vector<std::string> removed{};  // names only the current project has

  friend bool operator==(const ChangeEntry&, const ChangeEntry&) = default;
};

struct BackupMeta {
  std::string token{};
  std::string source{};
  std::string created_at{};
  std::string app_version{};
  std::string kind_label{};
  bool includes_data = false;
  std::vector<std::string> warnings{};
  std::vector<ChangeEntry> changes{};
  CollectSummary collect_before{};  // the settings now
  CollectSummary collect_after{};   // the settings once applied
  bool collect_changed = false;
  bool unchanged = false;

  friend bool operator==(const BackupMeta&, const BackupMeta&) = default;
};

// Every member of these is always written; empty lists as [].
constexpr auto record_table(std::type_identity<CollectSummary>) {
  namespace r = quarn_core::record;
  using R = CollectSummary;
  return r::table<R>("CollectSummary", r::required("mode", &R::mode),
                     r::required("ulto_url", &R::ulto_url),
                     r::required("poll_interval_ms", &R::poll_interval_ms));
}

constexpr auto record_table(std::type_identity<ChangeEntry>) {
  namespace r = quarn_core::record;
  using R = ChangeEntry;
  return r::table<R>("ChangeEntry", r::required("key", &R::key), r::required("label", &R::label),
                     r::required("before", &R::before), r::required("after", &R::after),
                     r::required("added", &R::added), r::required("removed", &R::removed));
}

constexpr auto record_table(std::type_identity<BackupMeta>) {
  namespace r = quarn_core::record;
  using R = BackupMeta;
  return r::table<R>(
      "BackupMeta", r::required("token", &R::token), r::required("source", &R::source),
      r::required("created_at", &R::created_at), r::required("app_version", &R::app_version),
      r::required("kind_label", &R::kind_label), r::required("includes_data", &R::includes_data),
      r::required("warnings", &R::warnings), r::required("changes", &R::changes),
      r::required("collect_before", &R::collect_before),
      r::required("collect_after", &R::collect_after),
      r::required("collect_changed", &R::collect_changed), r::required("unchanged", &R::unchanged));
}

}  // namespace halvane::backup
