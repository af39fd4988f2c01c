/*
 * Runs whole schedules in real time, counting the waits waitedAgain grants and checking that they
 * took at least their sum.
 */
#include "retry.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// The number of waits a schedule makes before it is up, and how long they took.
unsigned waitsOf(Retry retry, std::chrono::milliseconds* took) {
  auto started = std::chrono::steady_clock::now();
  unsigned waits = 0;
  while (waitedAgain(&retry)) ++waits;
  *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return waits;
}

TEST(Retry, TheScheduleForAMomentDoublesFromTenMillisecondsForAboutOneAndAThirdSeconds) {
  std::chrono::milliseconds took;
  // 10, 20, 40, 80, 160, 320 and 640 ms.
  EXPECT_EQ(waitsOf(Retry(), &took), 7u);
  EXPECT_GE(took.count(), 1270);
  // The upper bound is loose because a sleep may overrun on a busy machine.
  EXPECT_LT(took.count(), 10000);
}

TEST(Retry, ASteadyScheduleWaitsAlikeUntilItsBound) {
  // 120 fits four waits of 30 exactly; 149 leaves 29 after them, too little for a fifth; 29 allows
  // none at all.
  const struct { unsigned wait, bound, waits; } cases[] = {{30, 120, 4}, {30, 149, 4}, {30, 29, 0}, {200, 200, 1}};
  for (const auto& test : cases) {
    SCOPED_TRACE(testing::Message() << test.wait << " ms up to " << test.bound << " ms");
    std::chrono::milliseconds took;
    EXPECT_EQ(waitsOf(steadyRetry(test.wait, test.bound), &took), test.waits);
    EXPECT_GE(took.count(), static_cast<long long>(test.wait * test.waits));
  }
}

}  // namespace
