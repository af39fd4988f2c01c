#ifndef HULLPEEL_CLI_RUN_STATE_H
#define HULLPEEL_CLI_RUN_STATE_H

#include <cstdio>

#include "file_access.h"
#include "header.h"
#include "process.h"
#include "run_guard.h"
#include "strip.h"

// Everything one run holds; whatever is still held when the run fails is
// released by errorExit.
struct RunState {
  PathChar** argumentList = nullptr;
  bool argumentListHeld = false;   // obtained with exactly two entries
  const PathChar* path = nullptr;  // borrowed from argumentList
  FILE* file = nullptr;            // the stream the stages read the image through
  GuardedImage* image = nullptr;   // the image as the run holds it, with its streams
  GuardOutcome guard = Guarded;    // what guardImage found
  CheckedImage checked = {};       // what the backup must be a copy of
  unsigned char* dataBuffer = nullptr;
  HeaderInfo header = {0, false};
};

#endif
