/*
 * Turns a submitted model form into complete settings, using the stored ones only for the key and
 * the last test result. Text is trimmed and defaults filled in first, then the form is validated,
 * then the key is settled, and only then is the result built. A refusal at any step returns before
 * there are settings to save.
 */
#include "server/agent_api/model_settings.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "agent/model/calls.hpp"
#include "agent/model/validate.hpp"
#include "core/text/white_space.hpp"

namespace halvane::agent_api {
namespace {

using quarn_agent::model::AgentModelConfig;
using quarn_agent::model::Model;
using quarn_agent::model::ModelForm;
using quarn_core::text::trim;

constexpr std::array<std::uint32_t, 5> kContextTiers = {32000, 128000, 200000, 400000, 1000000};
constexpr std::uint32_t kFallbackContext = 128000;
constexpr std::string_view kDefaultApi = "chat-completions";

}  // namespace

// The protocol word is compared untrimmed; check_model_settings trims it before storing.
bool same_service(const Model& a, const Model& b) {
  return trim(a.base_url) == trim(b.base_url) && trim(a.model_id) == trim(b.model_id) &&
         a.api == b.api;
}

quarn_core::Result<AgentModelConfig> check_model_settings(
    const quarn_agent::model::SaveModelReq& request, const std::optional<AgentModelConfig>& stored,
    const quarn_core::Clock& clock) {
  std::string name(trim(request.name));
  if (name.empty()) name = std::string(trim(request.model_id));
  if (name.empty()) name = std::string(kDefaultModelName);
  std::string api(trim(request.api));
  if (api.empty()) api = std::string(kDefaultApi);
  // A size outside the list is replaced, not refused: 200000 stays, while 64000 becomes 128000.
  const std::uint32_t context =
      std::ranges::find(kContextTiers, request.context_tokens) != kContextTiers.end()
          ? request.context_tokens
          : kFallbackContext;
  const std::string base_url(trim(request.base_url));

  ModelForm form;
  form.name = name;
  form.api = api;
  form.base_url = base_url;
  form.key = std::string(trim(request.key));
  form.model_ids = {std::string(trim(request.model_id))};
  form.context_tiers = {context};
  form.context_tokens = context;
  form.timeout_ms = request.timeout_ms;
  form.supports_tools = request.supports_tools;
  form.allow_http = request.allow_http;
  auto ids = quarn_agent::model::validate(form);
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (ids->empty())
    return quarn_core::fail(quarn_core::ErrorKind::internal, "模型 ID 校验没有给出结果");

  std::string key = form.key;
  // A blank key means "keep the old one". At the same address the stored key is copied; at another
  // address the form is refused if a key was stored, and goes on with an empty key if none was.
  // Addresses are compared as trimmed text, so an added trailing slash counts as a new one.
  if (key.empty() && stored) {
    if (trim(stored->model.base_url) == base_url) {
      key = stored->model.key;
    } else if (!stored->model.key.empty()) {
      return quarn_core::fail(quarn_core::ErrorKind::invalid_input,
                              std::string(kKeyForNewAddress));
    }
  }

  AgentModelConfig out;
  Model& m = out.model;
  m.id = "default";
  m.name = std::move(name);
  m.api = std::move(api);
  m.base_url = base_url;
  m.key = std::move(key);
  m.model_id = ids->front();
  m.enabled = true;
  m.context_tokens = context;
  m.context_tiers = {context};
  m.supports_tools = request.supports_tools;
  m.supports_images = false;
  m.timeout_ms = request.timeout_ms;
  out.allow_http = request.allow_http;
  out.updated_at = quarn_core::local_date_time_text(clock.local_now());
  // Name, key and timeout play no part in the comparison, so editing them keeps the last test
  // result; a new address, model id or protocol leaves it at its default.
  if (stored && same_service(stored->model, m)) {
    out.last_probe_ok = stored->last_probe_ok;
    out.last_probe_msg = stored->last_probe_msg;
  }
  return out;
}

quarn_agent::model::ProbeReport model_probe_task(const AgentModelConfig& config) {
  return quarn_agent::model::probe(config.model);
}

}  // namespace halvane::agent_api
