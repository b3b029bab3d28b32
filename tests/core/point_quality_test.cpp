/*
 * Fixes the numeric code, the word and the rank of the qualities, then checks that worst_of picks
 * the one with the higher rank.
 */
#include <gtest/gtest.h>

#include "core/record/words.hpp"
#include "core/screen/point_words.hpp"

namespace {

using quarn_core::screen::PointQuality;

TEST(PointQuality, CodesWordsAndRanks) {
  struct Row {
    PointQuality q;
    int code;
    const char* word;
    int rank;
  };
  // The ranks run from 0 to 6 with no two alike, so two different qualities never tie.
  const Row rows[] = {
      {PointQuality::not_inited, 0, "not_inited", 2},
      {PointQuality::good, 1, "good", 0},
      {PointQuality::uncertain, 2, "uncertain", 1},
      {PointQuality::not_exist, 3, "not_exist", 4},
      {PointQuality::not_format, 4, "not_format", 3},
      {PointQuality::device_disconnect, 5, "device_disconnect", 6},
      {PointQuality::bad, 6, "bad", 5},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<int>(r.q), r.code) << r.word;
    EXPECT_EQ(quarn_core::record::word_of(r.q), r.word);
    EXPECT_EQ(quarn_core::screen::quality_rank(r.q), r.rank) << r.word;
  }
}

TEST(PointQuality, WorstOfFollowsRankNotCode) {
  using quarn_core::screen::worst_of;
  struct Row {
    PointQuality a, b, worst;
  };
  // Three rows tell rank from code: not_exist (code 3, rank 4) is worse than not_format (code 4,
  // rank 3), though its code is lower.
  const Row rows[] = {
      {PointQuality::good, PointQuality::uncertain, PointQuality::uncertain},
      {PointQuality::bad, PointQuality::device_disconnect, PointQuality::device_disconnect},
      {PointQuality::not_exist, PointQuality::not_format, PointQuality::not_exist},
      {PointQuality::not_inited, PointQuality::uncertain, PointQuality::not_inited},
      {PointQuality::good, PointQuality::good, PointQuality::good},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(worst_of(r.a, r.b), r.worst);
    // Swapped arguments must give the same answer.
    EXPECT_EQ(worst_of(r.b, r.a), r.worst);
  }
}

}  // namespace
