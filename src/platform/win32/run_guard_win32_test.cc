#include "run_guard.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

#include "dc42_fixture.h"
#include "win32_files.h"

namespace fs = std::filesystem;

namespace {

// What LockFileEx answers the run, in the order it asks: the probe for other
// programs' locks (every byte below the run byte), the run byte's lock, and
// the probe once more after it. ERROR_SUCCESS hands the call to the system.
struct LockAnswers {
  DWORD probe, runByte, probeAfterWait;
};

LockAnswers answers;
int probesAsked;

BOOL WINAPI answeringLockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED at) {
  bool runByte = (static_cast<uint64_t>(at->OffsetHigh) << 32 | at->Offset) == RUN_BYTE_OFFSET;
  DWORD answer = runByte ? answers.runByte : probesAsked++ == 0 ? answers.probe : answers.probeAfterWait;
  if (answer == ERROR_SUCCESS) return LockFileEx(file, flags, reserved, low, high, at);
  SetLastError(answer);
  return FALSE;
}

struct AnsweredLocks {
  explicit AnsweredLocks(const LockAnswers& given) {
    answers = given;
    probesAsked = 0;
    lockFileEx = answeringLockFileEx;
  }
  ~AnsweredLocks() { lockFileEx = LockFileEx; }
};

// On a drive that keeps no byte locks (a network redirector or file system
// driver that answers "not supported" or "invalid function") every run must
// still strip; only a lock violation is another program, and a run byte that
// cannot be locked for any other reason fails the run rather than strip
// beside another run. Wine keeps byte locks everywhere, so the answers are
// given here.
TEST(RunGuard, EachAnswerOfTheLocksDecidesTheRun) {
  const DWORD none = ERROR_SUCCESS;
  const struct {
    const char* what;
    LockAnswers answers;
    GuardOutcome outcome;
  } cases[] = {
      {"locks kept, nobody in the way", {none, none, none}, Guarded},
      {"another program's lock", {ERROR_LOCK_VIOLATION, none, none}, ImageInUse},
      {"another program's lock taken while another run was waited for", {none, none, ERROR_LOCK_VIOLATION}, ImageInUse},
      {"no byte locks: not supported", {ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED}, Guarded},
      {"no byte locks: invalid function",
       {ERROR_INVALID_FUNCTION, ERROR_INVALID_FUNCTION, ERROR_INVALID_FUNCTION},
       Guarded},
      {"a probe that fails otherwise, the run byte held",
       {ERROR_ACCESS_DENIED, none, ERROR_INVALID_PARAMETER},
       Guarded},
      {"a run byte refused", {none, ERROR_ACCESS_DENIED, none}, GuardFailed},
      {"a run byte that fails otherwise", {none, ERROR_INVALID_PARAMETER, none}, GuardFailed},
  };
  TemporaryFolder folder;
  const fs::path image = folder.path / "Disk.image";
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    writeFile(image, patternBytes(4096, 1));
    GuardedImage* held = nullptr;
    GuardOutcome outcome;
    {
      AnsweredLocks locks(test.answers);
      outcome = guardImage(image.c_str(), &held);
    }
    EXPECT_EQ(outcome, test.outcome);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(rewriteStream(held) != nullptr, outcome == Guarded);
    releaseImage(held);
  }
}

}  // namespace
