#include "driver.h"

#include <cstdlib>
#include <cstring>

#include "backup.h"
#include "header.h"
#include "hullpeel_version.h"
#include "messages.h"
#include "platform.h"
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
  putchar('\n');
  puts("Strips Disk Copy 4.2 data from Macintosh floppy disk images.");
  puts("Note: Does not support compressed disk images!");
  putchar('\n');
  pauseForKey();
  return WRONG_ARGUMENT_COUNT_STATUS;
}

int errorExit(RunState& state, const char* message) {
  puts(message);
  if (state.file != nullptr) {
    fclose(state.file);
    state.file = nullptr;
  }
  free(state.dataBuffer);
  state.dataBuffer = nullptr;
  if (state.argumentListHeld) {
    releaseArgumentList(state.argumentList);
    state.argumentListHeld = false;
  }
  putchar('\n');
  pauseForKey();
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

  state.file = openImageForReading(state.path);
  if (state.file == nullptr) return errorExit(state, MESSAGE_CANNOT_OPEN_INPUT);

  switch (checkHeader(state.file, state.header)) {
    case Valid:
      break;
    case ReadFailed:
      return errorExit(state, MESSAGE_IO_ERROR);
    case NotAnImage:
      return errorExit(state, MESSAGE_NOT_AN_IMAGE);
  }

  fputs(MESSAGE_BACKUP_PROGRESS, stdout);
  if (!makeBackup(state.path, state.file)) return errorExit(state, MESSAGE_BACKUP_FAILED);
  puts(MESSAGE_BACKUP_DONE);

  const char* failureMessage = nullptr;
  if (!stripInPlace(state, &failureMessage)) return errorExit(state, failureMessage);

  releaseArgumentList(state.argumentList);
  return 0;
}
