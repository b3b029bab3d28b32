/*
 * Keeps the model connection settings in one JSON file in the data directory: loads, replaces and
 * removes it, and builds the view shown to callers. Loading folds each kind of failure into "no
 * config", while saving and clearing report theirs. The settings are not validated here, so a
 * caller has to do that before saving. Reading and removal block on the disk and assert that they
 * are not on the loop thread.
 */
#include "agent/store/model_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "agent/model/validate.hpp"
#include "core/async/loop_thread.hpp"
#include "core/os/os_error.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/text/path_text.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::store {

namespace {

namespace stdfs = std::filesystem;
using model::AgentModelConfig;

// The file's bytes; none when it cannot be opened or read (missing, a folder).
std::optional<std::string> read_whole(const stdfs::path& file) {
  quarn_core::assert_not_on_loop("file read");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    // A folder can open without error on Linux and fails only here, so this branch also covers
    // that case.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

stdfs::path model_config_path(const stdfs::path& data_dir) { return data_dir / "agent-model.json"; }

std::optional<AgentModelConfig> load_model_config(const stdfs::path& data_dir) {
  const auto bytes = read_whole(model_config_path(data_dir));
  if (!bytes || !quarn_core::text::is_valid_utf8(*bytes)) return std::nullopt;
  auto config = quarn_core::record::from_text<AgentModelConfig>(*bytes);
  if (!config) return std::nullopt;
  // Settings with neither an address nor a model id count as none; one of the two is enough to
  // keep them.
  if (quarn_core::text::trim(config->model.base_url).empty() &&
      quarn_core::text::trim(config->model.model_id).empty())
    return std::nullopt;
  return std::move(*config);
}

quarn_core::Status save_model_config(const stdfs::path& data_dir, const AgentModelConfig& config) {
  return save_model_config(data_dir, config, quarn_core::fs::system_sync_calls());
}

// The caller supplies the sync calls; the overload above passes the system's own. A data directory
// that already exists is no error.
quarn_core::Status save_model_config(const stdfs::path& data_dir, const AgentModelConfig& config,
                                     const quarn_core::fs::SyncCalls& sync) {
  std::error_code ec;
  stdfs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(quarn_core::os::error(ec.value()));

  const std::string text = quarn_core::record::to_pretty(config);
  const stdfs::path file = model_config_path(data_dir);
  // Mode 0600 lets only the file's owner read and write it, which matters because the model
  // carries the user's key.
  auto written =
      quarn_core::fs::write_file_atomic(file, text, true, quarn_core::fs::ForcedMode{0600}, sync);
  if (written) return {};
  const auto& failure = written.error();
  const std::string path = quarn_core::text::path_text(failure.path);
  // The failed step picks the message, so a temporary file that could not be written is told apart
  // from a later failure to save.
  if (failure.step == quarn_core::fs::WriteStep::temporary_file)
    return std::unexpected(failure.cause.context(fmt::format("写入临时模型配置失败：{}", path)));
  return std::unexpected(failure.cause.context(fmt::format("保存模型配置失败：{}", path)));
}

quarn_core::Status clear_model_config(const stdfs::path& data_dir) {
  quarn_core::assert_not_on_loop("file removal");
  // A file that is already gone counts as success, so clearing twice is harmless.
  if (::unlink(model_config_path(data_dir).c_str()) != 0 && errno != ENOENT)
    return std::unexpected(quarn_core::os::error(errno));
  return {};
}

// Without a config the view holds its defaults. The key appears only as has_key and the address in
// its display form. Whether the model is configured is asked of the config, not taken from its
// presence. can_edit and can_apply_plan are false for every config, as nothing stored decides
// them.
model::ModelView view_model_config(const std::optional<AgentModelConfig>& config) {
  if (!config) return {};
  const model::Model& m = config->model;
  const model::ModelInfo info = model::view(m);
  return {.configured = config->is_configured(),
          .name = m.name,
          .api = m.api,
          .target = info.target,
          .model_id = m.model_id,
          .has_key = info.has_key,
          .allow_http = config->allow_http,
          .supports_tools = m.supports_tools,
          .context_tokens = info.context,
          .timeout_ms = m.timeout_ms,
          .updated_at = config->updated_at,
          .last_probe_ok = config->last_probe_ok,
          .last_probe_msg = config->last_probe_msg,
          .can_edit = false,
          .can_apply_plan = false};
}

}  // namespace quarn_agent::store
