#include "server/backup_api/refusals.hpp"

#include <fmt/format.h>

namespace halvane::backup_api {

std::string manage_refusal(std::string_view action) {
  return fmt::format("{}只能在服务端本机上操作（会在服务端主机上建目录或弹窗口）。", action);
}

quarn_core::Error full_text(const quarn_core::Error& error) {
  return error.context(error.kind(), error.joined());
}

}  // namespace halvane::backup_api
