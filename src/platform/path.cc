#include <cstdlib>
#include <cstring>

#include "platform.h"

PathChar* appendAsciiSuffix(const PathChar* path, const char* suffix) {
  size_t pathLength = 0;
  while (path[pathLength] != 0) ++pathLength;
  size_t suffixLength = 0;
  while (suffix[suffixLength] != 0) ++suffixLength;
  PathChar* result = static_cast<PathChar*>(malloc((pathLength + suffixLength + 1) * sizeof(PathChar)));
  if (result == nullptr) return nullptr;
  memcpy(result, path, pathLength * sizeof(PathChar));
  for (size_t i = 0; i < suffixLength; ++i) result[pathLength + i] = static_cast<PathChar>(suffix[i]);
  result[pathLength + suffixLength] = 0;
  return result;
}

namespace {

// Writes the digits of `value` at `out`, without a terminating zero; returns their count.
size_t formatDecimal(unsigned long value, char* out) {
  char reversed[24];
  size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
  return count;
}

// The name createExclusiveBeside tries at `attempt`; null when out of memory.
PathChar* temporaryName(const PathChar* base, unsigned attempt) {
  char suffix[32] = ".tmp-";
  size_t length = sizeof ".tmp-" - 1;
  length += formatDecimal(attempt, suffix + length);
  suffix[length] = 0;
  return appendAsciiSuffix(base, suffix);
}

const unsigned MAX_TEMPORARY_ATTEMPTS = 100;

}  // namespace

FILE* unbuffered(FILE* stream) {
  if (stream != nullptr) setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

namespace {

void removeLeftoversBeside(const PathChar* base) {
  for (unsigned attempt = 0; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) {
    PathChar* candidate = temporaryName(base, attempt);
    if (candidate == nullptr) return;
    RemoveOutcome outcome = removeName(candidate);
    free(candidate);
    if (outcome == NothingThere) return;
  }
}

}  // namespace

FILE* createExclusiveBeside(const PathChar* base, unsigned permissions, bool removeLeftovers, PathChar** createdPath) {
  for (unsigned attempt = 0; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) {
    PathChar* candidate = temporaryName(base, attempt);
    if (candidate == nullptr) return nullptr;
    bool alreadyExists = false;
    FILE* stream = createNewFile(candidate, permissions, &alreadyExists);
    if (stream != nullptr) {
      *createdPath = candidate;
      return stream;
    }
    free(candidate);
    if (!alreadyExists) return nullptr;
    if (removeLeftovers) {
      removeLeftoversBeside(base);
      return createExclusiveBeside(base, permissions, false, createdPath);
    }
  }
  return nullptr;
}
