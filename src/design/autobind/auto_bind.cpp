/*
 * Proposes tags for a screen's points and unit status fields, then writes accepted proposals into
 * a copy. Candidates are prepared once, then each point that needs a tag is scored against them,
 * and its ranked survivors decide whether it lands in matched, ambiguous or unmatched. Points are
 * handled in visiting order and share one set of taken tags, so an earlier point can deny a tag to
 * a later one. Unit status tags go through a separate pass that ignores that set. Applying a
 * report uses only its matched and status entries.
 */
#include "design/autobind/auto_bind.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/text/white_space.hpp"
#include "design/autobind/prepared.hpp"

namespace quarn_design::autobind {

namespace {

namespace qs = quarn_core::screen;
using quarn_core::text::trim;

constexpr std::uint32_t kLowestThreshold = 40;
constexpr std::uint32_t kHighestThreshold = 95;
constexpr std::uint32_t kMinMargin = 10;
constexpr std::uint32_t kLowBest = 44;  // a best this low is reported as too low
constexpr std::size_t kListedCandidates = 3;

constexpr std::string_view kNoCandidates = "当前工程点表和 ULTO 中尚无可绑定的候选变量";
constexpr std::string_view kNothingFits = "未找到与设备、物理量及单位相符的候选变量";

// The trimmed tag when it is present and not blank.
std::optional<std::string> existing(const std::optional<std::string>& tag) {
  // Absent, empty and all-blank tags give the same result, so a field holding only spaces counts
  // as unbound.
  if (!tag) return std::nullopt;
  const std::string_view t = trim(*tag);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Highest score first, equal scores by tag bytes; stable for equal tags.
template <class T>
void sort_best_first(std::vector<T>& v) {
  // Candidates equal in both score and tag keep the order of the caller's list, which makes the
  // report repeatable.
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.tag < b.tag;
  });
}

std::string question(std::string_view owner, std::string_view label,
                     const std::vector<CandidateScore>& listed) {
  std::string names;
  for (const CandidateScore& c : listed) {
    if (!names.empty()) names += " / ";
    names += c.desc.empty() ? c.tag : fmt::format("{}（{}）", c.tag, c.desc);
  }
  return fmt::format("「{} - {}」存在多个相近候选，请确认应绑定哪个变量：{}", owner, label, names);
}

}  // namespace

