#pragma once
// The optional body of an acknowledgement: who acknowledges and a note. Both
// are kept as sent; trimming and the length cap are the endpoints'.

#include <string>
#include <type_traits>

#include "core/record/fields.hpp"

namespace quarn_core::alarm {

struct AckReq {
  std::string ack_by;
  std::string note;

  friend bool operator==(const AckReq&, const AckReq&) = default;
};

// Both keys default to the empty text, so `{}` and any array of up to two
// texts read; null is refused like any other non-text.
constexpr auto record_table(std::type_identity<AckReq>) {
  namespace r = record;
  using R = AckReq;
  return r::table<R>("AckReq", r::defaulted("ack_by", &R::ack_by), r::defaulted("note", &R::note));
}

}  // namespace quarn_core::alarm
