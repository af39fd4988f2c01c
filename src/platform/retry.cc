#include "retry.h"

#include "process.h"

namespace {

const unsigned LAST_WAIT_MILLISECONDS = 640;

}  // namespace

bool waitedAgain(Retry* retry) {
  if (retry->waitMilliseconds > LAST_WAIT_MILLISECONDS) return false;
  sleepMilliseconds(retry->waitMilliseconds);
  retry->waitMilliseconds *= 2;
  return true;
}
