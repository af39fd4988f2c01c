#include "run_guard.h"

#include "retry.h"

GuardOutcome guardImage(const PathChar* path, FILE* image, const FileFacts& facts, FILE** output) {
  *output = nullptr;
  // Looked for first: a lock on the whole file covers the run byte too, and
  // the wait for other runs would last as long as that program runs.
  if (lockedByAnotherProgram(image)) return ImageInUse;
  if (waitForOtherRuns(image) == RunLockFailed) return GuardFailed;
  if (facts.writeRefused) return ImageNotWritable;
  // Before this run's own stream for writing exists, which would count too.
  Retry retry;
  while (openForWritingElsewhere(image)) {
    if (!waitedAgain(&retry)) return ImageInUse;
  }
  FILE* opened = openSameFileForWriting(path, image, facts);
  if (opened == nullptr) return ImageNotWritable;
  if (!holdRunByteForWriting(opened)) {
    fclose(opened);
    return ImageNotWritable;
  }
  *output = opened;
  return Guarded;
}
