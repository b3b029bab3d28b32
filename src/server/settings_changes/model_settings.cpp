/*
 * Turns the console's form into complete model settings, and keeps the stored file in step with
 * saves, clears and test outcomes. Saving and testing share one merge, check_model_settings, which
 * works on values alone and leaves the file to its callers. A save merges inside the file edit. A
 * test reads the file, calls the model with no edit open, then opens a second edit to record the
 * outcome, so it compares services again before it writes.
 */
#include "server/settings_changes/model_settings.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include <mutex>

#include "agent/model/calls.hpp"
#include "agent/model/validate.hpp"
#include "agent/store/model_config.hpp"
#include "core/async/run_blocking.hpp"
#include "core/fs/edit_record_file.hpp"
#include "core/text/white_space.hpp"

namespace halvane::settings_changes {
namespace {

using quarn_agent::model::AgentModelConfig;
using quarn_agent::model::Model;
using quarn_agent::model::ModelForm;
using quarn_core::text::trim;

constexpr std::array<std::uint32_t, 5> kContextTiers = {32000, 128000, 200000, 400000, 1000000};
constexpr std::uint32_t kFallbackContext = 128000;
constexpr std::string_view kDefaultApi = "chat-completions";

namespace fs = quarn_core::fs;
using Stored = std::optional<AgentModelConfig>;

// The file as the edits see it: none stands for a missing or damaged file.
fs::RecordFile<Stored> settings_file(const std::filesystem::path& data_dir) {
  // The callbacks hold their own copy of the folder, so the returned record stays usable after the
  // caller's reference is gone.
  return {.path = quarn_agent::store::model_config_path(data_dir),
          .load = [data_dir] { return quarn_agent::store::load_model_config(data_dir); },
          .save = [data_dir](const Stored& config) -> quarn_core::Status {
            // Saving none deletes the file, the counterpart of load answering none for a missing
            // one.
            if (!config)
              return fs::remove_file_if_present(quarn_agent::store::model_config_path(data_dir));
            return quarn_agent::store::save_model_config(data_dir, *config);
          },
          .lock = nullptr};
}

}  // namespace

// Name, key and timeout play no part: settings that differ only there still count as one service
// and share a test result.
bool same_service(const Model& a, const Model& b) {
  return trim(a.base_url) == trim(b.base_url) && trim(a.model_id) == trim(b.model_id) &&
         a.api == b.api;
}

quarn_core::Result<AgentModelConfig> check_model_settings(
    const quarn_agent::model::SaveModelReq& request, const std::optional<AgentModelConfig>& stored,
    const quarn_core::Clock& clock) {
  // A name of blanks with model ID "m1" is stored as "m1"; the default name is reached only when
  // both are blank.
  std::string name(trim(request.name));
  if (name.empty()) name = std::string(trim(request.model_id));
  if (name.empty()) name = std::string(kDefaultModelName);
  std::string api(trim(request.api));
  if (api.empty()) api = std::string(kDefaultApi);
  // Only an exact tier is kept, nothing is rounded: 200000 stays 200000, while 150000 or 0 becomes
  // 128000.
  const std::uint32_t context =
      std::ranges::find(kContextTiers, request.context_tokens) != kContextTiers.end()
          ? request.context_tokens
          : kFallbackContext;
  const std::string base_url(trim(request.base_url));

  // The validator gets the trimmed values with their defaults filled in, so what it checks is what
  // gets stored. The form can hold several model IDs and tiers; these settings describe one model,
  // so each list has one entry.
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
  // ids->front() below needs at least one entry.
  if (ids->empty())
    return quarn_core::fail(quarn_core::ErrorKind::internal, "模型 ID 校验没有给出结果");

  // A blank key means "keep the stored one". With "k1" stored for address A, a blank key sent with
  // A gives "k1" and with B is refused. If the stored key is empty too, B goes on with an empty
  // key, as there is nothing to leak. The model ID does not matter here.
  std::string key = form.key;
  if (key.empty() && stored) {
    if (trim(stored->model.base_url) == base_url) {
      key = stored->model.key;
    } else if (!stored->model.key.empty()) {
      return quarn_core::fail(quarn_core::ErrorKind::invalid_input, std::string(kKeyForNewAddress));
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
  // Runs after m, a reference into out, has all its fields, since same_service reads the new
  // address, model ID and protocol from it. A new model ID at the same address therefore keeps the
  // key but loses the last test result.
  if (stored && same_service(stored->model, m)) {
    out.last_probe_ok = stored->last_probe_ok;
    out.last_probe_msg = stored->last_probe_msg;
  }
  return out;
}

quarn_agent::model::ProbeReport model_probe_task(const AgentModelConfig& config) {
  return quarn_agent::model::probe(config.model);
}

// The merge runs inside the edit, so the key and test result it carries over come from the file as
// it is at that moment, not from an earlier read that another change may have overtaken.
quarn_core::Result<AgentModelConfig> save_model_settings(
    const std::filesystem::path& data_dir, const quarn_agent::model::SaveModelReq& form,
    const quarn_core::Clock& clock) {
  auto saved = fs::edit_record_file(settings_file(data_dir),
                                    [&](Stored& stored) -> quarn_core::Result<fs::Edit> {
                                      auto merged = check_model_settings(form, stored, clock);
                                      if (!merged)
                                        return std::unexpected(std::move(merged.error()));
                                      stored = std::move(*merged);
                                      return fs::Edit::write;
                                    });
  if (!saved) return std::unexpected(std::move(saved.error()));
  // The edited record is itself an optional, hence the second star. It holds a value because the
  // callback fills it before answering write.
  return std::move(**saved);
}

quarn_core::Status clear_model_settings(const std::filesystem::path& data_dir) {
  return fs::remove_record_file(settings_file(data_dir));
}

// The folder and the form are taken by value, so they live in the coroutine across its
// suspensions. The clock is only a reference and has to stay alive until the merge is done.
quarn_core::Async<quarn_core::Result<quarn_agent::model::ProbeReport>> probe_model_settings(
    std::filesystem::path data_dir, std::optional<quarn_agent::model::SaveModelReq> form,
    const quarn_core::Clock& clock) {
  const Stored stored = co_await quarn_core::run_blocking(
      [&] { return quarn_agent::store::load_model_config(data_dir); });
  // One of the two fields is enough: a half-filled form goes to the merge and gets its refusal,
  // instead of quietly testing the stored service.
  const bool names_service =
      form && (!trim(form->base_url).empty() || !trim(form->model_id).empty());
  AgentModelConfig tested;
  if (!names_service) {
    if (!stored || !stored->is_configured())
      co_return quarn_core::fail(quarn_core::ErrorKind::invalid_input,
                                 std::string(kNothingToProbe));
    tested = *stored;
  } else {
    auto merged = check_model_settings(*form, stored, clock);
    if (!merged) co_return std::unexpected(std::move(merged.error()));
    tested = std::move(*merged);
  }

  auto report = co_await quarn_core::run_guarded(quarn_agent::model::model_call_pool(),
                                                 kProbeThreadFailed,
                                                 [&] { return model_probe_task(tested); });
  // Only a test that could not run ends here. One that ran and failed is a report with ok false,
  // and is recorded below like a success.
  if (!report) co_return std::unexpected(std::move(report.error()));

  // The test took its time: a save made meanwhile wins.
  co_await quarn_core::run_blocking([&] {
    (void)fs::edit_record_file(settings_file(data_dir),
                               [&](Stored& current) -> quarn_core::Result<fs::Edit> {
                                 // The settings may have been cleared or pointed at another
                                 // service during the test. If A was tested and B saved meanwhile,
                                 // the file stays as B's save left it.
                                 if (!current || !same_service(current->model, tested.model))
                                   return fs::Edit::keep;
                                 current->last_probe_ok = report->ok;
                                 current->last_probe_msg = report->message;
                                 // The report's finding replaces the stored tool setting, whatever
                                 // the form had chosen.
                                 current->model.supports_tools = report->accepts_tools;
                                 return fs::Edit::write;
                               });
  });
  co_return std::move(*report);
}

}  // namespace halvane::settings_changes
