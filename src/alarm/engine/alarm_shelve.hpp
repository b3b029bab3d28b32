#pragma once
// A rule an operator has shelved: who, why and until when. Written only.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"
#include "core/record/member.hpp"

namespace quarn_alarm::engine {

struct AlarmShelve {
  std::string rule_id;
  std::string rule_name;
  std::string shelved_by;
  std::string reason;
  std::string shelved_at;  // local "%Y-%m-%d %H:%M:%S"
  std::string expires_at;  // the same form
  std::int64_t expires_at_ms = 0;

  friend bool operator==(const AlarmShelve&, const AlarmShelve&) = default;
};

// All seven keys always written.
constexpr auto record_table(std::type_identity<AlarmShelve>) {
  namespace r = quarn_core::record;
  using R = AlarmShelve;
  return r::table<R>(
      "AlarmShelve", r::required("rule_id", &R::rule_id), r::required("rule_name", &R::rule_name),
      r::required("shelved_by", &R::shelved_by), r::required("reason", &R::reason),
      r::required("shelved_at", &R::shelved_at), r::required("expires_at", &R::expires_at),
      r::required("expires_at_ms", &R::expires_at_ms));
}

// The `shelves` member of the alarm replies, in the order given; "[]" when no
// rule is shelved. Sink is a text emitter or the value builder.
template <class Sink>
void write_shelves(Sink& sink, const std::vector<AlarmShelve>& shelves) {
  quarn_core::record::member(sink, "shelves", shelves);
}

}  // namespace quarn_alarm::engine
