/*
 * Writes a chat event as one compact JSON object. to_compact answers the two card kinds by
 * wrapping their record's own JSON, and sends the other kinds through Writer, which adds members
 * to an object that to_compact opens and closes.
 */
#include "agent/harness/chat_event.hpp"

#include <utility>

#include "core/json/emitter.hpp"

namespace quarn_agent::harness {

namespace json = quarn_core::json;

namespace {

// The order of the member calls is the order of the keys, so "type" must stay first in each
// overload. A delta of hi becomes {"type":"delta","text":"hi"}.
struct Writer {
  json::Emitter& e;

  void operator()(const SessionEvent& v) const {
    e.member("type", "session");
    e.member("session_id", v.session_id);
    e.member("title", v.title);
  }
  void operator()(const DeltaEvent& v) const {
    e.member("type", "delta");
    e.member("text", v.text);
  }
  void operator()(const ToolStartEvent& v) const {
    e.member("type", "tool_start");
    e.member("call_id", v.call_id);
    e.member("name", v.name);
    e.member("title", v.title);
  }
  void operator()(const ToolDoneEvent& v) const {
    e.member("type", "tool_done");
    e.member("call_id", v.call_id);
    e.member("name", v.name);
    e.member("title", v.title);
    e.member("ok", v.ok);
    e.member("summary", v.summary);
  }
  void operator()(const DoneEvent& v) const {
    e.member("type", "done");
    e.member("session_id", v.session_id);
    e.member("content", v.content);
    e.member("rounds", v.rounds);
    e.member("stopped", v.stopped);
    e.member("usage", v.usage);
  }
  void operator()(const ErrorEvent& v) const {
    e.member("type", "error");
    e.member("message", v.message);
  }
  // The cards are written by their record writers, spliced in below.
  void operator()(const PlanCardEvent&) const {}
  // std::visit needs an overload for each kind in the variant, so the card kinds have empty ones;
  // to_compact returns before visiting them.
  void operator()(const WidgetEvent&) const {}
};

}  // namespace

std::string to_compact(const ChatEvent& event) {
  // The record's text goes in raw, without escaping, so it must itself be a complete JSON value.
  if (const auto* plan = std::get_if<PlanCardEvent>(&event))
    return R"({"type":"plan_card","card":)" + store::to_compact(*plan->card) + "}";
  if (const auto* widget = std::get_if<WidgetEvent>(&event))
    return R"({"type":"widget","widget":)" + store::to_compact(widget->widget) + "}";
  json::Emitter e(json::Style::compact);
  e.begin_object();
  std::visit(Writer{e}, event);
  e.end_object();
  return std::move(e).take();
}

}  // namespace quarn_agent::harness
