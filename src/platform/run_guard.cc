#include "run_guard.h"

#include "retry.h"
#include "run_guard_steps.h"

GuardOutcome guardImage(const PathChar* path, FILE** image, const FileFacts& facts, FILE** output, bool* othersWait) {
  *output = nullptr;
  *othersWait = false;
  // Looked for first: a lock on the whole file covers the run byte too, and
  // the wait for other runs would last as long as that program runs.
  if (lockedByAnotherProgram(*image)) return ImageInUse;
  switch (waitForOtherRuns(*image)) {
    case RunLockHeld:
    case RunLocksUnsupported:
      break;
    case RunLockFailed:
      return GuardFailed;
    case RunLockTakenByAnotherProgram:
      return ImageInUse;
  }
  // An emulator may have started while another run was waited for.
  if (lockedByAnotherProgram(*image)) return ImageInUse;
  if (facts.writeRefused) return ImageNotWritable;
  // Before this run's own stream for writing exists, which would count too.
  Retry retry;
  while (openForWritingElsewhere(*image)) {
    if (!waitedAgain(&retry)) return ImageInUse;
  }
  FILE* opened = openSameFileForWriting(path, *image, facts);
  if (opened == nullptr) return ImageNotWritable;
  if (!holdRunByteForWriting(*image, opened)) {
    fclose(opened);
    return ImageNotWritable;
  }
  if (!keepOthersOut(image, &opened, othersWait)) {
    if (opened != nullptr) fclose(opened);
    return GuardFailed;
  }
  *output = opened;
  return Guarded;
}

bool stillGuarded(FILE* image, bool othersWait) {
  return !openedForWritingSince(image, othersWait) && !lockedByAnotherProgram(image);
}
