#ifndef HULLPEEL_PLATFORM_RETRY_H
#define HULLPEEL_PLATFORM_RETRY_H

// The one schedule for whatever another program holds only for a moment: an
// indexer or a virus scanner opens each new or changed file for a look, a run
// of the other build closes the image a moment after it let go of its lock.
// Ten milliseconds first, twice as long each time after, for about 1.3
// seconds in all; version-control tools on Windows retry so too.
struct Retry {
  unsigned waitMilliseconds = 10;
};

// Waits for the next turn; false, without waiting, once the schedule is up.
bool waitedAgain(Retry* retry);

#endif
