#pragma once
// The two push files of the data directory and their elements:
// `push-receive.json` (whether this machine takes pushes, its pass phrase and
// the receive log) and `push-targets.json` (the machines this one pushes to).

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/fields.hpp"

namespace halvane::push {

// One machine this one pushes to.
struct Target {
  std::string id;
  std::string name;
  std::string url;  // "scheme://host:port" (normalize_peer_url)
  std::string key;  // the peer's pass phrase, normalised
  std::string added_at;
  // The outcome of the latest precheck, apply or undo sent to it, any JSON
  // value as read; none (null in the file) when nothing was sent.
  std::optional<quarn_core::json::Value> last;

  friend bool operator==(const Target&, const Target&) = default;
};

constexpr auto record_table(std::type_identity<Target>) {
  namespace r = quarn_core::record;
  using W = quarn_core::record::Write;
  using R = Target;
  return r::table<R>("Target", r::required("id", &R::id), r::required("name", &R::name),
                     r::required("url", &R::url), r::required("key", &R::key),
                     r::defaulted("added_at", &R::added_at),
                     r::optional_defaulted("last", &R::last).write(W::null_when_absent));
}

// One entry of the receive log.
struct ReceiveEvent {
  std::string at;
  std::string ip;    // the sender's address label
  std::string from;  // the name the sender gave, at most 60 characters
  std::string action;
  bool ok = false;
  std::string detail;  // at most 200 characters

  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

constexpr auto record_table(std::type_identity<ReceiveEvent>) {
  namespace r = quarn_core::record;
  using R = ReceiveEvent;
  return r::table<R>("ReceiveEvent", r::required("at", &R::at), r::required("ip", &R::ip),
                     r::defaulted("from", &R::from), r::required("action", &R::action),
                     r::required("ok", &R::ok), r::defaulted("detail", &R::detail));
}

inline constexpr std::size_t kMaxReceiveEvents = 30;

struct ReceiveSettings {
  bool enabled = false;
  std::string key;  // as stored; normalised where it is used
  std::string key_created_at;
  std::vector<ReceiveEvent> events;  // newest first

  friend bool operator==(const ReceiveSettings&, const ReceiveSettings&) = default;
};

constexpr auto record_table(std::type_identity<ReceiveSettings>) {
  namespace r = quarn_core::record;
  using R = ReceiveSettings;
  return r::table<R>("ReceiveSettings", r::defaulted("enabled", &R::enabled),
                     r::defaulted("key", &R::key), r::defaulted("key_created_at", &R::key_created_at),
                     r::defaulted("events", &R::events));
}

struct TargetsFile {
  std::vector<Target> targets;  // in the order they were added

  friend bool operator==(const TargetsFile&, const TargetsFile&) = default;
};

constexpr auto record_table(std::type_identity<TargetsFile>) {
  namespace r = quarn_core::record;
  using R = TargetsFile;
  return r::table<R>("TargetsFile", r::defaulted("targets", &R::targets));
}

}  // namespace halvane::push
