#pragma once
// One problem of a refused tag import: the sheet and row it sits in, the
// field concerned and what is wrong.

#include <cstdint>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"

namespace quarn_tags::table_io {

struct ImportRowError {
  std::string sheet{};  // "CSV", a worksheet's name, or a check over the whole table
  std::uint64_t row = 0;
  std::string field{};
  std::string message{};

  friend bool operator==(const ImportRowError&, const ImportRowError&) = default;
};

constexpr auto record_table(std::type_identity<ImportRowError>) {
  namespace r = quarn_core::record;
  using R = ImportRowError;
  return r::table<R>("ImportRowError", r::required("sheet", &R::sheet), r::required("row", &R::row),
                     r::required("field", &R::field), r::required("message", &R::message));
}

}  // namespace quarn_tags::table_io
