#pragma once
// The records the chat session store keeps with a message and hands to its
// callers. Each has one field table: the store's JSON columns, the chat
// events and the reply to a new session write it compact in table order; the
// session list and an opened session go out as JSON values, whose objects
// list their keys in byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/decode_error.hpp"
#include "core/record/fields.hpp"

namespace quarn_agent::store {

// One tool call of an assistant turn.
struct ToolStepRecord {
  std::string call_id;
  std::string name;
  std::string title;  // the tool's display title, its name when it has none
  bool ok = false;
  std::string summary;

  friend bool operator==(const ToolStepRecord&, const ToolStepRecord&) = default;
};

// A change plan shown for confirmation; its status is changed by `plan_id`.
struct PlanCardRecord {
  std::string plan_id;
  std::string action;
  std::string summary;
  std::vector<std::string> items;
  std::vector<std::string> warnings;
  bool blocked = false;
  std::optional<std::string> blocked_reason;
  std::string status;       // "pending", "applied", "cancelled", "expired"; any text is kept
  std::string result_text;  // written also when empty
  std::optional<std::string> target_screen_id;

  friend bool operator==(const PlanCardRecord&, const PlanCardRecord&) = default;
};

// A drawing the assistant saved in the turn.
struct WidgetCardRecord {
  std::string id;
  std::string title;

  friend bool operator==(const WidgetCardRecord&, const WidgetCardRecord&) = default;
};

// One stored message; the three lists are left out when empty.
struct ChatMessageRecord {
  std::int64_t id = 0;
  std::string role;
  std::string content;
  std::vector<ToolStepRecord> tool_steps;
  std::vector<PlanCardRecord> plan_cards;
  std::vector<WidgetCardRecord> widgets;
  std::string created_at;  // local "%Y-%m-%d %H:%M:%S"

  friend bool operator==(const ChatMessageRecord&, const ChatMessageRecord&) = default;
};

struct SessionSummary {
  std::string id;  // "s-" and digits
  std::string title;
  std::int64_t message_count = 0;
  std::string created_at;
  std::string updated_at;  // time of the last stored message, the creation until then

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

struct SessionDetail {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::vector<ChatMessageRecord> messages;  // oldest first, always written

  friend bool operator==(const SessionDetail&, const SessionDetail&) = default;
};

constexpr auto record_table(std::type_identity<ToolStepRecord>) {
  namespace r = quarn_core::record;
  using R = ToolStepRecord;
  return r::table<R>("ToolStepRecord", r::required("call_id", &R::call_id),
                     r::required("name", &R::name), r::required("title", &R::title),
                     r::required("ok", &R::ok), r::required("summary", &R::summary));
}

constexpr auto record_table(std::type_identity<PlanCardRecord>) {
  namespace r = quarn_core::record;
  using R = PlanCardRecord;
  return r::table<R>("PlanCardRecord", r::required("plan_id", &R::plan_id),
                     r::required("action", &R::action), r::required("summary", &R::summary),
                     r::required("items", &R::items), r::required("warnings", &R::warnings),
                     r::required("blocked", &R::blocked),
                     r::optional("blocked_reason", &R::blocked_reason),
                     r::required("status", &R::status),
                     r::defaulted("result_text", &R::result_text),
                     r::optional("target_screen_id", &R::target_screen_id));
}

constexpr auto record_table(std::type_identity<WidgetCardRecord>) {
  namespace r = quarn_core::record;
  using R = WidgetCardRecord;
  return r::table<R>("WidgetCardRecord", r::required("id", &R::id),
                     r::required("title", &R::title));
}

constexpr auto record_table(std::type_identity<ChatMessageRecord>) {
  namespace r = quarn_core::record;
  using R = ChatMessageRecord;
  return r::table<R>(
      "ChatMessageRecord", r::required("id", &R::id), r::required("role", &R::role),
      r::required("content", &R::content),
      r::defaulted("tool_steps", &R::tool_steps).write(r::Write::when_not_empty),
      r::defaulted("plan_cards", &R::plan_cards).write(r::Write::when_not_empty),
      r::defaulted("widgets", &R::widgets).write(r::Write::when_not_empty),
      r::required("created_at", &R::created_at));
}

constexpr auto record_table(std::type_identity<SessionSummary>) {
  namespace r = quarn_core::record;
  using R = SessionSummary;
  return r::table<R>("SessionSummary", r::required("id", &R::id), r::required("title", &R::title),
                     r::required("message_count", &R::message_count),
                     r::required("created_at", &R::created_at),
                     r::required("updated_at", &R::updated_at));
}

constexpr auto record_table(std::type_identity<SessionDetail>) {
  namespace r = quarn_core::record;
  using R = SessionDetail;
  return r::table<R>("SessionDetail", r::required("id", &R::id), r::required("title", &R::title),
                     r::required("created_at", &R::created_at),
                     r::required("updated_at", &R::updated_at),
                     r::required("messages", &R::messages));
}

// The column texts: one compact JSON array each.
[[nodiscard]] std::string encode_column(const std::vector<ToolStepRecord>& steps);
[[nodiscard]] std::string encode_column(const std::vector<PlanCardRecord>& cards);
[[nodiscard]] std::string encode_column(const std::vector<WidgetCardRecord>& widgets);

// A column text read back whole, or the error of its first bad element.
[[nodiscard]] quarn_core::record::DecodeResult<std::vector<ToolStepRecord>> decode_tool_steps(
    std::string_view text);
[[nodiscard]] quarn_core::record::DecodeResult<std::vector<PlanCardRecord>> decode_plan_cards(
    std::string_view text);
[[nodiscard]] quarn_core::record::DecodeResult<std::vector<WidgetCardRecord>> decode_widgets(
    std::string_view text);

// The compact form in table order (chat events, the reply to a new session).
[[nodiscard]] std::string to_compact(const PlanCardRecord& card);
[[nodiscard]] std::string to_compact(const WidgetCardRecord& widget);
[[nodiscard]] std::string to_compact(const SessionSummary& summary);

// The value form (the session list, an opened session).
[[nodiscard]] quarn_core::json::Value to_value(const SessionSummary& summary);
[[nodiscard]] quarn_core::json::Value to_value(const SessionDetail& detail);
[[nodiscard]] quarn_core::json::Value to_value(const ChatMessageRecord& message);

}  // namespace quarn_agent::store
