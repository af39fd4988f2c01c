/*
 * Spends a caller's Retry one wait at a time until what remains cannot cover the next.
 */
#include "retry.h"

#include "process.h"

Retry steadyRetry(unsigned waitMilliseconds, unsigned boundMilliseconds) {
  Retry retry;
  retry.waitMilliseconds = waitMilliseconds;
  // Capping at the first wait undoes the doubling: 30 becomes 60, then 30 again.
  retry.longestWaitMilliseconds = waitMilliseconds;
  retry.remainingMilliseconds = boundMilliseconds;
  return retry;
}

bool waitedAgain(Retry* retry) {
  // Checked before the subtraction below, which could otherwise wrap around zero.
  if (retry->waitMilliseconds > retry->remainingMilliseconds) return false;
  sleepMilliseconds(retry->waitMilliseconds);
  retry->remainingMilliseconds -= retry->waitMilliseconds;
  unsigned doubled = retry->waitMilliseconds * 2;
  retry->waitMilliseconds = doubled < retry->longestWaitMilliseconds ? doubled : retry->longestWaitMilliseconds;
  return true;
}
