/*
 * Remembers whether PATH existed as well as its value, so an unset PATH is unset again, not left
 * empty.
 */
#include "support/path_var.hpp"

#include <cstdlib>

namespace halvane_test {

PathVar::PathVar(std::optional<std::string> value) {
  if (const char* old = std::getenv("PATH")) old_ = old;
  if (value)
    ::setenv("PATH", value->c_str(), 1);
  else
    ::unsetenv("PATH");
}

PathVar::~PathVar() {
  if (old_)
    ::setenv("PATH", old_->c_str(), 1);
  else
    ::unsetenv("PATH");
}

}  // namespace halvane_test
