#pragma once
// The fixed guidance texts of the reference catalogue, written as they stand.

#include <array>
#include <string_view>

namespace quarn_design::reference {

struct IndustryPattern {
  std::string_view industry;
  std::string_view process;
  std::string_view archetype;  // a key of the catalogue's archetypes
  std::string_view flow;
  std::array<std::string_view, 6> key_metrics;  // unused slots are empty
  std::string_view must_clarify;
};

extern const std::array<std::string_view, 4> kHmiPrinciples;
extern const std::array<IndustryPattern, 18> kIndustryPatterns;
extern const std::array<std::string_view, 8> kTopologyRules;
extern const std::array<std::string_view, 6> kRecommendedWorkflow;

}  // namespace quarn_design::reference
