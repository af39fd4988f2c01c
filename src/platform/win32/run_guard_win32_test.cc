#include <gtest/gtest.h>

#include <windows.h>

#include "win32_files.h"

namespace {

// Neither a drive without byte locks (whose driver answers "not supported" or
// "invalid function" to LockFileEx, as some network redirectors do) nor any
// other failure of the probe may pass for another program's lock: every run
// on such a drive would be refused. Wine keeps locks on every drive, so the
// answers are given here.
TEST(LockProbe, OnlyALockViolationIsAnotherProgram) {
  const struct {
    DWORD error;
    bool inUse, keepsNoLocks;
  } cases[] = {{ERROR_LOCK_VIOLATION, true, false},
               {ERROR_NOT_SUPPORTED, false, true},
               {ERROR_INVALID_FUNCTION, false, true},
               {ERROR_ACCESS_DENIED, false, false},
               {ERROR_INVALID_PARAMETER, false, false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.error);
    EXPECT_EQ(probeFailureMeansInUse(test.error), test.inUse);
    EXPECT_EQ(keepsNoByteLocks(test.error), test.keepsNoLocks);
  }
}

}  // namespace
