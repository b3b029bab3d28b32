#pragma once
// The one merge behind saving and testing the model connection: a submitted
// form becomes complete settings, the stored key goes over only to the same
// address, and the last test result only while the tested service stays the
// same. Plain functions: no HTTP, no files.
#include <optional>
#include <string_view>

#include "agent/model/call_types.hpp"
#include "agent/model/model.hpp"
#include "agent/model/save_model_req.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace halvane::agent_api {

inline constexpr std::string_view kDefaultModelName = "兼容模型";
inline constexpr std::string_view kKeyForNewAddress =
    "换了接口地址要重新填一次密钥，避免把旧密钥发给新地址";

// The settings to save or test, stamped with the local time of `clock`; an
// invalid_input refusal with the form check's message or the key rule.
[[nodiscard]] quarn_core::Result<quarn_agent::model::AgentModelConfig> check_model_settings(
    const quarn_agent::model::SaveModelReq& request,
    const std::optional<quarn_agent::model::AgentModelConfig>& stored,
    const quarn_core::Clock& clock);

// Whether two settings name one service: the same trimmed base URL and model
// id, and exactly the same protocol word.
[[nodiscard]] bool same_service(const quarn_agent::model::Model& a,
                                const quarn_agent::model::Model& b);

// The connection test of the settings' model; blocks (the blocking pool's work).
[[nodiscard]] quarn_agent::model::ProbeReport model_probe_task(
    const quarn_agent::model::AgentModelConfig& config);

}  // namespace halvane::agent_api
