#pragma once
// One event of a chat turn, as the console's event stream carries it: one
// compact JSON object, "type" first, then the kind's keys in a fixed order.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "agent/store/chat_records.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::harness {

struct SessionEvent {
  std::string session_id;
  std::string title;
};
struct DeltaEvent {
  std::string text;
};
struct ToolStartEvent {
  std::string call_id;
  std::string name;
  std::string title;
};
struct ToolDoneEvent {
  std::string call_id;
  std::string name;
  std::string title;
  bool ok = false;
  std::string summary;
};
struct PlanCardEvent {
  PlanCardEvent(store::PlanCardRecord record)  // implicit: made from the record alone
      : card(std::make_shared<const store::PlanCardRecord>(std::move(record))) {}
  // Held apart: the event queue stores every event at the size of its
  // largest kind, and the stream is mostly small deltas.
  std::shared_ptr<const store::PlanCardRecord> card;
};
struct WidgetEvent {
  store::WidgetCardRecord widget;
};
struct DoneEvent {
  std::string session_id;
  std::string content;
  std::uint64_t rounds = 0;
  bool stopped = false;
  quarn_core::json::Value usage;  // {"input","output","total"}, written as the turn gives it
};
struct ErrorEvent {
  std::string message;
};

using ChatEvent = std::variant<SessionEvent, DeltaEvent, ToolStartEvent, ToolDoneEvent,
                               PlanCardEvent, WidgetEvent, DoneEvent, ErrorEvent>;

[[nodiscard]] std::string to_compact(const ChatEvent& event);

}  // namespace quarn_agent::harness
