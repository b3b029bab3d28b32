/*
 * Checks that the reported path is the running test program, and that scoped overrides replace it,
 * nest, and give way in turn until the real path is back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/exe_path.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_platform::exe_path;
using quarn_platform::ExePathOverride;

TEST(ExePath, IsThisProgramAndOverridesNest) {
  const auto real = exe_path();
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_TRUE(real->is_absolute());
  EXPECT_EQ(real->filename(), "platform_tests");
  EXPECT_TRUE(fs::equivalent(*real, "/proc/self/exe"));
  {
    const ExePathOverride outer(fs::path("/opt/halvane/bin/halvane-bin"));
    EXPECT_EQ(exe_path(), fs::path("/opt/halvane/bin/halvane-bin"));
    {
      // An override may also hold an error, which hides the outer path until this scope ends.
      const ExePathOverride unknown(
          std::unexpected(std::error_code(ENOENT, std::generic_category())));
      EXPECT_FALSE(exe_path());
    }
    EXPECT_EQ(exe_path(), fs::path("/opt/halvane/bin/halvane-bin"));
  }
  EXPECT_EQ(exe_path(), real);
}

}  // namespace
