/*
 * Produces the commented configuration file by filling a fixed template through fmt. The template
 * supplies the quotes around text values, so each value is escaped before it goes in; the
 * retention days go in bare, as a number.
 */
#include "server/main/config_template.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json/escape.hpp"

#include "core/text/white_space.hpp"
#include "server/text/path_text.hpp"

namespace halvane::main {

// fmt parses this text: a literal brace must be doubled, and each named field needs its fmt::arg
// in render_config. A mismatch shows only at run time, as an exception.
const std::string_view CONFIG_TEMPLATE =
    "# Halvane 服务端配置文件（独立存放于数据目录，不存于程序安装目录）\n"
    "# 修改后重启服务即可生效。\n"
    "\n"
    "# HTTP / WebSocket / MCP 监听地址：\n"
    "# - 仅本机访问：127.0.0.1:8620\n"
    "# - 车间大屏 / 局域网访问：0.0.0.0:8620\n"
    "listen = \"{listen}\"\n"
    "\n"
    "# 独立数据目录（存放工程画面、点表、报警库、历史库、OEE 与运行日志）。\n"
    "# 遵循架构决策 D05：请勿将数据目录放在应用安装目录内。\n"
    "data_dir = \"{data_dir}\"\n"
    "\n"
    "# 运行日志级别（error / warn / info / debug）\n"
    "log_level = \"{log_level}\"\n"
    "\n"
    "# 日志文件保留天数（存于 <data_dir>/logs/quarn-YYYY-MM-DD.log）\n"
    "log_retention_days = {log_retention_days}\n";

std::string toml_basic_escape(std::string_view s) {
  // JSON's escapes are valid in TOML basic strings; TOML also wants DEL escaped.
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is flushed too. For "a", DEL, "b", step 1
  // appends "a" and the escape, and step 3 appends "b".
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '\x7f') continue;
    quarn_core::json::append_escaped(out, s.substr(start, i - start));
    if (i < s.size()) out += "\\u007f";
    start = i + 1;
  }
  return out;
}

std::string render_config(const ServerConfig& cfg) {
  std::string data_dir = text::path_text(cfg.data_dir);
  // Done before escaping, which would double each backslash.
  std::replace(data_dir.begin(), data_dir.end(), '\\', '/');
  const std::string level =
      quarn_core::text::to_utf8_lossy(quarn_core::text::trim_white_space(cfg.log_level));
  return fmt::format(fmt::runtime(CONFIG_TEMPLATE),
                     fmt::arg("listen", toml_basic_escape(cfg.listen.to_string())),
                     fmt::arg("data_dir", toml_basic_escape(data_dir)),
                     fmt::arg("log_level", toml_basic_escape(level)),
                     fmt::arg("log_retention_days", cfg.log_retention_days));
}

}  // namespace halvane::main
