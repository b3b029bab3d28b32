#pragma once
// The fixed word lists of the topology rules: the engineering-unit dimension
// table, the count words, the status vocabularies, the return words, the write
// fields and confirmation actions of demo controls and the media that must not
// share a channel. The reference catalogue publishes the dimension table and
// the run, electrical and verdict words from here, so the two never drift.
// Every word is lower case where it has case; the empty text in allowed units
// means a point of that dimension may go without a unit.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include "core/screen/device_status.hpp"

namespace quarn_design::topology {

// A short list of words with a fixed capacity, so a table row can hold lists
// of different lengths in constant data.
class WordList {
 public:
  static constexpr std::size_t kCapacity = 20;

  // Implicit, so that table rows read as plain brace lists.
  template <class... W>
  requires(sizeof...(W) <= kCapacity) constexpr WordList(W... words)
      : words_{std::string_view(words)...}, size_(sizeof...(W)) {}

  [[nodiscard]] constexpr std::size_t size() const { return size_; }
  [[nodiscard]] constexpr const std::string_view* begin() const { return words_.data(); }
  [[nodiscard]] constexpr const std::string_view* end() const { return words_.data() + size_; }
  [[nodiscard]] constexpr std::span<const std::string_view> words() const {
    return {words_.data(), size_};
  }
  [[nodiscard]] constexpr bool contains(std::string_view w) const {
    for (std::string_view x : words()) {
      if (x == w) return true;
    }
    return false;
  }

