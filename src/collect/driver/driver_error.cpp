/*
 * Maps a driver failure's kind to the text shown and to the core error kind. Both switches name
 * all four kinds and have no default, so compiler warnings can point out a kind added later but
 * not handled.
 */
#include "collect/driver/driver_error.hpp"

#include <ostream>

namespace quarn_collect::driver {

std::string DriverError::text() const {
  switch (kind_) {
    case Kind::ReadOnly:
      return "现阶段为只读模式，禁止向设备写入点位值（D02）";
    case Kind::InvalidConfig:
      return "驱动配置无效：" + detail_;
    case Kind::Communication:
      return "通讯断开或超时：" + detail_;
    case Kind::Protocol:
      return "协议解析失败：" + detail_;
  }
  // Reached only by a value outside the enumerators; the detail then stands without a prefix.
  return detail_;
}

quarn_core::ErrorKind DriverError::error_kind() const {
  using quarn_core::ErrorKind;
  switch (kind_) {
    case Kind::ReadOnly:
      return ErrorKind::forbidden;
    case Kind::InvalidConfig:
      return ErrorKind::invalid_input;
    case Kind::Communication:
      return ErrorKind::unavailable;
    case Kind::Protocol:
      return ErrorKind::internal;
  }
  return ErrorKind::internal;
}

std::ostream& operator<<(std::ostream& os, const DriverError& e) { return os << e.text(); }

}  // namespace quarn_collect::driver
