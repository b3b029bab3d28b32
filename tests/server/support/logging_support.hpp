#pragma once
// Helpers of the logging tests: a forked child whose standard error is kept,
// and wall times for a local date under the manual clock's fixed offset.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace halvane_test {

struct ChildRun {
  int exit_code = -1;  // the child's status, or 128 + signal
  std::string stderr_text;
};

// Runs `body` in a forked child with standard error sent to a file; its return
// value is the exit status. The log pipeline is process-wide, so set-up tests
// run here to start from a clean process each time.
ChildRun run_in_child(const std::function<int()>& body);

// Epoch milliseconds of a local wall time under a clock offset from UTC.
std::int64_t local_ms(int y, unsigned m, unsigned d, int hh, int mm, int ss,
                      long utc_offset_sec = 8 * 3600);

// Names in a folder (empty when it cannot be listed).
std::set<std::string> names_in(const std::filesystem::path& dir);

std::vector<std::string> split_lines(const std::string& text);

}  // namespace halvane_test
