#pragma once
// Declarative description of a collection protocol: the connection parameters
// a channel of it takes, the data types it reads and the rule a tag address
// follows. Built in for the simulator and the gateway, declared by driver
// plugins for theirs. Members are in the order the records are written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/words.hpp"
#include "core/tag_table/words.hpp"

namespace quarn_core::channel {

enum class ParamKind : std::uint8_t { string, int_, bool_, enum_ };

constexpr auto word_table(std::type_identity<ParamKind>) {
  return record::words<ParamKind>("string", "int", "bool", "enum");
}

struct ProtocolParamSpec {
  std::string key;  // the key in a channel's `params`
  std::string label;
  ParamKind type = ParamKind::string;
  bool required = false;
  std::optional<json::Value> default_value;
  std::vector<std::string> values;  // options of an enum parameter; empty accepts any text
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;
  std::string hint;

  friend bool operator==(const ProtocolParamSpec&, const ProtocolParamSpec&) = default;
};

struct AddressAreaSpec {
  std::string code;  // the address prefix that selects the area
  std::string label;
  std::vector<tag_table::DataType> allowed_types;  // empty: every type
  std::optional<std::uint64_t> min_offset;
  std::optional<std::uint64_t> max_offset;
  bool allow_bit = false;
  std::optional<std::uint8_t> max_bit;

  friend bool operator==(const AddressAreaSpec&, const AddressAreaSpec&) = default;
};

struct AddressRuleSpec {
  std::string pattern;
  std::string hint;  // the address form, quoted in messages
  std::vector<AddressAreaSpec> areas;
  std::map<std::string, std::uint32_t> step_by_type;  // data-type word -> address step
  bool required = false;

  friend bool operator==(const AddressRuleSpec&, const AddressRuleSpec&) = default;
};

struct ProtocolMeta {
  std::string protocol;
  std::string display_name;
  std::string description;
  std::vector<ProtocolParamSpec> conn_params;
  std::vector<tag_table::DataType> data_types;  // empty: every type
  std::optional<AddressRuleSpec> address_rule;
  bool supports_browse = false;

  friend bool operator==(const ProtocolMeta&, const ProtocolMeta&) = default;
};

}  // namespace quarn_core::channel
