/*
 * Checks that run_logged_panic returns false when its callable throws, be it a std::exception or a
 * plain int, and true when it returns, so later runs still happen.
 */
#include "panic_guard/panic_guard.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(PanicGuard, AFaultingTickIsContainedAndTheNextRuns) {
  int runs = 0;
  EXPECT_FALSE(run_logged_panic("attachment_cleanup", [&] {
    ++runs;
    throw std::runtime_error("disk on fire");
  }));
  EXPECT_FALSE(run_logged_panic("attachment_cleanup", [&] {
    ++runs;
    throw 42;
  }));
  EXPECT_TRUE(run_logged_panic("attachment_cleanup", [&] { ++runs; }));
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace orvo
