#ifndef HULLPEEL_PLATFORM_RUN_GUARD_STEPS_H
#define HULLPEEL_PLATFORM_RUN_GUARD_STEPS_H

// The steps guardImage takes (run_guard.cc), one file for each system; only
// the guard's own files include this.

#include <cstdio>

#include "run_guard.h"

// Whether another program holds a lock on any byte of the image below the run byte.
bool lockedByAnotherProgram(FILE* image);
enum RunLock { RunLockHeld, RunLocksUnsupported, RunLockFailed, RunLockTakenByAnotherProgram };
// Waits until no other run holds the image, and from then on holds it through
// `image` against the runs that come after. RunLocksUnsupported: the file
// system keeps no locks, and so excludes no run elsewhere either.
// RunLockTakenByAnotherProgram: a whole-file lock that no run holds stayed
// for the whole retry schedule.
RunLock waitForOtherRuns(FILE* image);
// Whether another program has the image open for writing now, as far as the
// system tells.
bool openForWritingElsewhere(FILE* image);
// Holds the run byte through `output`, the image opened for writing, as well,
// where only a stream with write access can hold it for writing; false if it
// cannot be had.
bool holdRunByteForWriting(FILE* image, FILE* output);
// Keeps other programs' opens of the image waiting until the run is done,
// where the system can (then *othersWait is true); may replace *image and
// *output by streams on the same file. False only if a stream could not be
// made.
bool keepOthersOut(FILE** image, FILE** output, bool* othersWait);
// Whether another program may have opened the image for writing since
// keepOthersOut, as far as the system tells.
bool openedForWritingSince(FILE* image, bool othersWait);

#endif
