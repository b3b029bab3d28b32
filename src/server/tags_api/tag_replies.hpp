#pragma once
// The answer to a saved tag and the error body of the tag endpoints.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/record/fields.hpp"
#include "core/tag_table/tag_def.hpp"
#include "tags/refs/tag_reference.hpp"
#include "tags/table_io/import_row_error.hpp"

namespace halvane::http {
class Response;
}

namespace halvane::tags_api {

using quarn_core::tag_table::TagDef;
using quarn_tags::refs::ImportRowAction;
using quarn_tags::table_io::ImportRowError;

// A created or changed tag, and what a rename touched.
struct TagSaveResult {
  TagDef tag{};  // as stored
  std::vector<std::string> touched_screens{};
  std::uint64_t touched_alarms = 0;

  friend bool operator==(const TagSaveResult&, const TagSaveResult&) = default;
};

// The error body of the tag endpoints: the message, then whichever of the
// validation messages, the blocking impact and the faulty import rows the
// handler has.
struct ImportResult {
  std::string error{};
  std::optional<std::vector<std::string>> details{};
  std::optional<ImportRowAction> impact{};
  std::optional<std::vector<ImportRowError>> row_errors{};

  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

constexpr auto record_table(std::type_identity<TagSaveResult>) {
  namespace r = quarn_core::record;
  using R = TagSaveResult;
  return r::table<R>("TagSaveResult", r::required("tag", &R::tag),
                     r::required("touched_screens", &R::touched_screens),
                     r::required("touched_alarms", &R::touched_alarms));
}

constexpr auto record_table(std::type_identity<ImportResult>) {
  namespace r = quarn_core::record;
  using R = ImportResult;
  return r::table<R>("ImportResult", r::required("error", &R::error),
                     r::optional("details", &R::details), r::optional("impact", &R::impact),
                     r::optional("row_errors", &R::row_errors));
}

// A failure whose body carries more than the message (a blocked delete's
// impact, an import's faulty rows): the status of the error's kind, the
// error's message under `error`.
[[nodiscard]] http::Response failure_reply(const quarn_core::Error& error, ImportResult body);

}  // namespace halvane::tags_api
