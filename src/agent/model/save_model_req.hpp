#pragma once
// The body with which the console submits the model connection settings
// (save and probe). Every key has a default, so `{}` and `[]` both decode.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"

namespace quarn_agent::model {

struct SaveModelReq {
  std::string name;
  std::string api = "chat-completions";
  std::string base_url;
  std::string key;  // the user's secret: held as given, never quoted in a message
  std::string model_id;
  bool allow_http = false;
  bool supports_tools = true;
  std::uint32_t context_tokens = 128000;
  std::optional<std::uint64_t> timeout_ms;

  friend bool operator==(const SaveModelReq&, const SaveModelReq&) = default;
};

constexpr auto record_table(std::type_identity<SaveModelReq>) {
  namespace r = quarn_core::record;
  using R = SaveModelReq;
  return r::table<R>("SaveModelReq", r::defaulted("name", &R::name),
                     r::defaulted("api", &R::api),
                     r::defaulted("base_url", &R::base_url), r::defaulted("key", &R::key),
                     r::defaulted("model_id", &R::model_id),
                     r::defaulted("allow_http", &R::allow_http),
                     r::defaulted("supports_tools", &R::supports_tools),
                     r::defaulted("context_tokens", &R::context_tokens),
                     r::optional_defaulted("timeout_ms", &R::timeout_ms));
}

}  // namespace quarn_agent::model
