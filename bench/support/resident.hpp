#pragma once
// This process's resident size, for the benchmarks that bound what a call
// holds in memory: a line of /proc/self/status and the rise of the
// high-water mark while one call runs.

#include <malloc.h>

#include <fstream>
#include <string>
#include <string_view>

namespace halvane_bench {

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in KiB; 0 when absent.
inline long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}

// Restarts the high-water mark at the present resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// How far the resident size rises while `fn` runs once, in MiB. Free heap
// pages are given back first, so that reusing them counts too.
template <class Fn>
double peak_growth_mib(Fn&& fn) {
  ::malloc_trim(0);
  const long before = status_kib("VmRSS:");
  reset_peak();
  fn();
  const long after = status_kib("VmHWM:");
  return static_cast<double>(after - before) / 1024.0;
}

}  // namespace halvane_bench
