/*
 * Picks the home folder; a blank or invalid HOME falls through to USERPROFILE.
 */
#include "platform/user_paths.hpp"

namespace quarn_platform {

std::optional<std::string> home_folder(const Environment& env) {
  if (auto home = env.text("HOME")) return home;
  return env.text("USERPROFILE");
}

}  // namespace quarn_platform
