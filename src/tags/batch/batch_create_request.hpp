#pragma once
// The body of the batch-create endpoint: a template tag and how many numbered
// copies to make of it.

#include <cstdint>
#include <type_traits>

#include "core/record/fields.hpp"
#include "core/tag_table/tag_def.hpp"

namespace quarn_tags::batch {

struct BatchCreateRequest {
  quarn_core::tag_table::TagDef template_;  // key "template"
  std::uint64_t count = 0;                  // checked by the series, not by the reader
  std::int64_t name_step = 1;
  std::int64_t address_step = 1;

  friend bool operator==(const BatchCreateRequest&, const BatchCreateRequest&) = default;
};

// Unknown keys are skipped.
constexpr auto record_table(std::type_identity<BatchCreateRequest>) {
  namespace r = quarn_core::record;
  using R = BatchCreateRequest;
  return r::table<R>("BatchCreateRequest", r::required("template", &R::template_),
                     r::required("count", &R::count), r::defaulted("name_step", &R::name_step),
                     r::defaulted("address_step", &R::address_step));
}

}  // namespace quarn_tags::batch
