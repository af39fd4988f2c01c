#ifndef HULLPEEL_PLATFORM_RETRY_H
#define HULLPEEL_PLATFORM_RETRY_H

// Every wait of the run for another program goes by one of these schedules,
// each a Retry handed to waitedAgain.
//
// The one schedule for whatever another program holds only for a moment: an
// indexer or a virus scanner opens each new or changed file for a look, a run
// of the other build closes the image a moment after it let go of its lock.
// Ten milliseconds first, twice as long each time after, for about 1.3
// seconds in all; version-control tools on Windows retry so too.
struct Retry {
  unsigned waitMilliseconds = 10;          // the next wait
  unsigned longestWaitMilliseconds = 640;  // each wait twice the one before, up to this
  unsigned remainingMilliseconds = 1270;   // what all the waits to come may add up to
};

// Equal waits of `waitMilliseconds`, `boundMilliseconds` in all: for what
// another program holds for as long as its work takes, within a bound of its
// own (a Linux run's lease under Wine).
Retry steadyRetry(unsigned waitMilliseconds, unsigned boundMilliseconds);

// Waits for the next turn; false, without waiting, once the schedule is up.
bool waitedAgain(Retry* retry);

#endif
