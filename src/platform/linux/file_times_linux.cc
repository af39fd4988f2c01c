#include "posix_files.h"

static int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

void takeTimesOf(const struct stat& info, FileFacts* facts) {
  facts->accessTime = nanoseconds(info.st_atim);
  facts->modificationTime = nanoseconds(info.st_mtim);
  facts->creationTime = 0;
}