 private:
  std::array<std::string_view, kCapacity> words_{};
  std::size_t size_ = 0;
};

struct DimensionRule {
  std::string_view dimension;  // named in findings
  WordList keywords;           // sought in the lower-cased label
  WordList allowed_units;      // compared with the lower-cased unit
};

// Rows are tried in order; the first row with a keyword in the label decides,
// so 印刷压力 is a pressure (row 8) before it is a force (row 24).
inline constexpr std::array<DimensionRule, 37> kDimensionRules{{
    {"湿度", {"相对湿度", "湿度"}, {"%", "%rh", "rh"}},
    {"碳势", {"碳势"}, {"%c", "%", "cp"}},
    {"糖度", {"糖度", "brix"}, {"°bx", "bx", "brix", "%"}},
    {"溶解氧", {"溶氧", "溶解氧"}, {"%", "mg/l", "ppm"}},
    {"百分比",
     {"负载", "直通率", "合格率", "良率", "产率", "水分", "灰分", "开度", "soc", "soh", "进度",
      "含水率", "含湿", "回收", "寿命", "脂肪", "蛋白", "检出率", "oee", "达成率"},
     {"%"}},
    {"温度",
     {"温度", "温区", "模温", "料温", "水温", "浆温", "油温", "炉温", "露点", "窑温", "釜温",
      "罐温", "夹套温", "杀菌温", "油淬温", "簇温"},
     {"℃", "°c", "c", "k", "℉", "°f"}},
    {"电压差", {"单体压差", "电芯压差"}, {"mv", "v"}},
    {"压力",
     {"压力", "气压", "水压", "压差", "真空", "背压", "喷水压", "风压", "釜压", "均质压",
      "射胶压"},
     {"pa", "kpa", "mpa", "mpa(g)", "kpa(g)", "bar", "mbar", "psi", "mmh2o", "mv"}},
    {"流量",
     {"流量", "给煤量", "通气量", "供浆量", "风量", "水量", "处理量", "回流量", "柱流速"},
     {"m³/h", "m3/h", "m³/d", "m3/d", "万m³/d", "l/min", "l/h", "l/s", "t/h", "kg/h", "kg/min",
      "nm³/h", "nm3/h", "ml/min", "bv/h"}},
    {"质量/投料", {"注液量", "投料量", "加药量", "重量", "称重"}, {"g", "kg", "t", "mg", "ml", "l"}},
    {"液位/料位", {"液位", "水位", "料位"}, {"m", "mm", "cm", "%"}},
    {"频率", {"频率"}, {"hz"}},
    {"电流", {"电流"}, {"a", "ma", "ka"}},
    {"电压", {"电压", "ocv"}, {"v", "mv", "kv"}},
    {"无功功率", {"无功功率", "无功"}, {"var", "kvar", "mvar"}},
    {"单耗",
     {"单耗", "吨水电耗", "电耗"},
     {"kwh/m³", "kwh/m3", "kwh/kg", "kwh/t", "kwh/瓶", "kwh/件", "wh/kg"}},
    {"能量/电量",
     {"电量", "发电量", "充电量", "放电量", "用电量", "能耗", "焊接能量", "能量"},
     {"j", "kj", "mj", "wh", "kwh", "mwh", "gwh"}},
    {"容量",
     {"电池容量", "充放电容量", "放电容量", "充电容量", "电芯容量", "容量"},
     {"ah", "mah", "kwh", "mwh", "l", "m³", "m3"}},
    {"功率因数", {"功率因数"}, {"", "cosφ"}},
    {"功率", {"功率", "负荷"}, {"w", "kw", "mw", "kva", "mva"}},
    {"辐照度", {"辐照度", "光照强度", "太阳辐射"}, {"w/m²", "w/m2", "kw/m²", "kw/m2"}},
    {"转速/频次", {"主轴转速", "转速", "冲次"}, {"rpm", "r/min", "spm", "次/分", "刀/min"}},
    {"扭矩", {"扭矩", "力矩"}, {"n·m", "n.m", "nm"}},
    {"力/张力",
     {"推力", "压紧力", "成形力", "峰值力", "张力", "轧制力", "印刷压力"},
     {"n", "kn", "t", "kgf", "mpa"}},
    {"时间",
     {"节拍", "周期", "时间", "循环", "保压", "计时", "保温", "陈化", "剩余时间"},
     {"s", "ms", "min", "h", "d", "s/片", "min/筐"}},
    {"速度",
     {"线速", "带速", "速度", "进给", "送丝", "贴装速度", "灌装速度"},
     {"m/min", "m/s", "mm/min", "mm/s", "瓶/h", "瓶/小时", "片/min", "点/h", "件/h", "cph",
      "pcs/h", "pcs/min"}},
    {"泄漏率", {"漏率", "泄漏"}, {"pa·m³/s", "mbar·l/s", "ml/min", "sccm", "pa/s"}},
    {"电导率", {"电导率", "电导"}, {"μs/cm", "us/cm", "ms/cm", "s/m", "μs/m"}},
    {"电阻/电阻率",
     {"内阻", "电阻率", "电阻", "绝缘", "acir"},
     {"mω", "ω", "kω", "mω·cm", "mohm", "ohm", "mohm·cm", "gω"}},
    {"浊度", {"浊度", "浑浊度"}, {"ntu", "ftu", "jtu"}},
    {"长度/尺寸",
     {"厚度", "宽度", "切长", "门幅", "位置", "卷径", "纠偏", "偏差", "幅宽"},
     {"mm", "μm", "um", "m", "cm"}},
    {"角度", {"角度"}, {"°", "deg"}},
    {"浓度/水质/面密度",
     {"浓度", "密度", "涂胶量", "面密度", "toc", "余氯", "cod", "氨氮", "总磷", "总氮", "mlss",
      "氧含量", "含氧", "co2溶量"},
     {"g/l", "mg/l", "ug/l", "μg/l", "g/cm³", "g/cm3", "g/m²", "g/m2", "kg/m³", "mg/m³", "mg/m3",
      "mg/nm³", "%", "ppm", "ppb"}},
    {"pH", {"ph"}, {"ph", ""}},
    {"热杀菌值", {"杀菌值", "f0值"}, {"f0", "min", ""}},
    {"光密度", {"光密度", "菌浓"}, {"od", "od600", ""}},
    {"硬度", {"硬度"}, {"hrc", "hb", "hv", ""}},
}};

// A label holding one of these names a count, a state or an identifier, not a
// physical quantity.
inline constexpr std::array<std::string_view, 42> kCountWords{
    "在制", "件数", "产量", "产出", "数量", "台数", "次数", "点数", "箱数", "剔除", "切片",
    "层数", "缓存", "套",   "个",   "焊缝", "车",   "库位", "结果", "判定", "状态", "程序",
    "模具", "批次", "配方", "步骤", "模式", "到位", "占用", "刀具", "工单", "编号", "方向",
    "等级", "通道", "工序", "阶段", "回线", "余寿", "筐",   "盘",   "瓶"};

// The status vocabularies that must not be mixed on one field.
// (the run states in the order the catalogue's labels follow)
inline constexpr std::array<std::string_view, 7> kRunStates = [] {
  using quarn_core::screen::DeviceStatus;
  constexpr std::array<DeviceStatus, 7> kOrder = {
      DeviceStatus::run,   DeviceStatus::stop,    DeviceStatus::standby,   DeviceStatus::fault,
      DeviceStatus::maint, DeviceStatus::offline, DeviceStatus::changeover};
  std::array<std::string_view, 7> words{};
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = quarn_core::screen::status_word(kOrder[i]);
  return words;
}();
inline constexpr std::array<std::string_view, 3> kElectricalPositions{"closed", "open",
                                                                      "racked_out"};
inline constexpr std::array<std::string_view, 3> kProductVerdicts{"ok", "ng", "pending"};

// Link label words that mark a line running back against the flow.
inline constexpr std::array<std::string_view, 7> kReturnWords{"回流", "回水", "返料", "旁路",
                                                              "泄压", "泄流", "循环回"};

// Keys that would let a panel control write to the plant, in the order listed.
inline constexpr std::array<std::string_view, 5> kWriteFields{
    "write_tag", "plc_address", "ulto_write", "write_value", "command_tag"};
// Control actions that should ask before they act.
inline constexpr std::array<std::string_view, 4> kConfirmActions{"start", "stop", "estop",
                                                                 "switch"};

// Media that must never share one channel.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kIncompatibleMedia{
    {{"water", "power"}, {"gas", "water"}, {"air", "water"}}};

}  // namespace quarn_design::topology
