#pragma once
// The body of the batch rename preview and apply: the tags to rename and how
// each new name is formed from the old one.

#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"

namespace quarn_core::tag_table {

struct BatchRenameRequest {
  std::vector<std::string> names;
  std::string prefix;
  std::string suffix;
  std::string find;
  std::string replace;

  friend bool operator==(const BatchRenameRequest&, const BatchRenameRequest&) = default;
};

constexpr auto record_table(std::type_identity<BatchRenameRequest>) {
  namespace r = record;
  using R = BatchRenameRequest;
  return r::table<R>("BatchRenameRequest", r::required("names", &R::names),
                     r::defaulted("prefix", &R::prefix), r::defaulted("suffix", &R::suffix),
                     r::defaulted("find", &R::find), r::defaulted("replace", &R::replace));
}

}  // namespace quarn_core::tag_table
