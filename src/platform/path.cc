#include <cstdlib>
#include <cstring>

#include "platform.h"

PathChar* appendAsciiSuffix(const PathChar* path, const char* suffix) {
  size_t pathLength = 0;
  while (path[pathLength] != 0) ++pathLength;
  size_t suffixLength = strlen(suffix);
  PathChar* result = static_cast<PathChar*>(malloc((pathLength + suffixLength + 1) * sizeof(PathChar)));
  if (result == nullptr) return nullptr;
  memcpy(result, path, pathLength * sizeof(PathChar));
  for (size_t i = 0; i < suffixLength; ++i) result[pathLength + i] = static_cast<PathChar>(suffix[i]);
  result[pathLength + suffixLength] = 0;
  return result;
}

FILE* createExclusiveBeside(const PathChar* base, PathChar** createdPath) {
  const unsigned MAX_ATTEMPTS = 100;
  for (unsigned attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".tmp-%lu-%u", currentProcessId(), attempt);
    PathChar* candidate = appendAsciiSuffix(base, suffix);
    if (candidate == nullptr) return nullptr;
    bool alreadyExists = false;
    FILE* stream = createNewFile(candidate, &alreadyExists);
    if (stream != nullptr) {
      *createdPath = candidate;
      return stream;
    }
    free(candidate);
    if (!alreadyExists) return nullptr;
  }
  return nullptr;
}
