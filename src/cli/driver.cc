#include "driver.h"

#include <cstdlib>
#include <cstring>

#include "backup.h"
#include "header.h"
#include "hullpeel_version.h"
#include "messages.h"
#include "process.h"
#include "run_guard.h"
#include "run_state.h"
#include "strip.h"

namespace {

const char TITLE[] = "hullpeel " HULLPEEL_VERSION " - Disk Copy 4.2 image stripper";
const int WRONG_ARGUMENT_COUNT_STATUS = -1;

void printTitle() {
  char rule[sizeof TITLE + 1];
  memset(rule, '=', sizeof TITLE - 1);
  rule[sizeof TITLE - 1] = '\n';
  rule[sizeof TITLE] = 0;
  puts(TITLE);
  puts(rule);
}

int showUsage() {
  puts("Usage: hullpeel <filename.image>");
  puts("       (or drag and drop the file onto this executable)");
  puts("");
  puts("Strips Disk Copy 4.2 data from Macintosh floppy disk images.");
  puts("Note: Does not support compressed disk images!");
  puts("");
  pauseForKey(MESSAGE_PAUSE_PROMPT);
  return WRONG_ARGUMENT_COUNT_STATUS;
}

// Releases the image, its streams and its guard, and the buffer, whichever
// are held. The rewrite's stream is still open here only if nothing was
// written through it: the strip closes it, and checks that close, whatever
// happens.
void releaseImage(RunState& state) {
  if (state.image != nullptr) {
    releaseImage(state.image);
    state.image = nullptr;
    state.file = nullptr;
  }
  free(state.dataBuffer);
  state.dataBuffer = nullptr;
}

int errorExit(RunState& state, const char* message) {
  puts(message);
  // The lock goes before the pause, so that a run waiting for a key keeps no
  // other run waiting.
  releaseImage(state);
  // An interrupt held through a failed strip ends the run once it has said so.
  fflush(stdout);
  releaseInterrupts();
  if (state.argumentListHeld) {
    releaseArgumentList(state.argumentList);
    state.argumentListHeld = false;
  }
  puts("");
  pauseForKey(MESSAGE_PAUSE_PROMPT);
  return 1;
}

}  // namespace

int runHullpeel(int argc, char** argv) {
  detectHostByteOrder();
  RunState state;

  printTitle();
  if (argc != 2) return showUsage();

  int entryCount = 0;
  state.argumentList = obtainArgumentList(argc, argv, &entryCount);
  if (state.argumentList == nullptr) return errorExit(state, MESSAGE_BAD_ARGUMENT);
  if (entryCount != 2) {
    releaseArgumentList(state.argumentList);
    state.argumentList = nullptr;
    return errorExit(state, MESSAGE_BAD_ARGUMENT);
  }
  state.argumentListHeld = true;
  state.path = state.argumentList[1];

  // The guard is taken before the header is read: another run must have
  // finished its strip by the time this one looks at the header. What it
  // found is told after the header check, an image that may not be written
  // where the preparation tells it.
  state.guard = guardImage(state.path, &state.image);
  switch (state.guard) {
    case ImageNotOpened:
      return errorExit(state, MESSAGE_CANNOT_OPEN_INPUT);
    case ImageHeldExclusively:
      return errorExit(state, MESSAGE_CANNOT_OPEN_OUTPUT);
    default:
      break;
  }
  state.file = imageStream(state.image);

  switch (checkHeader(state.file, state.header)) {
    case Valid:
      break;
    case ReadFailed:
      return errorExit(state, MESSAGE_IO_ERROR);
    case NotAnImage:
      return errorExit(state, MESSAGE_NOT_AN_IMAGE);
  }
  if (state.guard == GuardFailed) return errorExit(state, MESSAGE_IO_ERROR);

  switch (
      prepareStrip(state.file, rewriteStream(state.image), state.header.dataSize, &state.checked, &state.dataBuffer)) {
    case Prepared:
      break;
    case ImageTooShort:
      return errorExit(state, MESSAGE_IO_ERROR);
    case NoMemoryForData:
      return errorExit(state, MESSAGE_OUT_OF_MEMORY);
    case OutputNotOpened:
      return errorExit(state, MESSAGE_CANNOT_OPEN_OUTPUT);
  }

  fputs(MESSAGE_BACKUP_PROGRESS, stdout);
  // The copy may take a while on a slow drive; the line says what is going on.
  fflush(stdout);
  bool imageTaken = false;
  if (!makeBackup(state.path, state.file, state.checked, state.image, &imageTaken)) {
    return errorExit(state, imageTaken ? MESSAGE_CANNOT_OPEN_OUTPUT : MESSAGE_BACKUP_FAILED);
  }
  puts(MESSAGE_BACKUP_DONE);

  // The last moment the image can still be left as the other program has it;
  // the backup holds the image as it was read.
  if (!stillGuarded(state.image)) return errorExit(state, MESSAGE_CANNOT_OPEN_OUTPUT);
  if (!stripInPlace(state.image, state.dataBuffer, state.header.dataSize)) return errorExit(state, MESSAGE_IO_ERROR);
  // A program that got in during the rewrite (it waited out the lease, or the
  // run was held up past it) may have written what the rewrite then
  // overwrote or cut away: that is no success. The backup holds the image as
  // it was read.
  if (!keptFromOthers(state.image)) return errorExit(state, MESSAGE_CANNOT_OPEN_OUTPUT);
  releaseImage(state);
  puts(state.header.hasTags ? MESSAGE_STRIPPED_WITH_TAGS : MESSAGE_STRIPPED);
  // An interrupt held through the strip ends the run only once it is done
  // and has said so.
  fflush(stdout);
  releaseInterrupts();
  releaseArgumentList(state.argumentList);
  return 0;
}
