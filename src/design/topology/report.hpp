#pragma once
// The topology report of a screen: one verdict per modelling rule with its
// findings, every error and warning gathered across the rules, a score from 0
// to 100 and an ok flag. It leaves the server as a JSON value only (tool
// results, plan previews), so its keys come out in byte order.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"

namespace quarn_design::topology {

inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kFail = "fail";

struct TopologyRuleResult {
  std::string id;      // "T1".."T8"; "T0" for a screen that failed validation
  std::string name;    // the rule's Chinese name
  std::string status;  // kFail with errors, else kWarn with warnings, else kPass
  std::vector<std::string> findings;  // the rule's errors, then its warnings

  friend bool operator==(const TopologyRuleResult&, const TopologyRuleResult&) = default;
};

struct TopologyReport {
  bool ok = true;  // no errors; warnings do not count
  std::uint32_t score = 0;
  std::vector<std::string> errors;    // rule by rule, in the order found
  std::vector<std::string> warnings;  // likewise
  std::vector<TopologyRuleResult> rules;

  friend bool operator==(const TopologyReport&, const TopologyReport&) = default;
};

constexpr auto record_table(std::type_identity<TopologyRuleResult>) {
  namespace r = quarn_core::record;
  using R = TopologyRuleResult;
  return r::table<R>("TopologyRuleResult", r::required("id", &R::id),
                     r::required("name", &R::name), r::required("status", &R::status),
                     r::required("findings", &R::findings));
}

constexpr auto record_table(std::type_identity<TopologyReport>) {
  namespace r = quarn_core::record;
  using R = TopologyReport;
  return r::table<R>("TopologyReport", r::required("ok", &R::ok), r::required("score", &R::score),
                     r::required("errors", &R::errors), r::required("warnings", &R::warnings),
                     r::required("rules", &R::rules));
}

// The one way a rule reports, also when it found nothing: appends the rule's
// verdict to `report.rules` and its findings to `report.errors` and
// `report.warnings`.
void rule_result(TopologyReport& report, std::string id, std::string name,
                 std::vector<std::string> errors, std::vector<std::string> warnings);

// (100 x passed + 70 x warned) / rules, halves away from zero; a failed rule
// adds nothing and no rules count as one.
[[nodiscard]] std::uint32_t topology_score(std::span<const TopologyRuleResult> rules);

}  // namespace quarn_design::topology
