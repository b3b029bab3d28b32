#pragma once
// The text of a project file: pretty, without the final line feed (the store
// appends one). A float that is not finite would be written as null, which a
// plain float key does not read back, so such a record is refused first with
// "{path} is not a finite number" and nothing is written.

#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/record/finite.hpp"
#include "core/record/write.hpp"

namespace quarn_core::record {

template <class T>
[[nodiscard]] quarn_core::Result<std::string> to_document(const T& v) {
  if (auto st = check_finite(v); !st) return std::unexpected(std::move(st.error()));
  return to_pretty(v);
}

}  // namespace quarn_core::record
