/*
 * Two preprocessor ladders each pick one word literal, so the platform text is settled at compile
 * time.
 */
#include "server/about/health_info.hpp"

// Taken from the compiler's target, so a cross build names its own target.
#if defined(__APPLE__)
#define HALVANE_OS_WORD "macos"
#elif defined(__linux__)
#define HALVANE_OS_WORD "linux"
#elif defined(_WIN32)
#define HALVANE_OS_WORD "windows"
#elif defined(__FreeBSD__)
#define HALVANE_OS_WORD "freebsd"
#else
#define HALVANE_OS_WORD "unknown"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define HALVANE_CPU_WORD "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define HALVANE_CPU_WORD "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define HALVANE_CPU_WORD "x86"
#elif defined(__arm__)
#define HALVANE_CPU_WORD "arm"
#elif defined(__riscv) && __riscv_xlen == 64
#define HALVANE_CPU_WORD "riscv64"
#else
#define HALVANE_CPU_WORD "unknown"
#endif

namespace halvane::about {

// Adjacent literals merge into one, so a 64-bit ARM Linux build returns "linux-aarch64"; the view
// points at static storage and stays valid for the whole run.
std::string_view build_platform() { return HALVANE_OS_WORD "-" HALVANE_CPU_WORD; }

}  // namespace halvane::about

#undef HALVANE_OS_WORD
#undef HALVANE_CPU_WORD
