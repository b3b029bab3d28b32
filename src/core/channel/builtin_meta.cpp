/*
 * Builds the descriptions of the simulator and the gateway channel by filling a fresh value field
 * by field. Both accept the same four data types and leave the address optional, so they differ
 * mainly in connection parameters and browsing.
 */
#include "core/channel/builtin_meta.hpp"

#include <string>

#include "core/channel/example_address.hpp"

namespace quarn_core::channel {

namespace {

using tag_table::DataType;

std::vector<DataType> all_data_types() {
  return {DataType::float_, DataType::int_, DataType::bool_, DataType::string};
}

// An optional address with no areas: any address without inner white space passes.
AddressRuleSpec free_address_rule(std::string hint) {
  // Leaving the areas empty makes the address check end after its white space test.
  AddressRuleSpec rule;
  rule.required = false;
  rule.hint = std::move(hint);
  return rule;
}

}  // namespace

ProtocolMeta builtin_sim_meta() {
  ProtocolMeta meta;
  meta.protocol = "sim";
  meta.display_name = "内置工业仿真";
  meta.description = "无需外部设备即可按工艺物理规律生成实时值与趋势，适合建模演示与离线演练。";
  meta.data_types = all_data_types();
  meta.address_rule = free_address_rule("内置仿真模式按点位名称自动生成仿真数据，地址可留空。");
  meta.supports_browse = false;
  return meta;
}

ProtocolMeta builtin_ulto_meta() {
  ProtocolParamSpec base_url;
  base_url.key = "base_url";
  base_url.label = "ULTO 地址";
  base_url.type = ParamKind::string;
  base_url.required = true;
  // The default and the hint come from the same constant, so the form can't suggest one address
  // and fill in another.
  base_url.default_value = json::Value(std::string(kExampleGatewayAddress));
  base_url.hint = "例如 " + std::string(kExampleGatewayAddress);

  ProtocolMeta meta;
  meta.protocol = "ulto";
  meta.display_name = "ULTO 采集网关（只读）";
  meta.description = "通过标准 HTTP 只读接口接入现场 ULTO 采集网关，支持探活与点位清单浏览。";
  meta.conn_params.push_back(std::move(base_url));
  meta.data_types = all_data_types();
  meta.address_rule =
      free_address_rule("ULTO 默认按点位变量名直读，地址字段用于记录 PLC 寄存器备忘（可选）。");
  meta.supports_browse = true;
  return meta;
}

}  // namespace quarn_core::channel
