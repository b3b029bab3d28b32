#include "design/validate/validate_screen.hpp"

namespace quarn_design::validate {

std::vector<std::string> validate_screen(const quarn_core::screen::Screen& /*screen*/) {
  return {};
}

}  // namespace quarn_design::validate
