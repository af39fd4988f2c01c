#include "posix_files.h"

// tv_nsec is never negative: a moment before the epoch counts up from the
// second before it.
static FileTime fileTimeOf(const struct timespec& time) {
  return FileTime{static_cast<int64_t>(time.tv_sec), static_cast<uint32_t>(time.tv_nsec)};
}

void takeTimesOf(const struct stat& info, FileFacts* facts) {
  facts->accessTime = fileTimeOf(info.st_atim);
  facts->modificationTime = fileTimeOf(info.st_mtim);
  facts->creationTime = FileTime{0, 0};
}
