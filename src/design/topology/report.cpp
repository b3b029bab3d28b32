/*
 * Turns the findings of one rule into a verdict and adds them to the running report, then scores
 * the list of verdicts. Neither function sets the report's ok or score field.
 */
#include "design/topology/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <utility>

namespace quarn_design::topology {

namespace {

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

void rule_result(TopologyReport& report, std::string id, std::string name,
                 std::vector<std::string> errors, std::vector<std::string> warnings) {
  TopologyRuleResult r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.status = std::string(!errors.empty() ? kFail : !warnings.empty() ? kWarn : kPass);
  // Findings are copied before the originals are moved into the report below; in the other order
  // the rule would list emptied strings.
  r.findings.reserve(errors.size() + warnings.size());
  append(r.findings, errors);
  append(r.findings, warnings);
  report.errors.insert(report.errors.end(), std::make_move_iterator(errors.begin()),
                       std::make_move_iterator(errors.end()));
  report.warnings.insert(report.warnings.end(), std::make_move_iterator(warnings.begin()),
                         std::make_move_iterator(warnings.end()));
  report.rules.push_back(std::move(r));
}

// With eight rules, six passed, one warned and one failed, the sum is 600 + 70 = 670, and 670 / 8
// = 83.75 rounds to 84.
std::uint32_t topology_score(std::span<const TopologyRuleResult> rules) {
  std::size_t passed = 0;
  std::size_t warned = 0;
  for (const TopologyRuleResult& r : rules) {
    if (r.status == kPass) ++passed;
    if (r.status == kWarn) ++warned;
  }
  // An empty list divides by one, giving 0 instead of a division by zero.
  const double n = rules.empty() ? 1.0 : static_cast<double>(rules.size());
  const double score =
      std::round((100.0 * static_cast<double>(passed) + 70.0 * static_cast<double>(warned)) / n);
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp(score, 0.0, kMax));
}

}  // namespace quarn_design::topology
