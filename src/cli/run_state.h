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
  FILE* file = nullptr;            // the image, read from first to last
  FileFacts facts = {};            // of the image as it was opened
  CheckedImage checked = {};       // what the backup must be a copy of
  GuardOutcome guard = Guarded;    // what guardImage found
  bool othersWait = false;         // others' opens of the image wait for the run
  FILE* output = nullptr;          // the image again, opened for its rewrite
  unsigned char* dataBuffer = nullptr;
  HeaderInfo header = {0, false};
};

#endif
