/*
 * Makes suffixed copies of native paths and turns off buffering on streams.
 */
#include <cstdlib>

#include "platform.h"

// The caller releases the result with free; null means memory ran out.
PathChar* appendAsciiSuffix(const PathChar* path, const char* suffix) {
  size_t pathLength = 0;
  while (path[pathLength] != 0) ++pathLength;
  size_t suffixLength = 0;
  while (suffix[suffixLength] != 0) ++suffixLength;
  PathChar* result = static_cast<PathChar*>(malloc((pathLength + suffixLength + 1) * sizeof(PathChar)));
  if (result == nullptr) return nullptr;
  for (size_t i = 0; i < pathLength; ++i) result[i] = path[i];
  for (size_t i = 0; i < suffixLength; ++i) result[pathLength + i] = static_cast<PathChar>(suffix[i]);
  result[pathLength + suffixLength] = 0;
  return result;
}

// Call before any other operation on the stream, as setvbuf requires; a null from a failed open
// passes through.
FILE* unbuffered(FILE* stream) {
  if (stream != nullptr) setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}
