#pragma once
// Sets the process's time zone (TZ) for the life of the object and restores
// the previous setting after. gtest runs the tests of a program one after
// another, so a test may own the zone for its whole body.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace halvane_test {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(zone);
  }
  ~ScopedTimeZone() {
    if (old_)
      set(*old_);
    else {
      unsetenv("TZ");
      tzset();
    }
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  // Switches to another zone; the one before the object still comes back.
  void set(const std::string& zone) {
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace halvane_test