AutoBindReport auto_bind_screen(const qs::Screen& screen, std::span<const BindCandidate> candidates,
                                std::uint32_t min_score, bool overwrite) {
  // Out-of-range requests are pulled in rather than refused: 0 becomes 40 and 100 becomes 95.
  const std::uint32_t threshold = std::clamp(min_score, kLowestThreshold, kHighestThreshold);

  // Keys and pointers refer into the screen's units, so nothing is copied and the screen must stay
  // unchanged during the call.
  std::unordered_map<std::string_view, const std::optional<std::string>*> codes;
  std::size_t unit_points = 0;
  for (const qs::Unit& u : screen.units) {
    codes.insert_or_assign(std::string_view(u.id), &u.code);  // a later id wins
    unit_points += u.points.size();
  }

  // Each candidate's own texts are worked out once for the whole call.
  std::vector<detail::PreparedCandidate> prepared;
  prepared.reserve(candidates.size());
  // Prepared forms hold views into the candidates, so the span must outlive this vector.
  for (const BindCandidate& c : candidates) prepared.push_back(detail::prepare_candidate(c));

  AutoBindReport report;
  report.screen_id = screen.id;
  report.candidate_count = candidates.size();

  // Holds tags matched so far and tags kept by points already visited; a tag held by a point
  // further on does not block an earlier match.
  std::set<std::string, std::less<>> used;
  std::size_t index = 0;
  std::vector<CandidateScore> survivors;
  screen.visit_points([&](const qs::PointWithOwnerRef& e) {
    // Relies on the visit passing all unit points before link points: with 5 unit points, indexes
    // 0 to 4 are on units. The increment must stay ahead of the early returns.
    const bool on_unit = index++ < unit_points;
    ++report.total_points;
    const std::optional<std::string> old_tag = existing(e.point.tag);
    if (old_tag) ++report.already_bound;
    if (old_tag && !overwrite) {
      used.insert(*old_tag);
      return;
    }

    PointContext ctx{e.point.id, e.point.label, e.point.unit, e.owner_id, e.owner_name, {}};
    // A link sharing its id with a unit must not pick up that unit's code, hence the position test
    // before the lookup.
    if (on_unit) {
      if (auto it = codes.find(e.owner_id); it != codes.end() && *it->second) {
        ctx.owner_code = std::string_view(**it->second);
      }
    }
    const detail::PreparedPoint point = detail::prepare_point(ctx);
    survivors.clear();
    for (const detail::PreparedCandidate& c : prepared) {
      if (auto s = detail::score_point(point, c)) survivors.push_back(std::move(*s));
    }

    auto item = [&]<class T>(T out) {
      out.point_id = e.point.id;
      out.owner_id = e.owner_id;
      out.owner_name = e.owner_name;
      out.label = e.point.label;
      out.unit = e.point.unit;
      return out;
    };

    if (survivors.empty()) {
      UnmatchedBindItem u = item(UnmatchedBindItem{});
      u.reason = candidates.empty() ? kNoCandidates : kNothingFits;
      report.unmatched.push_back(std::move(u));
      return;
    }
    sort_best_first(survivors);
    CandidateScore& best = survivors.front();
    // A lone survivor is measured against 0, so its margin is its whole score. Sorting first keeps
    // the unsigned subtraction from wrapping.
    const std::uint32_t second = survivors.size() > 1 ? survivors[1].score : 0;
    const std::uint32_t margin = best.score - second;

    // Tested before the low-score branch, so with a threshold of 40 a lone best of 42 is still
    // matched.
    if (best.score >= threshold && margin >= kMinMargin && !used.contains(best.tag)) {
      used.insert(best.tag);
      PointBindSuggestion m = item(PointBindSuggestion{});
      m.existing_tag = old_tag;
      m.recommended_tag = best.tag;
      m.score = best.score;
      m.reasons = std::move(best.reasons);
      report.matched.push_back(std::move(m));
    } else if (best.score <= kLowBest) {
      UnmatchedBindItem u = item(UnmatchedBindItem{});
      u.reason = fmt::format("最高匹配得分仅 {} 分（低于阈值）", best.score);
      report.unmatched.push_back(std::move(u));
    } else {
      // Also takes a best of 45 or more that is under the threshold or already taken, not just
      // near ties: at threshold 60, a lone 55 becomes a question with one candidate.
      AmbiguousBindItem a = item(AmbiguousBindItem{});
      const std::size_t n = std::min(survivors.size(), kListedCandidates);
      a.candidates.assign(
          std::make_move_iterator(survivors.begin()),
          std::make_move_iterator(survivors.begin() + static_cast<std::ptrdiff_t>(n)));
      // Reads the item's own list, because the moves above have emptied the survivors' strings.
      a.question = question(e.owner_name, e.point.label, a.candidates);
      report.ambiguous.push_back(std::move(a));
    }
  });

  // Status tags: no threshold, no margin, no used tags.
  std::vector<StatusScore> statuses;
  for (const qs::Unit& u : screen.units) {
    const std::optional<std::string> old_tag = existing(u.status_tag);
    if (old_tag && !overwrite) continue;
    UnitContext ctx{u.id, u.name, {}};
    if (u.code) ctx.code = std::string_view(*u.code);
    const detail::PreparedUnit unit = detail::prepare_unit(ctx);
    statuses.clear();
    for (const detail::PreparedCandidate& c : prepared) {
      if (auto s = detail::score_status(unit, c)) statuses.push_back(std::move(*s));
    }
    // Units without a fitting candidate leave no entry in the report.
    if (statuses.empty()) continue;
    sort_best_first(statuses);
    StatusScore& best = statuses.front();
    report.status_bindings.push_back(StatusBindSuggestion{
        u.id, u.name, old_tag, std::move(best.tag), best.score, std::move(best.reasons)});
  }
  return report;
}

std::pair<qs::Screen, std::size_t> apply_auto_bind(const qs::Screen& screen,
                                                   const AutoBindReport& report) {
  qs::Screen out = screen;
  // Both maps view strings inside the report. If an id occurs twice there, the later entry wins.
  std::unordered_map<std::string_view, std::string_view> points;
  for (const PointBindSuggestion& m : report.matched) {
    points.insert_or_assign(std::string_view(m.point_id), std::string_view(m.recommended_tag));
  }
  std::unordered_map<std::string_view, std::string_view> statuses;
  for (const StatusBindSuggestion& s : report.status_bindings) {
    statuses.insert_or_assign(std::string_view(s.unit_id), std::string_view(s.recommended_tag));
  }

  std::size_t changes = 0;
  // Absent or different counts; an equal tag is no change.
  auto set = [&](std::optional<std::string>& field, std::string_view tag) {
    // Compares the stored text untrimmed, so replacing " T1 " with "T1" counts as a change.
    if (field && *field == tag) return;
    field = std::string(tag);
    ++changes;
  };
  auto bind_points = [&](std::vector<qs::PointDef>& list) {
    if (points.empty()) return;
    for (qs::PointDef& p : list) {
      if (auto it = points.find(p.id); it != points.end()) set(p.tag, it->second);
    }
  };
  for (qs::Unit& u : out.units) {
    if (auto it = statuses.find(u.id); it != statuses.end()) set(u.status_tag, it->second);
    bind_points(u.points);
  }
  // Link points use the same id map as unit points, so every point bearing a matched id receives
  // the tag.
  for (qs::Link& l : out.links) bind_points(l.points);
  return {std::move(out), changes};
}

}  // namespace quarn_design::autobind
