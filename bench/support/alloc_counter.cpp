// The replacements live in the same object as allocation_count(), so the
// linker takes them into exactly the programs that read the count.
#include "support/alloc_counter.hpp"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#pragma GCC diagnostic ignored \
    "-Wmismatched-new-delete"  // new and delete below pair malloc and free

namespace {

std::atomic<std::uint64_t> g_allocations{0};

// Traced chains go into one block taken with malloc, so tracing never
// allocates through operator new itself.
constexpr std::size_t kFrames = 24;
constexpr std::size_t kChains = 1 << 18;
struct Chain {
  std::array<void*, kFrames> frames;
  int size;
};
std::atomic<bool> g_tracing{false};
std::atomic<std::size_t> g_traced{0};
Chain* g_chains = nullptr;
// A word, not a byte: with this the only thread-local of a program, a
// one-byte one left the read-only range after relocation starting in a hole
// of the linked layout, and the program failed to load.
thread_local std::uintptr_t t_in_trace = 0;

void trace() noexcept {
  if (t_in_trace) return;
  const std::size_t i = g_traced.fetch_add(1, std::memory_order_relaxed);
  if (i >= kChains) return;
  t_in_trace = 1;
  Chain& c = g_chains[i];
  c.size = backtrace(c.frames.data(), static_cast<int>(kFrames));
  t_in_trace = 0;
}

void count() noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (g_tracing.load(std::memory_order_relaxed)) trace();
}

// Every function (inlined ones first, innermost first) at each address, by
// one addr2line run per object.
std::map<void*, std::vector<std::string>> symbolize(const std::vector<void*>& addresses) {
  std::map<std::string, std::vector<std::pair<void*, std::uintptr_t>>> by_object;
  for (void* a : addresses) {
    Dl_info info{};
    if (dladdr(a, &info) == 0 || info.dli_fname == nullptr) continue;
    // A return address points after the call: step back into it.
    const auto offset = reinterpret_cast<std::uintptr_t>(a) -
                        reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
    std::string object = info.dli_fname;
    if (!object.starts_with('/')) {
      // The program itself, named as it was started: a later chdir breaks that name.
      std::array<char, 4096> exe{};
      const auto n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
      if (n > 0) object.assign(exe.data(), static_cast<std::size_t>(n));
    }
    by_object[object].emplace_back(a, offset);
  }
  std::map<void*, std::vector<std::string>> out;
  for (const auto& [object, list] : by_object) {
    char path[] = "/tmp/alloc_sites_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) continue;
    FILE* f = fdopen(fd, "w");
    for (const auto& [a, offset] : list) std::fprintf(f, "0x%zx\n", static_cast<std::size_t>(offset));
    std::fclose(f);
    const std::string cmd = "addr2line -C -f -i -a -e '" + object + "' < " + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::size_t at = 0;
    std::vector<std::string>* current = nullptr;
    char line[4096];
    bool function_line = true;
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      if (s.starts_with("0x")) {
        current = at < list.size() ? &out[list[at++].first] : nullptr;
        function_line = true;
        continue;
      }
      if (current == nullptr) continue;
      if (function_line) {
        current->push_back(s);
      } else if (!current->empty()) {
        const auto slash = s.rfind('/');
        current->back() += "  " + (slash == std::string::npos ? s : s.substr(slash + 1));
      }
      function_line = !function_line;
    }
    if (p != nullptr) pclose(p);
    unlink(path);
  }
  return out;
}

bool library_frame(const std::string& f) {
  return f.starts_with("operator new") || f.starts_with("std::") || f.starts_with("__gnu_cxx") ||
         f.starts_with("void std::") || f.starts_with("(anonymous namespace)::count") ||
         f.starts_with("(anonymous namespace)::trace") || f.starts_with("??") ||
         f.find("alloc_counter.cpp") != std::string::npos ||
         f.find("/usr/include/c++") != std::string::npos;
}

}  // namespace

namespace halvane_bench {

std::uint64_t allocation_count() noexcept { return g_allocations.load(std::memory_order_relaxed); }

void trace_allocations(bool on) noexcept {
  if (on && g_chains == nullptr) {
    g_chains = static_cast<Chain*>(std::malloc(sizeof(Chain) * kChains));
    if (g_chains == nullptr) return;
    std::array<void*, 2> warm{};
    t_in_trace = 1;
    backtrace(warm.data(), 2);
    t_in_trace = 0;
  }
  if (on) g_traced.store(0);
  g_tracing.store(on, std::memory_order_relaxed);
}

void print_allocation_sites(std::size_t top, std::size_t depth) {
  const std::size_t traced = std::min(g_traced.load(), kChains);
  std::vector<void*> addresses;
  for (std::size_t i = 0; i < traced; ++i)
    for (int k = 0; k < g_chains[i].size; ++k) addresses.push_back(g_chains[i].frames[k]);
  std::ranges::sort(addresses);
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  const auto names = symbolize(addresses);
  std::map<std::string, std::size_t> sites;
  for (std::size_t i = 0; i < traced; ++i) {
    std::string key;
    std::size_t kept = 0;
    for (int k = 0; k < g_chains[i].size && kept < depth; ++k) {
      const auto it = names.find(g_chains[i].frames[k]);
      if (it == names.end()) continue;
      for (const std::string& f : it->second) {
        if (library_frame(f) || kept >= depth) continue;
        key += (kept == 0 ? "  " : "\n      <- ") + f;
        ++kept;
      }
    }
    ++sites[key];
  }
  std::vector<std::pair<std::size_t, std::string>> ranked;
  for (auto& [key, n] : sites) ranked.emplace_back(n, key);
  std::ranges::sort(ranked, std::greater<>{});
  std::fprintf(stderr, "%zu allocations traced, %zu sites\n", traced, ranked.size());
  for (std::size_t i = 0; i < std::min(top, ranked.size()); ++i)
    std::fprintf(stderr, "%7zu %s\n", ranked[i].first, ranked[i].second.c_str());
}

}  // namespace halvane_bench

void* operator new(std::size_t n) {
  count();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  count();
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
