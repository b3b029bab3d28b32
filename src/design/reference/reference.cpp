/*
 * Builds one JSON object from fixed tables: the catalog's words, the topology rules' tables, the
 * guidance arrays and the labels defined here. reference_catalog is the only entry point; it asks
 * one small helper per section and wraps each returned Array or Object in a Value. Vocabularies
 * become objects keyed by the word, while rules, patterns and guidance lines become arrays, which
 * keep their table order. No state is kept between calls, so each caller owns a fresh result.
 */
#include "design/reference/reference.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/catalog/catalog.hpp"
#include "design/reference/guidance.hpp"
#include "design/topology/tables.hpp"

namespace quarn_design::reference {

namespace {

namespace catalog = quarn_core::catalog;
namespace topology = quarn_design::topology;
using quarn_core::json::Array;
using quarn_core::json::Object;
using quarn_core::json::Value;

using Label = std::pair<std::string_view, std::string_view>;

constexpr std::string_view kSchema = "halvane/screen-v1";
constexpr std::string_view kReadOnlyPolicy =
    "严格只读设备（架构决策 D02）：绝不向现场 PLC 或 ULTO 写入任何变量值；所有配置变更支持影响范围预检与计划确认。";

// Labels that only this catalogue defines; a kind without one shows its name.
constexpr std::array<Label, 22> kUnitKindLabels{{
    {"tank", "水箱 / 储罐"},
    {"pump", "变频泵 / 离心泵"},
    {"fan", "风机 / 排烟机"},
    {"valve", "调节阀 / 开关阀"},
    {"heat_exchanger", "换热器"},
    {"boiler", "锅炉 / 窑炉"},
    {"filter", "过滤器 / 膜池"},
    {"station", "装配 / 加工工位"},
    {"robot", "工业机器人工作站"},
    {"press", "冲压 / 压铸机"},
    {"cnc", "数控机床（CNC）"},
    {"injection", "注塑机"},
    {"tester", "检测 / 气密 / 电测台"},
    {"conveyor", "输送线 / 缓冲段"},
    {"silo", "料仓 / 煤仓"},
    {"cabinet", "化成 / 分容 / 控制柜"},
    {"breaker", "断路器 / 开关"},
    {"transformer", "变压器"},
    {"tower", "冷却塔"},
    {"chiller", "冷水机组"},
    {"compressor", "空压机"},
    {"generic", "通用工业设备"},
}};

constexpr std::array<Label, 5> kLinkKindLabels{{
    {"flow", "主流向"},
    {"return", "回流 / 返水"},
    {"recycle", "返料 / 循环"},
    {"bypass", "旁路"},
    {"transfer", "批次交接"},
}};

// In the order of the topology rules' word lists.
constexpr std::array<std::string_view, topology::kRunStates.size()> kRunStateLabels{
    "运行", "停止", "备用", "故障", "检修", "离线", "换模 / 换型"};
// Labels are paired with the topology words by position alone. The array size comes from the word
// table, so a label too many does not compile, but a reordered word list compiles and silently
// shifts the labels. Change both lists together.
constexpr std::array<std::string_view, topology::kElectricalPositions.size()>
    kElectricalPositionLabels{"合闸", "分闸", "试验 / 抽出位"};
constexpr std::array<std::string_view, topology::kProductVerdicts.size()> kProductVerdictLabels{
    "合格", "不合格", "待检"};
// The phase is free text with no word list, so the statuses section carries this sentence where
// the other three entries carry a word-to-label object.
constexpr std::string_view kProcessPhase = "自由中文词，如「保温」「反洗」「压射」「换模」";

// Scans the labels in order and falls back to the word itself, so a word added to the catalog
// still gets a readable value. The result is a view into the label table or into `word`, and lives
// only as long as that one does.
std::string_view label_of(std::span<const Label> labels, std::string_view word) {
  for (const auto& [w, label] : labels) {
    if (w == word) return label;
  }
  return word;
}

// The words decide which keys appear and the labels only supply text: a label whose word is not in
// the list is never output. K is deduced from a fixed-size span, and deduction does not convert
// arrays, which is why the callers wrap theirs in std::span.
template <std::size_t K>
Object labelled(std::span<const std::string_view, K> words, std::span<const Label> labels) {
  Object out;
  for (std::string_view w : words) out.insert_or_assign(std::string(w), Value(label_of(labels, w)));
  return out;
}

// Pairs the two arrays by index. Sharing K makes lists of different lengths a compile error.
template <std::size_t K>
Object vocabulary(const std::array<std::string_view, K>& words,
                  const std::array<std::string_view, K>& labels) {
  Object out;
  for (std::size_t i = 0; i < K; ++i) out.insert_or_assign(std::string(words[i]), Value(labels[i]));
  return out;
}

// Takes a span of dynamic length, so guidance arrays of 4, 6 or 8 lines and the unit and keyword
// lists all pass through one function. Order and duplicates are kept.
Array strings(std::span<const std::string_view> words) {
  Array out;
  out.reserve(words.size());
  for (std::string_view w : words) out.emplace_back(w);
  return out;
}

Object archetypes() {
  Object out;
  for (const auto& a : catalog::kArchetypes)
    out.insert_or_assign(std::string(a.word), Value(catalog::archetype_desc(a.word)));
  return out;
}

Object media() {
  Object out;
  for (const auto& m : catalog::kMedia) {
    // The colour is looked up by word, while the label comes from the row itself.
    out.insert_or_assign(std::string(m.word),
                         Value(Object{{"color", Value(catalog::medium_color(m.word))},
                                      {"label", Value(m.display_name)}}));
  }
  return out;
}

Object statuses() {
  return Object{
      {"electrical_status", Value(vocabulary(topology::kElectricalPositions, kElectricalPositionLabels))},
      {"process_phase", Value(kProcessPhase)},
      {"product_verdict", Value(vocabulary(topology::kProductVerdicts, kProductVerdictLabels))},
      {"run_status", Value(vocabulary(topology::kRunStates, kRunStateLabels))},
  };
}

// Row order is worth keeping for the reader: dimension_of takes the first row with a matching
// keyword, so an earlier row wins when a label fits two.
Array dimension_rules() {
  Array out;
  out.reserve(topology::kDimensionRules.size());
  for (const auto& row : topology::kDimensionRules) {
    out.emplace_back(Object{{"allowed_units", Value(strings(row.allowed_units.words()))},
                            {"dimension", Value(row.dimension)},
                            {"keywords", Value(strings(row.keywords.words()))}});
  }
  return out;
}

Array industry_patterns() {
  Array out;
  out.reserve(kIndustryPatterns.size());
  for (const auto& p : kIndustryPatterns) {
    Array metrics;
    for (std::string_view m : p.key_metrics) {
      // Unused slots of the fixed six are left out, so a pattern with four metrics gives an array
      // of four, not four and two blanks.
      if (!m.empty()) metrics.emplace_back(m);
    }
    out.emplace_back(Object{{"archetype", Value(p.archetype)},
                            {"flow", Value(p.flow)},
                            {"industry", Value(p.industry)},
                            {"key_metrics", Value(std::move(metrics))},
                            {"must_clarify", Value(p.must_clarify)},
                            {"process", Value(p.process)}});
  }
  return out;
}

}  // namespace

// Sections that need a label table of this file go through labelled or vocabulary; those whose
// source already holds all the text are copied as they stand.
Value reference_catalog() {
  return Object{
      {"archetypes", Value(archetypes())},
      {"dimension_rules", Value(dimension_rules())},
      {"hmi_principles", Value(strings(kHmiPrinciples))},
      {"industry_patterns", Value(industry_patterns())},
      {"link_kinds", Value(labelled(std::span(catalog::kLinkKinds), kLinkKindLabels))},
      {"media", Value(media())},
      {"read_only_policy", Value(kReadOnlyPolicy)},
      {"recommended_workflow", Value(strings(kRecommendedWorkflow))},
      {"schema", Value(kSchema)},
      {"statuses", Value(statuses())},
      {"topology_rules", Value(strings(kTopologyRules))},
      {"unit_kinds", Value(labelled(std::span(catalog::kUnitKinds), kUnitKindLabels))},
  };
}

}  // namespace quarn_design::reference
