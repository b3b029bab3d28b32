#pragma once
// What the update endpoints report: the running and the latest version, the
// state of the check and of an install, and the last applied update. Every
// member is always written; an absent value is null, never left out.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"

namespace halvane::update {

// The last applied update, kept in `updates/last.json`.
struct LastUpdate {
  std::string from{};
  std::string to{};
  std::string at{};
  std::string result{};  // empty when the file has none

  friend bool operator==(const LastUpdate&, const LastUpdate&) = default;
};

struct UpdateStatus {
  std::string current{};
  std::string platform{};
  std::optional<std::string> latest{};
  bool available = false;
  std::optional<std::string> notes{};
  std::optional<std::string> pub_date{};
  bool has_package = false;
  std::optional<std::int64_t> checked_at_ms{};
  bool checking = false;
  std::optional<std::string> error{};
  bool can_apply = false;
  std::optional<std::string> blocker{};  // why an install is not possible
  bool installing = false;
  std::optional<std::string> stage{};
  std::optional<LastUpdate> last_update{};
  bool local = false;

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

constexpr auto record_table(std::type_identity<LastUpdate>) {
  namespace r = quarn_core::record;
  using R = LastUpdate;
  return r::table<R>("LastUpdate", r::required("from", &R::from), r::required("to", &R::to),
                     r::required("at", &R::at), r::defaulted("result", &R::result));
}

constexpr auto record_table(std::type_identity<UpdateStatus>) {
  namespace r = quarn_core::record;
  using W = quarn_core::record::Write;
  using R = UpdateStatus;
  return r::table<R>(
      "UpdateStatus", r::required("current", &R::current), r::required("platform", &R::platform),
      r::optional("latest", &R::latest).write(W::always), r::required("available", &R::available),
      r::optional("notes", &R::notes).write(W::always),
      r::optional("pub_date", &R::pub_date).write(W::always),
      r::required("has_package", &R::has_package),
      r::optional("checked_at_ms", &R::checked_at_ms).write(W::always),
      r::required("checking", &R::checking), r::optional("error", &R::error).write(W::always),
      r::required("can_apply", &R::can_apply), r::optional("blocker", &R::blocker).write(W::always),
      r::required("installing", &R::installing), r::optional("stage", &R::stage).write(W::always),
      r::optional("last_update", &R::last_update).write(W::always),
      r::required("local", &R::local));
}

}  // namespace halvane::update
