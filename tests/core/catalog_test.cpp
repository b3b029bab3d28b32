/*
 * Checks the fixed word tables of the catalog: the colour and description lookups, the four
 * membership tests, and the form of the table entries themselves. Matching is by exact bytes, so
 * case and surrounding spaces matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/catalog/catalog.hpp"

namespace {

namespace catalog = quarn_core::catalog;

TEST(Catalog, LookupsMatchBytesExactly) {
  struct Row {
    std::string word, color, desc;
  };
  // Every word goes through both lookups. An unknown one gets the colour #60a5fa and an empty
  // description, while web is known to both. The last row gives its length so that the NUL byte
  // stays in the string; a comparison that stopped at the NUL would take it for water.
  const Row rows[] = {
      {"water", "#38bdf8", ""},
      {"signal", "#94a3b8", ""},
      {"material", "#60a5fa", ""},
      {"web", "#f59e0b", "卷材连续产线（单一横轴沿线排布速度、张力与温区）"},
      {"portal", "#60a5fa", "全厂分层入口（子系统卡片矩阵与下钻）"},
      {"fleet", "#60a5fa", "独立机群（按任务或单元分区网格卡片，严禁机间串行物流连线）"},
      {"Water", "#60a5fa", ""},
      {" water", "#60a5fa", ""},
      {"water ", "#60a5fa", ""},
      {"vapour", "#60a5fa", ""},
      {"Portal", "#60a5fa", ""},
      {"line", "#60a5fa", ""},
      {"", "#60a5fa", ""},
      {std::string("water\0", 6), "#60a5fa", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(catalog::medium_color(r.word), r.color) << r.word;
    EXPECT_EQ(catalog::archetype_desc(r.word), r.desc) << r.word;
  }
}

TEST(Catalog, MembershipTests) {
  // Selects the membership function for a row. Being unscoped, it prints as a number in the
  // failure message.
  enum Which { kMedium, kArchetype, kLinkKind, kUnitKind };
  struct Row {
    Which which;
    std::string word;
    bool valid;
  };
  // A word valid in one set may be foreign to another: flow is a link kind but not a medium, and
  // water is no archetype.
  const Row rows[] = {
      {kMedium, "web", true},
      {kMedium, "Web", false},
      {kMedium, "power", true},
      {kMedium, " water", false},
      {kMedium, "flow", false},
      {kMedium, "", false},
      {kArchetype, "web", true},
      {kArchetype, "electrical", true},
      {kArchetype, "electric", false},
      {kArchetype, "water", false},
      {kLinkKind, "recycle", true},
      {kLinkKind, "transfer", true},
      {kLinkKind, "flow", true},
      {kLinkKind, "merge", false},
      {kLinkKind, "", false},
      {kLinkKind, "Flow", false},
      {kUnitKind, "heat_exchanger", true},
      {kUnitKind, "cnc", true},
      {kUnitKind, "generic", true},
      {kUnitKind, "compressor", true},
      {kUnitKind, "heat-exchanger", false},
      {kUnitKind, "CNC", false},
      {kUnitKind, "motor", false},
      {kUnitKind, "", false},
  };
  for (const auto& r : rows) {
    bool got = false;
    switch (r.which) {
      case kMedium:
        got = catalog::is_valid_medium(r.word);
        break;
      case kArchetype:
        got = catalog::is_valid_archetype(r.word);
        break;
      case kLinkKind:
        got = catalog::is_valid_link_kind(r.word);
        break;
      case kUnitKind:
        got = catalog::is_valid_unit_kind(r.word);
        break;
    }
    EXPECT_EQ(got, r.valid) << r.which << " " << r.word;
  }
}

TEST(Catalog, EveryTableWordIsLowerCaseAsciiAndEveryColourWellFormed) {
  auto plain = [](std::string_view w) {
    // The loop below would accept an empty word, so it is refused here.
    if (w.empty()) return false;
    for (char c : w)
      if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
  };
  for (const auto& m : catalog::kMedia) {
    EXPECT_TRUE(plain(m.word)) << m.word;
    EXPECT_TRUE(catalog::is_valid_medium(m.word));
    // A colour is # and six hexadecimal digits. The size is asserted first because the lines below
    // index the text and cut it.
    ASSERT_EQ(m.color.size(), 7u) << m.word;
    EXPECT_EQ(m.color[0], '#');
    for (char c : m.color.substr(1)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  for (const auto& a : catalog::kArchetypes) {
    EXPECT_TRUE(plain(a.word)) << a.word;
    // An unknown word gives an empty description, so this also shows that the lookup finds each
    // archetype of the table.
    EXPECT_FALSE(catalog::archetype_desc(a.word).empty()) << a.word;
  }
  for (auto w : catalog::kLinkKinds) EXPECT_TRUE(plain(w) && catalog::is_valid_link_kind(w)) << w;
  for (auto w : catalog::kUnitKinds) EXPECT_TRUE(plain(w) && catalog::is_valid_unit_kind(w)) << w;
}

}  // namespace
