#pragma once
// PATH set (or unset, given nothing) for one scope and put back as it was.

#include <optional>
#include <string>

namespace halvane_test {

class PathVar {
 public:
  explicit PathVar(std::optional<std::string> value);
  ~PathVar();
  PathVar(const PathVar&) = delete;
  PathVar& operator=(const PathVar&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace halvane_test
