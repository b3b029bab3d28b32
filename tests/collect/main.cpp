// The collect tests run in a fixed time zone, so local-time expectations hold
// on any machine. This main replaces the one of gtest_main, whose archive
// member is then never pulled in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  setenv("TZ", "CST-8", 1);
  tzset();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
