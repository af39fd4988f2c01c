#ifndef HULLPEEL_PLATFORM_PROCESS_H
#define HULLPEEL_PLATFORM_PROCESS_H

#include <cstdio>

#include "path_char.h"

// The process's arguments as native paths. Returns null when the list cannot
// be had; otherwise *count holds the number of entries, program name included.
PathChar** obtainArgumentList(int argc, char** argv, int* count);
void releaseArgumentList(PathChar** list);

// Interrupts: Ctrl+C and whatever else ends the process as the user's or the
// system's wish (on POSIX every signal that may be caught and by default ends
// the process, but for the faults of its own instructions and SIGIO; on
// Windows Ctrl+Break and the console closing too). A signal the process was
// started ignoring stays ignored. Until removeOnInterrupt they end the
// process as the system ends it. From then on an interrupt first removes the file open in `stream` at
// `path`, as long as the name still names it; `path` is borrowed until
// forgetOnInterrupt. The process still ends as the interrupt ends it.
void removeOnInterrupt(const PathChar* path, FILE* stream);
void forgetOnInterrupt();
// From holdInterrupts to releaseInterrupts an interrupt waits; once released
// it ends the process (first removing what removeOnInterrupt named). Holds
// nest: an interrupt waits until every hold is released. A release without a
// hold does nothing. On POSIX the terminal's stop signals (Ctrl+Z) wait the
// same way, and stop the process once released.
void holdInterrupts();
void releaseInterrupts();

// Shows `prompt`, then waits for one key press; whatever standard output holds
// is flushed first. Where the system has a pause of its own that shows the
// prompt in the user's language (Windows' PAUSE), that one is used.
void pauseForKey(const char* prompt);

void sleepMilliseconds(unsigned milliseconds);

#endif
