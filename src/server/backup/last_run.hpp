#pragma once
// The result of the last backup run, kept as `last` of the backup settings
// file and sent as `last` of the settings reply. No run recorded is written
// `"last":null`.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"
#include "core/record/member.hpp"

namespace halvane::backup {

struct LastRun {
  std::string at{};  // local RFC 3339 time; its first ten characters are the local date
  bool ok = false;
  std::string message{};
  std::optional<std::string> file{};               // the backup the run made or kept
  std::uint32_t attempts = 0;                      // automatic runs on the local date of `at`
  std::optional<std::string> last_auto_ok_date{};  // "YYYY-MM-DD"

  friend bool operator==(const LastRun&, const LastRun&) = default;
};

// All six keys are always written, the two optional texts as null when absent.
constexpr auto record_table(std::type_identity<LastRun>) {
  namespace r = quarn_core::record;
  using W = quarn_core::record::Write;
  using R = LastRun;
  return r::table<R>(
      "LastRun", r::required("at", &R::at), r::required("ok", &R::ok),
      r::required("message", &R::message), r::optional_defaulted("file", &R::file).write(W::always),
      r::defaulted("attempts", &R::attempts),
      r::optional_defaulted("last_auto_ok_date", &R::last_auto_ok_date).write(W::always));
}

// "last": the run, or null when none is recorded; the settings writer puts it
// after its own members.
template <class Sink>
void write_last_member(Sink& sink, const std::optional<LastRun>& last) {
  quarn_core::record::member(sink, "last", last);
}

}  // namespace halvane::backup
