// The built-in symbol index and the resolution of units and screens against
// it: the index's shape, the order that decides between entries that share a
// word, the fallbacks, and the faults a broken index document reports.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/screen/screen.hpp"
#include "design/symbols/symbols.hpp"

namespace {

namespace sym = quarn_design::symbols;
using quarn_core::screen::Screen;
using quarn_core::screen::Unit;
using sym::SymbolSource;

// The default kind "generic" is the one catalogue kind without an index entry, so a unit built
// from a name alone cannot be answered by the kind step by accident.
Unit symbol_unit(std::string id, std::string name, std::string kind = "generic",
          std::optional<std::string> image = std::nullopt) {
  Unit u;
  u.id = std::move(id);
  u.name = std::move(name);
  u.kind = std::move(kind);
  u.image = std::move(image);
  return u;
}

TEST(SymbolIndex, SeventyFiveEntriesOneForEachKind) {
  const auto index = sym::symbol_index();
  ASSERT_EQ(index.size(), 75u);
  std::size_t words = 0;
  std::map<std::string, int> kinds;
  for (const auto& e : index) {
    // The resolution tests build a symbol's URL from its name plus ".svg", which holds only while
    // each id keeps this form.
    EXPECT_EQ(e.id, e.name + ".svg");
    EXPECT_FALSE(e.match.empty()) << e.name;
    words += e.match.size();
    // Several entries may have no kind; they are reachable by their words alone and are left out
    // of the count.
    if (e.kind) ++kinds[*e.kind];
  }
  EXPECT_EQ(words, 222u);
  // This count has to come before the loop below, because operator[] there inserts a zero for
  // "generic" and would make the map one larger.
  EXPECT_EQ(kinds.size(), 21u);
  // One entry for each kind leaves the kind fallback a single answer. Two entries with one kind
  // would make that answer depend on their position.
  for (std::string_view kind : quarn_core::catalog::kUnitKinds) {
    EXPECT_EQ(kinds[std::string(kind)], kind == "generic" ? 0 : 1) << kind;
  }
  // The same entries every call, from one parse.
  EXPECT_EQ(sym::symbol_index().data(), index.data());
}

TEST(SymbolIndex, SpotRows) {
  const auto index = sym::symbol_index();
  struct Row {
    std::size_t number;  // counted from 1
    sym::SymbolEntry entry;
  };
  // Several rows overlap on purpose, and their numbers fix who wins. Entry 23 holds 车床 before
  // entry 48 does, 51 holds 配电 before 65 holds 配电柜, and 47 holds 计量 before 64 holds 计量泵组. Moving
  // one of these entries changes which symbol a unit gets.
  const Row rows[] = {
      {23, {"车铣复合.svg", "车铣复合", std::nullopt, {"车铣", "车削", "车床"}}},
      {47, {"仪表.svg", "仪表", std::nullopt, {"流量计", "计量", "仪表", "电表", "检测仪"}}},
      {48, {"数控机床.svg", "数控机床", "cnc", {"机床", "加工中心", "车床", "铣床", "磨床"}}},
      {51, {"开关柜.svg", "开关柜", "breaker", {"开关柜", "汇流柜", "断路器", "配电"}}},
      {64, {"加药装置.svg", "加药装置", std::nullopt, {"加药", "投药", "计量泵组"}}},
      {65,
       {"控制柜.svg", "控制柜", "cabinet", {"控制柜", "配电柜", "电池簇", "PCS", "变流器", "激光器"}}},
      {68, {"离心泵.svg", "离心泵", "pump", {"泵"}}},
  };
  for (const Row& r : rows) EXPECT_EQ(index[r.number - 1], r.entry) << r.number;
}

TEST(SymbolIndex, DocumentFaultsAreReportedWithTheirCause) {
  // In turn: text that ends too early, no items, an item without match, a name that is a number,
  // and items that is an object. All share one message, so only the cause tells them apart.
  const char* bad[] = {
      R"({"items":[)",
      R"({"source":"x"})",
      R"({"items":[{"id":"a.svg","name":"a","kind":null}]})",
      R"({"items":[{"id":"a.svg","name":5,"kind":null,"match":[]}]})",
      R"({"items":{}})",
  };
  for (const char* doc : bad) {
    const auto r = sym::parse_symbol_index(doc);
    ASSERT_FALSE(r.has_value()) << doc;
    EXPECT_EQ(r.error().message(), "web/public/assets/symbols/index.json 格式无效") << doc;
    ASSERT_EQ(r.error().causes().size(), 1u) << doc;
    EXPECT_FALSE(r.error().causes()[0].empty());
  }
  // Unknown keys are passed over at both levels, a missing kind reads like null, and an empty
  // match list is accepted. Only a match key that is absent altogether is refused, as in the third
  // document above.
  const auto lenient = sym::parse_symbol_index(
      R"({"source":"s","extra":1,"items":[{"id":"a.svg","name":"a","match":["x"],"note":2},)"
      R"({"id":"b.svg","name":"b","kind":"pump","match":[]}]})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().joined();
  EXPECT_EQ(*lenient, (std::vector<sym::SymbolEntry>{{"a.svg", "a", std::nullopt, {"x"}},
                                                      {"b.svg", "b", "pump", {}}}));
}

// Encoding works on UTF-8 bytes, not characters: 离 is the three bytes E7 A6 BB and becomes
// %E7%A6%BB, with upper-case digits. A slash is encoded too, so an id stays one path segment.
TEST(SymbolUrl, PercentEncodesEveryByteOutsideTheUnreservedSet) {
  EXPECT_EQ(sym::symbol_url("离心泵.svg"), "/assets/symbols/%E7%A6%BB%E5%BF%83%E6%B3%B5.svg");
  EXPECT_EQ(sym::symbol_url("EOL 测试.svg"), "/assets/symbols/EOL%20%E6%B5%8B%E8%AF%95.svg");
  EXPECT_EQ(sym::symbol_url("aZ09-._~/%+"), "/assets/symbols/aZ09-._~%2F%25%2B");
}

TEST(ResolveUnitSymbol, StepsInOrder) {
  struct Case {
    Unit unit;
    SymbolSource source;
    std::optional<std::string> symbol;  // the entry's name
  };
  // In the first rows image, name and kind each point to a different symbol (pump, fan, tank), so
  // the result shows which step answered. An image counts only with the exact prefix "symbol:" and
  // an id in the index; otherwise the name is tried, then the kind, and at last nothing.
  const Case cases[] = {
      {symbol_unit("u", "1#风机", "tank", "symbol:离心泵.svg"), SymbolSource::explicit_, "离心泵"},
      // Not explicit: the keyword step answers for the name.
      {symbol_unit("u", "1#风机", "tank", "Symbol:离心泵.svg"), SymbolSource::keyword, "离心风机"},
      {symbol_unit("u", "1#风机", "tank", "symbol:不存在.svg"), SymbolSource::keyword, "离心风机"},
      {symbol_unit("u", "1#风机", "tank", "symbol:"), SymbolSource::keyword, "离心风机"},
      {symbol_unit("u", "1#风机", "tank", "离心泵.svg"), SymbolSource::keyword, "离心风机"},
      // Position decides between entries sharing a word.
      {symbol_unit("u", "2#车床"), SymbolSource::keyword, "车铣复合"},
      {symbol_unit("u", "1#配电柜"), SymbolSource::keyword, "开关柜"},
      {symbol_unit("u", "加药计量泵组"), SymbolSource::keyword, "仪表"},
      // Case-sensitive and no trimming.
      {symbol_unit("u", "pv array"), SymbolSource::none, std::nullopt},
      {symbol_unit("u", "PV array"), SymbolSource::keyword, "光伏阵列"},
      {symbol_unit("u", "", "pump"), SymbolSource::kind_fallback, "离心泵"},
      {symbol_unit("u", "x", "breaker"), SymbolSource::kind_fallback, "开关柜"},
      {symbol_unit("u", "x", "Pump"), SymbolSource::none, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = sym::resolve_unit_symbol(c.unit);
    const std::string what = c.unit.name + " / " + c.unit.image.value_or("-");
    EXPECT_EQ(r.source, c.source) << what;
    EXPECT_EQ(r.symbol_name, c.symbol) << what;
    // The URL is present exactly when a symbol is, and is built from the entry's id, so the two
    // fields cannot drift apart.
    EXPECT_EQ(r.url, c.symbol ? std::optional(sym::symbol_url(*c.symbol + ".svg")) : std::nullopt)
        << what;
    EXPECT_EQ(r.missed, sym::is_missed(c.source)) << what;
  }
  // The table compares missed with the library's own is_missed, which would agree even if both
  // were wrong. These two lines pin real values: an explicit symbol is no miss, a kind fallback is
  // one.
  EXPECT_FALSE(sym::resolve_unit_symbol(symbol_unit("u", "x", "generic", "symbol:离心泵.svg")).missed);
  EXPECT_TRUE(sym::resolve_unit_symbol(symbol_unit("u", "", "pump")).missed);
}

TEST(ResolveUnitSymbol, EquipmentPictureOnlyWhenNoEntryHasTheKind) {
  const std::vector<sym::SymbolEntry> empty;
  // With an empty index neither the keyword nor the kind step can find anything, although the name
  // 泵 would match the built-in index. These ten kinds then get a PNG picture and no symbol name.
  for (std::string_view kind : {"cnc", "conveyor", "filter", "press", "pump", "robot", "station",
                                "tank", "tester", "valve"}) {
    const auto r = sym::resolve_unit_symbol(symbol_unit("u", "泵", std::string(kind)), empty);
    EXPECT_EQ(r.source, SymbolSource::equipment_fallback) << kind;
    EXPECT_EQ(r.url, "/assets/equipment/" + std::string(kind) + ".png");
    EXPECT_EQ(r.symbol_name, std::nullopt);
    EXPECT_TRUE(r.missed);
  }
  // A fan has no equipment picture, so the result equals a default-made one: no URL, no symbol,
  // not missed.
  const auto fan = sym::resolve_unit_symbol(symbol_unit("u", "泵", "fan"), empty);
  EXPECT_EQ(fan, sym::SymbolResolution{});
  // An empty keyword never matches; the next step answers.
  const std::vector<sym::SymbolEntry> blank{{"a.svg", "a", std::nullopt, {""}}};
  // A plain substring search finds an empty word in any text, so without a guard this entry would
  // answer for each unit. Its missing kind also keeps the kind step out, which leaves the picture.
  EXPECT_EQ(sym::resolve_unit_symbol(symbol_unit("u", "泵", "pump"), blank).source,
            SymbolSource::equipment_fallback);
}

TEST(ResolveScreenSymbols, ByteOrderOfIdsAndTheLaterUnitKept) {
  Screen screen;
  // P-2 appears twice with different answers: the first would match the keyword 泵, the later one
  // has no matching name and falls back to its kind. P-10 sorts before P-2 because the byte '1' is
  // less than '2'.
  screen.units = {symbol_unit("P-2", "1#泵"), symbol_unit("P-10", "2#阀"), symbol_unit("P-2", "无名", "fan"),
                  symbol_unit("A", "")};
  const auto map = sym::resolve_screen_symbols(screen);
  std::vector<std::string> ids;
  for (const auto& [id, r] : map) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "P-10", "P-2"}));
  // A keyword source here would mean that the first P-2 had been kept.
  EXPECT_EQ(map.at("P-2").source, SymbolSource::kind_fallback);
  EXPECT_EQ(map.at("P-2").symbol_name, "离心风机");
  EXPECT_EQ(map.at("P-10").symbol_name, "调节阀");
  EXPECT_EQ(map.at("A").source, SymbolSource::none);
  EXPECT_TRUE(sym::resolve_screen_symbols(Screen{}).empty());
}

}  // namespace
