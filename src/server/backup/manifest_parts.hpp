#pragma once
// The counts and the file list a project package's manifest carries. The
// package writer lays out the manifest itself and calls the member writers
// below for its `summary` and `files`.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"
#include "core/record/member.hpp"

namespace halvane::backup {

struct ProjectSummary {
  std::uint64_t screens = 0;
  std::uint64_t tags = 0;
  std::uint64_t alarm_rules = 0;
  std::uint64_t history_groups = 0;
  std::uint64_t equipments = 0;
  std::uint64_t shifts = 0;

  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

// One project file of a package, stored as "project/" + path.
struct ManifestFile {
  std::string path{};  // relative to the project folder, "/" separators
  std::uint64_t size = 0;
  std::string sha256{};  // 64 lower-case hexadecimal digits

  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

// Every count is required once the object is there; messages name them usize.
constexpr auto record_table(std::type_identity<ProjectSummary>) {
  namespace r = quarn_core::record;
  using R = ProjectSummary;
  return r::table<R>("ProjectSummary", r::required("screens", &R::screens).as_count(),
                     r::required("tags", &R::tags).as_count(),
                     r::required("alarm_rules", &R::alarm_rules).as_count(),
                     r::required("history_groups", &R::history_groups).as_count(),
                     r::required("equipments", &R::equipments).as_count(),
                     r::required("shifts", &R::shifts).as_count());
}

constexpr auto record_table(std::type_identity<ManifestFile>) {
  namespace r = quarn_core::record;
  using R = ManifestFile;
  return r::table<R>("ManifestFile", r::required("path", &R::path), r::required("size", &R::size),
                     r::required("sha256", &R::sha256));
}

// "summary": the counts, into an open object.
template <class Sink>
void write_summary_member(Sink& sink, const ProjectSummary& summary) {
  quarn_core::record::member(sink, "summary", summary);
}

// "files": the list in the given order, into an open object.
template <class Sink>
void write_files_member(Sink& sink, const std::vector<ManifestFile>& files) {
  quarn_core::record::member(sink, "files", files);
}

}  // namespace halvane::backup
