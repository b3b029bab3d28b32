#pragma once
// The 17 columns of the tag table exchange files, in file order: the header
// word the writers put in row 1 and the field key, which the import also takes
// as a header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn_tags::table_io {

// The fields a column can hold, in column order.
enum class Field : std::uint8_t {
  name,
  desc,
  group,
  kind,
  data_type,
  access,
  unit,
  lo,
  hi,
  sp,
  scale,
  offset,
  decimals,
  device,
  address,
  poll_interval_ms,
  expression,
};

struct Column {
  Field field;
  std::string_view header;  // written in the header row
  std::string_view key;     // the record's field name
};

inline constexpr std::size_t kColumnCount = 17;

inline constexpr std::array<Column, kColumnCount> kColumns{{
    {Field::name, "变量名", "name"},
    {Field::desc, "描述", "desc"},
    {Field::group, "分组", "group"},
    {Field::kind, "类别", "kind"},
    {Field::data_type, "数据类型", "data_type"},
    {Field::access, "读写模式", "access"},
    {Field::unit, "单位", "unit"},
    {Field::lo, "下限", "lo"},
    {Field::hi, "上限", "hi"},
    {Field::sp, "设定值", "sp"},
    {Field::scale, "缩放", "scale"},
    {Field::offset, "偏移", "offset"},
    {Field::decimals, "小数位", "decimals"},
    {Field::device, "设备", "device"},
    {Field::address, "地址", "address"},
    {Field::poll_interval_ms, "采集周期ms", "poll_interval_ms"},
    {Field::expression, "公式", "expression"},
}};

[[nodiscard]] constexpr std::size_t column_index(Field f) { return static_cast<std::size_t>(f); }
[[nodiscard]] constexpr const Column& column_of(Field f) { return kColumns[column_index(f)]; }

static_assert([] {
  for (std::size_t i = 0; i < kColumnCount; ++i) {
    if (column_index(kColumns[i].field) != i) return false;
  }
  return true;
}());

}  // namespace quarn_tags::table_io
