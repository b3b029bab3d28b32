#pragma once
// The fixed vocabularies of auto-binding: physical quantities, device classes,
// direction pairs and status words. Words are matched as written; the
// quantity words and units against lower-cased text.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace quarn_design::autobind {

// A short constant list of words, at most N.
template <std::size_t N>
class WordList {
 public:
  constexpr WordList(std::initializer_list<std::string_view> words) {
    for (const std::string_view w : words) items_[size_++] = w;
  }
  [[nodiscard]] constexpr const std::string_view* begin() const { return items_.data(); }
  [[nodiscard]] constexpr const std::string_view* end() const { return items_.data() + size_; }
  [[nodiscard]] constexpr std::size_t size() const { return size_; }

 private:
  std::array<std::string_view, N> items_{};
  std::size_t size_ = 0;
};

struct QuantityRow {
  WordList<8> words;           // sought in descriptions and labels
  WordList<11> abbreviations;  // sought in the tokens of tag names
  WordList<7> units;           // engineering units, lower case
};

struct DeviceClassRow {
  WordList<7> words;          // sought in unit and owner names
  WordList<6> abbreviations;  // sought in the tokens of tag names
};

struct DirectionPair {
  std::string_view first;
  std::string_view second;
};

// Looked up by row number; the first row that fits wins.
inline constexpr std::array<QuantityRow, 22> kQuantityTable{{
    {{"频率"}, {"hz", "freq", "frq"}, {"hz"}},
    {{"出水压力", "出口压力", "进水压力", "压力", "水压", "气压", "压差", "背压"},
     {"press", "prs", "pres", "psi", "mpa", "kpa", "bar", "dp"},
     {"mpa", "kpa", "pa", "bar", "mbar", "psi"}},
    {{"温度", "温区", "水温", "油温", "炉温", "胶温", "压板温度", "轴承温度"},
     {"temp", "tmp", "deg"},
     {"℃", "°c", "c", "k"}},
    {{"电流"}, {"amp", "curr", "cur", "current"}, {"a", "ma", "ka"}},
    {{"电压", "ocv"}, {"volt", "vlt", "ocv"}, {"v", "mv", "kv"}},
    {{"液位", "水位", "料位"}, {"level", "lvl", "lv", "wl"}, {"m", "mm", "cm", "%"}},
    {{"流量", "风量", "水量", "供水流量", "进水流量"},
     {"flow", "flw", "fl"},
     {"m³/h", "m3/h", "l/min", "l/h", "t/h", "kg/h", "nm³/h"}},
    {{"张力"}, {"tension", "tens", "ten"}, {"n", "kn"}},
    {{"转速", "主轴转速"}, {"rpm", "rot", "spindle"}, {"rpm", "r/min"}},
    {{"线速", "带速", "进给", "速度"},
     {"speed", "spd", "feed", "vel"},
     {"m/min", "m/s", "mm/min", "mm/s"}},
    {{"扭矩", "力矩"}, {"torque", "trq", "tq"}, {"n·m", "n.m", "nm"}},
    {{"功率", "负荷"}, {"power", "pwr", "kw"}, {"w", "kw", "mw", "kva"}},
    {{"负载", "主轴负载"}, {"load", "ld"}, {"%"}},
    {{"开度"}, {"open", "valve", "pos"}, {"%"}},
    {{"余氯", "浓度", "ph", "含氧", "浊度"},
     {"cl", "chlor", "conc", "ph", "do", "turb"},
     {"mg/l", "g/l", "ppm", "ph"}},
    {{"良率", "合格率", "直通率"}, {"yield", "ok_rate", "pass"}, {"%"}},
    {{"寿命", "刀具寿命"}, {"life", "wear"}, {"%"}},
    {{"节拍", "周期", "保压"}, {"ct", "cycle", "takt", "hold"}, {"s", "ms", "min", "s/片"}},
    {{"泄漏", "漏率"}, {"leak"}, {"ml/min", "sccm", "pa/s"}},
    {{"内阻", "绝缘", "电阻"}, {"ir", "insul", "res", "ohm"}, {"mω", "ω", "kω", "mohm"}},
    {{"卷径", "厚度", "幅宽", "偏差", "纠偏"},
     {"diam", "thick", "width", "align", "epc"},
     {"mm", "μm", "um"}},
    {{"产量", "件数", "切片", "产出", "计数", "剔除", "在制", "层数"},
     {"cnt", "count", "out", "output", "prod", "qty", "pcs", "cuts", "ng", "wip", "layer"},
     {"件", "个", "片", "套", "层"}},
}};

inline constexpr std::array<DeviceClassRow, 19> kDeviceClassTable{{
    {{"泵", "水泵", "变频泵", "循环泵"}, {"pump", "pmp", "p"}},
    {{"水箱", "储罐", "料罐", "反应釜", "缓冲罐"}, {"tank", "tk", "vessel", "reactor"}},
    {{"阀", "电动阀", "调节阀", "开关阀"}, {"valve", "vlv", "in"}},
    {{"总管", "出水", "主管", "母管"}, {"out", "header", "hdr", "main"}},
    {{"进水", "市政", "入口"}, {"in", "inlet", "feed", "raw"}},
    {{"风机", "排烟", "引风", "鼓风"}, {"fan", "blower"}},
    {{"机床", "车床", "卧加", "立加", "磨齿", "滚齿", "cnc"}, {"cnc", "lathe", "mill", "c"}},
    {{"机器人", "机械手", "涂胶", "合装"}, {"robot", "rob", "arm", "glue", "merge"}},
    {{"放卷", "收卷", "卷绕"}, {"unwind", "rewind", "winder", "roll", "u"}},
    {{"热压", "冲压", "压紧", "压铸"}, {"press", "hotpress", "prs"}},
    {{"叠片", "z叠"}, {"stack", "zstack"}},
    {{"模切", "切刀", "ccd"}, {"cut", "die", "ccd"}},
    {{"下料", "输送", "上料"}, {"outfeed", "conv", "infeed", "buf"}},
    {{"拧紧", "气密", "电测", "eol", "检测"}, {"torque", "seal", "leak", "eol", "test"}},
    {{"空压机", "压缩机"}, {"comp", "air"}},
    {{"冷机", "冷水机", "冷却塔"}, {"chill", "tower", "ct"}},
    {{"锅炉", "窑炉", "烘箱", "加热"}, {"boiler", "kiln", "oven", "furnace"}},
    {{"注塑"}, {"inj", "mold"}},
    {{"变压器", "断路器", "开关柜", "母线"}, {"xfmr", "tr", "cb", "brk", "bus", "sw"}},
}};

inline constexpr std::array<DirectionPair, 3> kDirectionPairs{{
    {"进水", "出水"},
    {"正极", "负极"},
    {"上料", "下料"},
}};

// A status signal names one of these in its description ...
inline constexpr std::array<std::string_view, 3> kStatusDescWords{"运行", "状态", "启停"};
// ... or has one of these as a whole token of its tag.
inline constexpr std::array<std::string_view, 5> kStatusTokens{"run", "sts", "state", "status",
                                                               "running"};

}  // namespace quarn_design::autobind
