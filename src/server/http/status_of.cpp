/*
 * Turns an error into its HTTP status: the Error overload passes its kind to the switch, which
 * holds the whole table.
 */
#include "server/http/status_of.hpp"

namespace halvane::http {

unsigned status_of(quarn_core::ErrorKind kind) {
  using quarn_core::ErrorKind;
  switch (kind) {
    case ErrorKind::internal:
      return 500;
    case ErrorKind::invalid_input:
      return 400;
    case ErrorKind::forbidden:
      return 403;
    case ErrorKind::not_found:
      return 404;
    case ErrorKind::conflict:
      return 409;
    case ErrorKind::gone:
      return 410;
    case ErrorKind::too_large:
      return 413;
    case ErrorKind::unavailable:
      return 503;
    case ErrorKind::unauthenticated:
      return 401;
    case ErrorKind::rate_limited:
      return 429;
    case ErrorKind::upstream:
      return 502;
  }
  // The switch has no default, so a compiler can warn about an unlisted kind; a value outside the
  // enumerators ends here.
  return 500;
}

unsigned status_of(const quarn_core::Error& error) { return status_of(error.kind()); }

}  // namespace halvane::http
