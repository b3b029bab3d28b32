#pragma once
// A record's declared members written into an object the sink already holds
// open, with the record's own write rules: for replies that show a record's
// members side by side with members of their own.

#include "core/record/fields.hpp"
#include "core/record/write.hpp"

namespace quarn_core::record {

template <class Sink, Record R>
void write_members(Sink& sink, const R& rec) {
  for_each_field(table_of<R>, [&](const auto& f) { detail::write_member(sink, f, rec); });
}

}  // namespace quarn_core::record
