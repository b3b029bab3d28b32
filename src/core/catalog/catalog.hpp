#pragma once
// The closed vocabularies of the screen document: media, archetypes, link
// kinds and unit kinds. Matching is byte-exact: no trimming, no case folding;
// callers that accept user text trim it first.

#include <array>
#include <string_view>

namespace quarn_core::catalog {

struct Medium {
  std::string_view word;
  std::string_view display_name;
  std::string_view color;  // "#" and six lower-case hex digits
};

struct Archetype {
  std::string_view word;
  std::string_view description;
};

inline constexpr std::array<Medium, 11> kMedia{{
    {"water", "水介质", "#38bdf8"},
    {"steam", "蒸汽", "#f97316"},
    {"air", "压缩空气", "#22d3ee"},
    {"gas", "燃气 / 工艺气", "#eab308"},
    {"oil", "油液 / 导热油", "#d97706"},
    {"slurry", "浆料 / 煤泥", "#a78bfa"},
    {"material", "物料 / 在制品", "#60a5fa"},
    {"product", "成品 / 半成品", "#34d399"},
    {"web", "卷材 / 料带", "#f59e0b"},
    {"power", "电力", "#f43f5e"},
    {"signal", "控制 / 联锁信号", "#94a3b8"},
}};

inline constexpr std::array<Archetype, 8> kArchetypes{{
    {"assembly", "离散装配线（主线横排、双支路上下泳道与合流点、质量门就地结果）"},
    {"process", "流体与公辅工艺（主干从左到右、并联逐台与公共汇管、底部回流虚线、介质分色）"},
    {"fleet", "独立机群（按任务或单元分区网格卡片，严禁机间串行物流连线）"},
    {"batch", "批次锅罐（锅罐成排、批次虚线交接、公用 CIP 分层）"},
    {"web", "卷材连续产线（单一横轴沿线排布速度、张力与温区）"},
    {"electrical", "电气单线图（水平母线、竖向进出线、分合位独立语义）"},
    {"bulk", "散料与物流输送（皮带分段、分料去向与堵料报警）"},
    {"portal", "全厂分层入口（子系统卡片矩阵与下钻）"},
}};

inline constexpr std::array<std::string_view, 5> kLinkKinds{"flow", "return", "recycle", "bypass",
                                                            "transfer"};

inline constexpr std::array<std::string_view, 22> kUnitKinds{
    "tank",    "pump",    "fan",     "valve",       "heat_exchanger", "boiler",  "filter",
    "station", "robot",   "press",   "cnc",         "injection",      "tester",  "conveyor",
    "silo",    "cabinet", "breaker", "transformer", "tower",          "chiller", "compressor",
    "generic"};

// The colour of `material` stands in for a word outside the media table.
inline constexpr std::string_view kFallbackMediumColor = "#60a5fa";

[[nodiscard]] std::string_view medium_color(std::string_view medium);
// The empty text for a word outside the archetype table.
[[nodiscard]] std::string_view archetype_desc(std::string_view archetype);

[[nodiscard]] bool is_valid_medium(std::string_view word);
[[nodiscard]] bool is_valid_archetype(std::string_view word);
[[nodiscard]] bool is_valid_link_kind(std::string_view word);
[[nodiscard]] bool is_valid_unit_kind(std::string_view word);

}  // namespace quarn_core::catalog
