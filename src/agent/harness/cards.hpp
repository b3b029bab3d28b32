#pragma once
// The cards a tool result becomes in the chat: a change plan a person must
// confirm, or a drawing the assistant saved. Unsuitable results give no card.

#include <optional>
#include <string>
#include <string_view>

#include "agent/store/chat_records.hpp"
#include "core/json/value.hpp"

namespace quarn_agent::harness {

// A plan card's life: made pending, then applied, expired or cancelled.
inline constexpr std::string_view kCardPending = "pending";
inline constexpr std::string_view kCardApplied = "applied";
inline constexpr std::string_view kCardExpired = "expired";
inline constexpr std::string_view kCardCancelled = "cancelled";

inline constexpr std::string_view kDefaultPlanSummary = "已生成变更预检计划，请确认后执行";
inline constexpr std::string_view kDefaultWidgetTitle = "助手画图";
inline constexpr std::size_t kPlanCardItems = 12;

// One affected item of a plan as one line.
[[nodiscard]] std::string plan_card_text(const quarn_core::json::Value& item);

[[nodiscard]] std::optional<store::PlanCardRecord> extract_plan_card(std::string_view name,
                                                                     std::string_view text);
// The same over a result already parsed (null when it is no JSON).
[[nodiscard]] std::optional<store::PlanCardRecord> extract_plan_card(
    std::string_view name, const quarn_core::json::Value* parsed);

[[nodiscard]] std::optional<store::WidgetCardRecord> extract_widget_card(std::string_view name,
                                                                         bool ok,
                                                                         std::string_view text);
// The same over a result already parsed (null when it is no JSON).
[[nodiscard]] std::optional<store::WidgetCardRecord> extract_widget_card(
    std::string_view name, bool ok, const quarn_core::json::Value* parsed);

// Whether a card can come from this tool's result at all: only then is the
// result worth reading as a whole.
[[nodiscard]] bool may_give_card(std::string_view name, bool ok);

}  // namespace quarn_agent::harness
