#ifndef HULLPEEL_IMAGE_STRIP_H
#define HULLPEEL_IMAGE_STRIP_H

#include "run_state.h"

// Rewrites the image at state.path to hold only its disk data block. On
// success the success line is printed and state.file and state.dataBuffer are
// released; on failure *failureMessage names what went wrong and whatever is
// still held stays in state for errorExit.
bool stripInPlace(RunState& state, const char** failureMessage);

#endif
