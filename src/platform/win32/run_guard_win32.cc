#include <windows.h>

#include "run_guard_steps.h"
#include "win32_files.h"

static const DWORD RUN_BYTE_LOW = static_cast<DWORD>(RUN_BYTE_OFFSET);
static const DWORD RUN_BYTE_HIGH = static_cast<DWORD>(RUN_BYTE_OFFSET >> 32);

static OVERLAPPED at(DWORD low, DWORD high) {
  OVERLAPPED position = {};
  position.Offset = low;
  position.OffsetHigh = high;
  return position;
}

LockFileExFunction lockFileEx = LockFileEx;

// Some network redirectors and file system drivers keep no byte locks at all:
// they answer "not supported" or "invalid function".
static bool keepsNoByteLocks(DWORD error) { return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION; }

// Only a lock in the way is another program; a drive that keeps no locks
// fails the probe too, and any other failure says nothing of other programs
// (the run byte's lock, taken next, tells what is wrong).
static bool probeFailureMeansInUse(DWORD error) { return error == ERROR_LOCK_VIOLATION; }

bool lockedByAnotherProgram(FILE* image) {
  HANDLE handle = handleOf(image);
  // Wine shows a Linux program's fcntl lock as a Windows one. An exclusive
  // lock on every byte below the run byte, given back at once, finds every
  // such lock, a shared one too, and conflicts with no run's.
  OVERLAPPED start = at(0, 0);
  if (lockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, RUN_BYTE_LOW, RUN_BYTE_HIGH, &start)) {
    UnlockFileEx(handle, 0, RUN_BYTE_LOW, RUN_BYTE_HIGH, &start);
    return false;
  }
  return probeFailureMeansInUse(GetLastError());
}

RunLock waitForOtherRuns(FILE* image) {
  OVERLAPPED position = at(RUN_BYTE_LOW, RUN_BYTE_HIGH);
  if (lockFileEx(handleOf(image), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &position)) return RunLockHeld;
  return keepsNoByteLocks(GetLastError()) ? RunLocksUnsupported : RunLockFailed;
}

// The image's handle has write access and shares only reading: while it is
// open, no other program has the image open for writing.
bool openForWritingElsewhere(FILE* /*image*/) { return false; }

// The stream for writing is a duplicate of the image's handle, which holds
// the run byte already.
bool holdRunByteForWriting(FILE* /*image*/, FILE* /*output*/) { return true; }

// The image's handle shares no writing, which is as much as Windows keeps
// out: a reader sharing reading does not stop the run.
bool keepOthersOut(FILE** /*image*/, FILE** /*output*/, bool* othersWait) {
  *othersWait = false;
  return true;
}

// The image's handle, open from before the header check to the run's end,
// shares no writing: no Windows program has opened it for writing since.
bool openedForWritingSince(FILE* /*image*/, bool /*othersWait*/) { return false; }

void releaseRunGuard(FILE* image) {
  OVERLAPPED position = at(RUN_BYTE_LOW, RUN_BYTE_HIGH);
  UnlockFileEx(handleOf(image), 0, 1, 0, &position);
}
