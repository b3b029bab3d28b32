/*
 * Runs auto_bind_screen on small screens and checks which list each point ends in, then feeds
 * reports to apply_auto_bind and checks the changed screen and the count of changes. The helpers
 * build one unit, its points and candidates whose scores are known sums, so that each case sits on
 * a chosen side of the threshold or of the margin between best and second. Later tests cover tags
 * already in use, points on links and status tags per unit. The apply tests run a report again on
 * its own result to show that nothing more changes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/screen/screen.hpp"
#include "design/autobind/auto_bind.hpp"

namespace {

namespace ab = quarn_design::autobind;
namespace qs = quarn_core::screen;
using Strings = std::vector<std::string>;

// One unit "一号单元" (id "u", no number) with level points labelled 液位 in
// metres. Against such a point a candidate earns, by its parts:
//   a tag equal to the point id  75     desc 液位       +36
//   unit "m"                     +20    desc 温度       -35
//   group "一号单元"             +26    token "lvl"     +30 (without desc 液位)
qs::PointDef level(std::string id, std::optional<std::string> tag = std::nullopt) {
  // Label and unit are fixed, so two such points differ for a candidate only through their id and
  // the tag they may already hold.
  qs::PointDef p;
  p.id = std::move(id);
  p.label = "液位";
  p.unit = "m";
  p.tag = std::move(tag);
  return p;
}

// The unit gets no code and no status tag. Tests that need them, or a link, change the returned
// screen through units[0] and links.
qs::Screen screen_of(std::vector<qs::PointDef> points) {
  qs::Screen s;
  s.id = "s1";
  qs::Unit u;
  u.id = "u";
  u.name = "一号单元";
  u.points = std::move(points);
  s.units.push_back(std::move(u));
  return s;
}

// Data type and the last field are the same for all candidates made here; the status test writes
// its candidates out because it needs "bool".
ab::BindCandidate cand(std::string tag, std::string desc, std::string group = "",
                       std::string unit = "") {
  return {std::move(tag), std::move(desc), std::move(group), std::move(unit), "float", "tags"};
}

// Keeps the order of the list, so one comparison covers selection, ranking and scores.
Strings tags_of(const std::vector<ab::CandidateScore>& v) {
  Strings out;
  for (const auto& c : v) out.push_back(c.tag + ":" + std::to_string(c.score));
  return out;
}

// The report of one point "lt7" in short: "matched TAG SCORE", "ambiguous
// TAG:SCORE,...", or "unmatched REASON".
std::string outcome(const std::vector<ab::BindCandidate>& cands, std::uint32_t min_score) {
  // The single point is unbound and overwrite is off, so the outcome depends on the candidates and
  // the threshold alone.
  const auto r = ab::auto_bind_screen(screen_of({level("lt7")}), cands, min_score, false);
  if (r.matched.size() == 1) {
    return "matched " + r.matched[0].recommended_tag + " " + std::to_string(r.matched[0].score);
  }
  if (r.ambiguous.size() == 1) {
    std::string s = "ambiguous";
    for (const auto& t : tags_of(r.ambiguous[0].candidates)) s += " " + t;
    return s;
  }
  if (r.unmatched.size() == 1) return "unmatched " + r.unmatched[0].reason;
  // Reached when the point is in none of the lists; the text equals no expected outcome, so such a
  // row fails.
  return "none";
}

TEST(AutobindReport, ThresholdMarginAndLowBest) {
  // LT7, lt-7, LT_7 and lt_7 all reduce to "lt7" and earn the 75 for identity. The spellings
  // differ so that an outcome tells which candidate was chosen.
  const auto i_u_x = cand("LT7", "温度", "", "m");             // 75 + 20 - 35 = 60
  const auto i_x = cand("lt-7", "温度");                       // 75 - 35 = 40
  const auto i_u = cand("LT_7", "", "", "m");                  // 95
  const auto i_u_x_g = cand("lt_7", "温度", "一号单元", "m");  // 86
  const auto d = cand("d", "液位");                            // 36
  const auto t_u_g = cand("lvl_b", "", "一号单元", "m");       // 76
  const auto d_u_g = cand("a", "液位", "一号单元", "m");       // 82
  struct Row {
    std::string what;
    std::vector<ab::BindCandidate> cands;
    std::uint32_t min_score;
    std::string outcome;
  };
  // A lead of 10 is enough: 86 against 76 is matched, 95 against 86 is ambiguous although both
  // pass the threshold. A single survivor has no rival and needs just the threshold: 60 matches at
  // 60 and is ambiguous at 61. A low best is reported as unmatched with its score, even when it
  // reaches the threshold, as 40 against 36 does. Thresholds of 0 and 100 are pulled in to 40 and
  // 95; without that, 36 would match in the first row and 95 would fail in the second.
  const Row rows[] = {
      {"0 acts as 40", {d}, 0, "unmatched 最高匹配得分仅 36 分（低于阈值）"},
      {"100 acts as 95", {i_u}, 100, "matched LT_7 95"},
      {"one survivor at the threshold", {i_u_x}, 60, "matched LT7 60"},
      {"one survivor just below it", {i_u_x}, 61, "ambiguous LT7:60"},
      {"margin 10", {t_u_g, i_u_x_g}, 60, "matched lt_7 86"},
      {"margin 9", {i_u_x_g, i_u}, 60, "ambiguous LT_7:95 lt_7:86"},
      {"margin 6", {t_u_g, d_u_g}, 40, "ambiguous a:82 lvl_b:76"},
      {"a low best misses the margin", {d, i_x}, 40, "unmatched 最高匹配得分仅 40 分（低于阈值）"},
      {"nothing survives",
       {cand("x", "")},
       40,
       "unmatched 未找到与设备、物理量及单位相符的候选变量"},
      {"no candidates", {}, 40, "unmatched 当前工程点表和 ULTO 中尚无可绑定的候选变量"},
      {"equal best: margin 0, tags in byte order",
       {cand("b", "液位", "一号单元", "m"), d_u_g},
       40,
       "ambiguous a:82 b:82"},
  };
  for (const Row& r : rows) EXPECT_EQ(outcome(r.cands, r.min_score), r.outcome) << r.what;
}

TEST(AutobindReport, AmbiguousListsThreeAndAsksForThem) {
  std::vector<ab::BindCandidate> cands;
  // Five candidates of 82 each, added in reverse: the tie is broken by tag, and the list is cut to
  // three after sorting, or e, d and c would remain.
  for (const char* t : {"e", "d", "c", "b", "a"}) cands.push_back(cand(t, "液位", "一号单元", "m"));
  const auto r = ab::auto_bind_screen(screen_of({level("lt7")}), cands, 60, false);
  ASSERT_EQ(r.ambiguous.size(), 1u);
  const auto& a = r.ambiguous[0];
  EXPECT_EQ(tags_of(a.candidates), (Strings{"a:82", "b:82", "c:82"}));
  // The question names the owner and the label, then the same three candidates in the same order
  // as the list.
  EXPECT_EQ(a.question,
            "「一号单元 - 液位」存在多个相近候选，请确认应绑定哪个变量：a（液位） / b（液位） / "
            "c（液位）");
  EXPECT_EQ(a.point_id, "lt7");
  EXPECT_EQ(a.owner_id, "u");
  EXPECT_EQ(a.owner_name, "一号单元");
  EXPECT_EQ(a.label, "液位");
  EXPECT_EQ(a.unit, "m");

  // A candidate without a description is named by its tag alone.
  const auto two =
      ab::auto_bind_screen(screen_of({level("lt7")}),
                           std::vector<ab::BindCandidate>{cand("lt_7", "温度", "一号单元", "m"),
                                                          cand("LT_7", "", "", "m")},
                           60, false);
  // 95 against 86 is a lead of 9, one short of a match, so both are listed with the higher one
  // first.
  ASSERT_EQ(two.ambiguous.size(), 1u);
  EXPECT_EQ(two.ambiguous[0].question,
            "「一号单元 - 液位」存在多个相近候选，请确认应绑定哪个变量：LT_7 / lt_7（温度）");
}

TEST(AutobindReport, EqualScoreAndTagKeepCandidateOrder) {
  // Both descriptions contain 液位, so score and tag are equal and just the input order is left to
  // decide. The result must not vary between runs.
  const std::vector<ab::BindCandidate> cands{cand("a", "液位甲", "一号单元", "m"),
                                             cand("a", "液位乙", "一号单元", "m")};
  const auto r = ab::auto_bind_screen(screen_of({level("lt7")}), cands, 60, false);
  ASSERT_EQ(r.ambiguous.size(), 1u);
  ASSERT_EQ(r.ambiguous[0].candidates.size(), 2u);
  EXPECT_EQ(r.ambiguous[0].candidates[0].desc, "液位甲");
  EXPECT_EQ(r.ambiguous[0].candidates[1].desc, "液位乙");
}

TEST(AutobindReport, ATagIsMatchedToOnePointOnly) {
  const std::vector<ab::BindCandidate> cands{cand("a", "液位", "一号单元", "m"), cand("d", "液位")};
  const auto r = ab::auto_bind_screen(screen_of({level("p1"), level("p2")}), cands, 60, false);
  // For both points a scores 82 and d 36, a clear lead. The first point in screen order takes the
  // tag.
  ASSERT_EQ(r.matched.size(), 1u);
  EXPECT_EQ(r.matched[0].point_id, "p1");
  EXPECT_EQ(r.matched[0].recommended_tag, "a");
  // One reason for each part of the score, in the order of scoring: 20 + 36 + 26 = 82.
  EXPECT_EQ(r.matched[0].reasons,
            (Strings{"工程单位一致（m）", "描述命中物理量「液位」", "归属设备名一致（一号单元）"}));
  ASSERT_EQ(r.ambiguous.size(), 1u);
  // A used tag is not removed from the ranking: a still leads for p2 with 82, but the point is
  // left for a person to decide.
  EXPECT_EQ(r.ambiguous[0].point_id, "p2");
  EXPECT_EQ(tags_of(r.ambiguous[0].candidates), (Strings{"a:82", "d:36"}));
}

TEST(AutobindReport, BoundPointsAndOverwrite) {
  // p1 holds " a "; a would be p2's clear best.
  const std::vector<ab::BindCandidate> cands{cand("a", "液位", "一号单元", "m"), cand("d", "液位")};
  // The tag of p3 consists of a space and an ideographic space, so trimming has to know more than
  // ASCII blanks to see it as unbound.
  const auto pts =
      std::vector<qs::PointDef>{level("p1", " a "), level("p2"), level("p3", " \u3000")};

  // Without overwrite, bound points are counted but not scored, and their trimmed tags are
  // reserved before the others are matched. The total of 3 is therefore one bound point plus two
  // ambiguous ones.
  const auto kept = ab::auto_bind_screen(screen_of(pts), cands, 60, false);
  EXPECT_EQ(kept.total_points, 3u);
  EXPECT_EQ(kept.already_bound, 1u);  // a blank tag is no binding
  EXPECT_EQ(kept.candidate_count, 2u);
  // p1 is in no list; a is reserved for it, so p2 and p3 are left to choose.
  EXPECT_TRUE(kept.matched.empty());
  ASSERT_EQ(kept.ambiguous.size(), 2u);
  EXPECT_EQ(kept.ambiguous[0].point_id, "p2");
  EXPECT_EQ(kept.ambiguous[1].point_id, "p3");
  EXPECT_TRUE(kept.unmatched.empty());

  const auto over = ab::auto_bind_screen(screen_of(pts), cands, 60, true);
  // Counts the bindings found on the screen, so it stays 1 although p1 is now scored like the
  // others.
  EXPECT_EQ(over.already_bound, 1u);
  ASSERT_EQ(over.matched.size(), 1u);
  // With overwrite, p1 competes again and wins its own tag because it comes first. The entry is
  // made even though the tag does not change.
  EXPECT_EQ(over.matched[0].point_id, "p1");
  EXPECT_EQ(over.matched[0].existing_tag, "a");  // trimmed
  EXPECT_EQ(over.matched[0].recommended_tag, "a");
  ASSERT_EQ(over.ambiguous.size(), 2u);  // a is taken by p1 now
}

TEST(AutobindReport, LinkPointsHaveNoOwnerCode) {
  // The unit has no points of its own, so the link's point is the only one in the report.
  qs::Screen s = screen_of({});
  s.units[0].code = "LT";  // would be found in every candidate below
  qs::Link l;
  l.from = "u";
  l.to = "@out";
  l.points.push_back(level("x"));
  s.links.push_back(l);
  // The owner id of a link point is made from the link's index. Looking that id up among the units
  // would find this one and its code LT, raising the candidate from 20 to 40, which meets the
  // threshold and would match.
  qs::Unit same_id;  // a unit that happens to be named like the link's owner
  same_id.id = "link_0";
  same_id.name = "其他";
  same_id.code = "LT";
  s.units.push_back(same_id);
  // 20 for the unit; the code would add 20 more.
  const auto r =
      ab::auto_bind_screen(s, std::vector<ab::BindCandidate>{cand("lt_x", "", "", "m")}, 40, false);
  ASSERT_EQ(r.unmatched.size(), 1u);
  EXPECT_EQ(r.unmatched[0].reason, "未找到与设备、物理量及单位相符的候选变量");
  // The owner name is put together from both ends of the link, as a link is not named here.
  EXPECT_EQ(r.unmatched[0].owner_id, "link_0");
  EXPECT_EQ(r.unmatched[0].owner_name, "u→@out");
}

TEST(AutobindReport, StatusBindingsPerUnit) {
  qs::Screen s = screen_of({});
  s.units[0].id = "pump-a";
  s.units[0].name = "1#泵";
  qs::Unit bound;
  bound.id = "pump-b";
  bound.name = "2#泵";
  bound.status_tag = " run_2 ";
  s.units.push_back(bound);
  // The numbers decide: a candidate for 1#泵 contradicts 2#泵 and the other way round, so each unit
  // has its own best. For 1#泵 the 100 beats the 82.
  const std::vector<ab::BindCandidate> cands{
      {"run_p1", "运行信号", "", "", "bool", "tags"},  // 100 for 1#泵
      {"run_1", "运行信号", "", "", "bool", "tags"},   // 82 for 1#泵
      {"run_2", "运行信号", "", "", "bool", "tags"},   // 82 for 2#泵
  };
  // pump-b already has a status tag and overwrite is off, so just pump-a gets a suggestion.
  const auto kept = ab::auto_bind_screen(s, cands, 95, false);
  ASSERT_EQ(kept.status_bindings.size(), 1u);
  const auto& b = kept.status_bindings[0];
  EXPECT_EQ(b.unit_id, "pump-a");
  EXPECT_EQ(b.unit_name, "1#泵");
  EXPECT_EQ(b.recommended_tag, "run_p1");
  EXPECT_EQ(b.score, 100u);
  EXPECT_FALSE(b.existing_status_tag);

  // Neither the threshold nor used tags apply: both units get a tag.
  const auto over = ab::auto_bind_screen(s, cands, 95, true);
  ASSERT_EQ(over.status_bindings.size(), 2u);
  // run_2 scores 82, below the threshold of 95, and is already held by this very unit, yet it is
  // suggested.
  EXPECT_EQ(over.status_bindings[1].recommended_tag, "run_2");
  EXPECT_EQ(over.status_bindings[1].existing_status_tag, "run_2");

  // Without candidates no status entry is made, not even an empty one for a unit whose tag may be
  // overwritten.
  const auto none = ab::auto_bind_screen(s, std::vector<ab::BindCandidate>{}, 60, true);
  EXPECT_TRUE(none.status_bindings.empty());
  EXPECT_EQ(none.candidate_count, 0u);
}

TEST(AutobindApply, WritesStatusThenPointsAndCountsOnlyChanges) {
  // p1 is unbound, p2 holds "old" and the unit holds the status tag "S": one target that changes
  // and two that already have what the report brings.
  qs::Screen s = screen_of({level("p1"), level("p2", "old")});
  s.units[0].status_tag = "S";
  qs::Link l;
  l.from = "u";
  l.to = "@out";
  l.points.push_back(level("p3"));
  s.links.push_back(l);

  ab::AutoBindReport r;
  r.matched.push_back({"p1", "u", "", "", "", {}, "A", 80, {}});
  r.matched.push_back({"p2", "u", "", "", "", {}, "old", 80, {}});  // equal: no change
  // A link's point is addressed by the owner id derived from the link's index, the same id that
  // auto_bind_screen reports.
  r.matched.push_back({"p3", "link_0", "", "", "", {}, "C", 80, {}});
  r.matched.push_back({"p1", "u", "", "", "", {}, "B", 80, {}});  // the later entry wins
  r.status_bindings.push_back({"u", "", {}, "S", 70, {}});        // equal: no change
  // Names another tag for p2 with a high score. It must be ignored, since ambiguous entries wait
  // for a decision; p2 still reads "old" below.
  r.ambiguous.push_back({"p2", "u", "", "", "", "?", {{"Z", "", "", 90, {}}}});

  const auto [once, n1] = ab::apply_auto_bind(s, r);
  // p1 and p3 change. p1 is named twice but counts once.
  EXPECT_EQ(n1, 2u);
  EXPECT_EQ(once.units[0].points[0].tag, "B");
  EXPECT_EQ(once.units[0].points[1].tag, "old");
  EXPECT_EQ(once.links[0].points[0].tag, "C");
  EXPECT_EQ(once.units[0].status_tag, "S");

  r.status_bindings[0].recommended_tag = "T";
  const auto [twice, n2] = ab::apply_auto_bind(once, r);
  // p1 already holds B while the report still lists A and then B. Writing and counting entry by
  // entry would count p1 again, so the last entry for a point has to be settled before comparing.
  EXPECT_EQ(n2, 1u);  // only the new status tag
  EXPECT_EQ(twice.units[0].status_tag, "T");
  const auto [thrice, n3] = ab::apply_auto_bind(twice, r);
  EXPECT_EQ(n3, 0u);
  // Compares the whole screen, so a change that was made but not counted would show as well.
  EXPECT_EQ(thrice, twice);
}

TEST(AutobindApply, AReportOfTheScreenAppliesOnceThenNotAgain) {
  const qs::Screen s = screen_of({level("lt7"), level("p2")});
  // LT_7 earns 75 + 20 = 95 for the first point and just 20 for the unit on p2, while x earns
  // nothing, so exactly one point is matched.
  const std::vector<ab::BindCandidate> cands{cand("LT_7", "", "", "m"), cand("x", "")};
  const auto r = ab::auto_bind_screen(s, cands, 60, false);
  ASSERT_EQ(r.matched.size(), 1u);
  const auto [once, n1] = ab::apply_auto_bind(s, r);
  EXPECT_EQ(n1, 1u);
  // The same report goes onto the changed screen; it is not computed anew from it.
  const auto [twice, n2] = ab::apply_auto_bind(once, r);
  EXPECT_EQ(n2, 0u);
}

}  // namespace
