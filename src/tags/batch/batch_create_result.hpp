#pragma once
// What a batch creation added: the reply of the batch-create endpoint.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"

namespace quarn_tags::batch {

struct BatchCreateResult {
  std::uint64_t added = 0;         // the length of `names`
  std::vector<std::string> names;  // in the order they were generated

  friend bool operator==(const BatchCreateResult&, const BatchCreateResult&) = default;
};

constexpr auto record_table(std::type_identity<BatchCreateResult>) {
  namespace r = quarn_core::record;
  using R = BatchCreateResult;
  return r::table<R>("BatchCreateResult", r::required("added", &R::added),
                     r::required("names", &R::names));
}

}  // namespace quarn_tags::batch
