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
  return detail_;
}

std::ostream& operator<<(std::ostream& os, const DriverError& e) { return os << e.text(); }

}  // namespace quarn_collect::driver
