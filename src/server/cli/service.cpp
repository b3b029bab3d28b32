/*
 * Chooses the error that a Windows-service command ends with. service_command_error visits the
 * command variant and each alternative yields its own text; Install goes through
 * service_unsupported_error, which names the platform, and Run through service_run_error. Nothing
 * here acts on a service.
 */
#include "server/cli/service.hpp"

#include <fmt/format.h>

namespace halvane::cli {

using quarn_core::Error;

std::string_view platform_short_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

ServiceOptions ServiceOptions::from_args(const Cli& line, const InstallArgs& args) {
  // Fields are filled by position, so this order must follow the declaration of ServiceOptions:
  // the two leading names are both strings, and swapping them would still compile. no_start is
  // negated into start_after_install.
  return ServiceOptions{args.service_name, args.display_name, line.config,   line.data_dir,
                        args.ulto_url,     line.listen,       !args.no_start};
}

Error service_unsupported_error() {
  return Error(fmt::format("Windows 服务安装命令仅支持在 Windows 上执行（当前平台：{}）",
                           platform_short_name()));
}

Error service_run_error(std::string_view, const std::optional<std::filesystem::path>&) {
  return Error("`service run` 仅由 Windows 服务管理器调用");
}

Error service_command_error(const Cli& line, const ServiceCommand& verb) {
  // There is no catch-all overload, so a new command alternative fails to compile until it is
  // given a text here.
  struct Visitor {
    const Cli& line;
    Error operator()(const service_command::Install& v) const {
      (void)ServiceOptions::from_args(line, v.args);
      return service_unsupported_error();
    }
    Error operator()(const service_command::Uninstall&) const {
      return Error("Windows 服务卸载命令仅支持在 Windows 上执行");
    }
    Error operator()(const service_command::Start&) const {
      return Error("Windows 服务启动命令仅支持在 Windows 上执行");
    }
    Error operator()(const service_command::Stop&) const {
      return Error("Windows 服务停止命令仅支持在 Windows 上执行");
    }
    Error operator()(const service_command::Restart&) const {
      return Error("Windows 服务重启命令仅支持在 Windows 上执行");
    }
    Error operator()(const service_command::Status&) const {
      return Error("Windows 服务状态查询仅支持在 Windows 上执行");
    }
    Error operator()(const service_command::Run& v) const {
      return service_run_error(v.service_name, line.config);
    }
  };
  return std::visit(Visitor{line}, verb);
}

}  // namespace halvane::cli
