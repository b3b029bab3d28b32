/*
 * Writes a fresh configuration file: the defaults are computed, the command-line options laid over
 * them, and the rendered text is written in one atomic step. The existence check comes first, so a
 * refusal leaves the disk untouched.
 */
#include "server/main/init_config.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <system_error>

#include "server/main/config_template.hpp"
#include "server/main/server_config.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/text/path_text.hpp"

namespace halvane::main {

namespace fs = std::filesystem;

quarn_core::Status init_config(const cli::command::InitConfig& cmd, const cli::Cli& line,
                               const Environment& env, std::ostream& out) {
  const std::string shown = text::path_text(cmd.out);
  struct stat st {};
  // Anything that stat finds at the path counts as existing, a directory included; --force skips
  // the refusal.
  if (::stat(cmd.out.c_str(), &st) == 0 && !cmd.force)
    return quarn_core::fail(fmt::format("配置文件 {} 已存在（如需覆盖请加 --force）", shown));

  // The defaults depend on `env`, so a QUARN_DATA_DIR set now reaches the rendered settings unless
  // --data-dir replaces it.
  ServerConfig cfg = ServerConfig::defaults(env);
  if (line.listen) cfg.listen = *line.listen;
  if (line.data_dir) cfg.data_dir = *line.data_dir;

  // A bare name such as "config.toml" has an empty parent, and there is then no folder to create.
  if (const fs::path parent = cmd.out.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return quarn_core::fail(ec.message());
  }

  auto written = quarn_core::fs::write_file_atomic(cmd.out, render_config(cfg), true);
  if (!written) return std::unexpected(std::move(written.error()));
  out << fmt::format("已生成配置文件：{}\n", shown);
  return {};
}

}  // namespace halvane::main
