/*
 * Turns errno values into errors; the form with a message builds the errno cause first, then wraps
 * it.
 */
#include "core/os/os_error.hpp"

#include <system_error>

namespace quarn_core::os {

std::string error_text(int errnum) { return std::generic_category().message(errnum); }

quarn_core::Error error(int errnum) { return quarn_core::Error(error_text(errnum)); }

quarn_core::Error error(std::string message, int errnum) {
  return error(errnum).context(std::move(message));
}

}  // namespace quarn_core::os
