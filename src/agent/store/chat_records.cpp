/*
 * Converts the chat records to and from their stored and outgoing JSON forms by handing each one
 * to the generic record code, which works from the field tables in the header. A change to a key,
 * its order or its default therefore belongs in those tables, and also affects how columns already
 * stored are read.
 */
#include "agent/store/chat_records.hpp"

#include "core/record/compact_read.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"

namespace quarn_agent::store {

namespace record = quarn_core::record;

std::string encode_column(const std::vector<ToolStepRecord>& steps) {
  return record::to_compact(steps);
}

std::string encode_column(const std::vector<PlanCardRecord>& cards) {
  return record::to_compact(cards);
}

std::string encode_column(const std::vector<WidgetCardRecord>& widgets) {
  return record::to_compact(widgets);
}

record::DecodeResult<std::vector<ToolStepRecord>> decode_tool_steps(std::string_view text) {
  return record::from_compact_text<std::vector<ToolStepRecord>>(text);
}

record::DecodeResult<std::vector<PlanCardRecord>> decode_plan_cards(std::string_view text) {
  return record::from_compact_text<std::vector<PlanCardRecord>>(text);
}

record::DecodeResult<std::vector<WidgetCardRecord>> decode_widgets(std::string_view text) {
  return record::from_compact_text<std::vector<WidgetCardRecord>>(text);
}

// The record:: prefix is needed: an unqualified call would pick this same overload and recurse
// without end. The to_value functions below depend on it in the same way.
std::string to_compact(const PlanCardRecord& card) { return record::to_compact(card); }
std::string to_compact(const WidgetCardRecord& widget) { return record::to_compact(widget); }
std::string to_compact(const SessionSummary& summary) { return record::to_compact(summary); }

quarn_core::json::Value to_value(const SessionSummary& summary) {
  return record::to_value(summary);
}
quarn_core::json::Value to_value(const SessionDetail& detail) { return record::to_value(detail); }
quarn_core::json::Value to_value(const ChatMessageRecord& message) {
  return record::to_value(message);
}

}  // namespace quarn_agent::store
