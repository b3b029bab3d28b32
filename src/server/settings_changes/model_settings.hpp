#pragma once
// The model settings file agent-model.json and its three changes: a save of
// the console's form, a clear, and the outcome of a connection test. Every
// change is one edit of the file under its own lock (core/fs/edit_record_file),
// so a save made while a test runs is never undone by the test's record.
//
// The merge behind saving and testing: a submitted form becomes complete
// settings, the stored key goes over only to the same address, and the last
// test result only while the tested service stays the same.
#include <filesystem>
#include <optional>
#include <string_view>

#include "agent/model/call_types.hpp"
#include "agent/model/model.hpp"
#include "agent/model/save_model_req.hpp"
#include "core/async/async.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace halvane::settings_changes {

inline constexpr std::string_view kDefaultModelName = "兼容模型";
inline constexpr std::string_view kKeyForNewAddress =
    "换了接口地址要重新填一次密钥，避免把旧密钥发给新地址";
inline constexpr std::string_view kNothingToProbe = "请先填写接口地址与模型 ID 后再测试";
inline constexpr std::string_view kProbeThreadFailed = "测试模型连接线程异常";

// The settings to save or test, stamped with the local time of `clock`; an
// invalid_input refusal with the form check's message or the key rule.
// Plain function: no files.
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

// Merges the form with the stored settings and saves the result; answers the
// saved settings. A refused form leaves the file alone; a failed save is the
// store's internal error. Blocks.
[[nodiscard]] quarn_core::Result<quarn_agent::model::AgentModelConfig> save_model_settings(
    const std::filesystem::path& data_dir, const quarn_agent::model::SaveModelReq& form,
    const quarn_core::Clock& clock);

// Removes the settings file; a missing one is success. Blocks.
[[nodiscard]] quarn_core::Status clear_model_settings(const std::filesystem::path& data_dir);

// Tests the submitted service, or the stored settings when the form names
// none (a form with only a key tests what is stored, never the new key), on
// the model-call pool. The outcome then goes into the settings as they are
// now, only while they still name the tested service, the save time kept; a
// record that cannot be written is no failure. Refusals: invalid_input
// kNothingToProbe with nothing stored, the merge's refusals; a test that
// threw is internal: kProbeThreadFailed, "：" and what it threw.
[[nodiscard]] quarn_core::Async<quarn_core::Result<quarn_agent::model::ProbeReport>>
probe_model_settings(std::filesystem::path data_dir,
                     std::optional<quarn_agent::model::SaveModelReq> form,
                     const quarn_core::Clock& clock);

}  // namespace halvane::settings_changes
