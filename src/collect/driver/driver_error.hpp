#pragma once
// The one failure type of every driver (simulator, gateway client, driver
// plugins). Its text is the only form in which a driver failure is shown.

#include <fmt/format.h>

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace quarn_collect::driver {

class DriverError {
 public:
  enum class Kind { ReadOnly, InvalidConfig, Communication, Protocol };

  static DriverError ReadOnly() { return DriverError(Kind::ReadOnly, {}); }
  static DriverError InvalidConfig(std::string detail) {
    return DriverError(Kind::InvalidConfig, std::move(detail));
  }
  static DriverError Communication(std::string detail) {
    return DriverError(Kind::Communication, std::move(detail));
  }
  static DriverError Protocol(std::string detail) {
    return DriverError(Kind::Protocol, std::move(detail));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // Empty for ReadOnly.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string text() const;
  // ReadOnly forbidden, InvalidConfig invalid_input, Communication unavailable
  // (the gateway may answer later), Protocol internal (a reply that cannot be
  // read does not mend by waiting).
  [[nodiscard]] quarn_core::ErrorKind error_kind() const;
  // The text as the message, with the kind above.
  [[nodiscard]] quarn_core::Error to_error() const { return {error_kind(), text()}; }

  friend bool operator==(const DriverError&, const DriverError&) = default;

 private:
  DriverError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using DriverResult = std::expected<T, DriverError>;

std::ostream& operator<<(std::ostream& os, const DriverError& e);

}  // namespace quarn_collect::driver

template <>
struct fmt::formatter<quarn_collect::driver::DriverError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarn_collect::driver::DriverError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
