/*
 * Writes numbers into a caller's buffer, joins a path and a suffix on the heap, and finds a path's
 * last name in place.
 */
#include "string_helpers.h"

#include <cstdlib>
#include <cstring>

size_t formatDecimal(unsigned long value, char* out) {
  char reversed[24];
  size_t count = 0;
  // Tested after the first digit, so that zero still yields "0"; 120 is stored as 021 and turned
  // round below.
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
  return count;
}

PathChar* appendAsciiSuffix(const PathChar* path, const char* suffix) {
  size_t pathLength = pathCharLength(path);
  size_t suffixLength = strlen(suffix);
  // The extra unit is for the terminating zero, which the suffix loop copies too.
  PathChar* result = static_cast<PathChar*>(malloc((pathLength + suffixLength + 1) * sizeof(PathChar)));
  if (result == nullptr) return nullptr;
  memcpy(result, path, pathLength * sizeof(PathChar));
  // Widened one by one: on Windows each ASCII byte becomes a UTF-16 unit.
  for (size_t i = 0; i <= suffixLength; ++i) result[pathLength + i] = static_cast<PathChar>(suffix[i]);
  return result;
}

const PathChar* lastNameOf(const PathChar* path) {
  const PathChar* name = path;
  for (const PathChar* at = path; *at != 0; ++at) {
    // A path that ends in a separator gives an empty name.
    if (separatesNames(*at)) name = at + 1;
  }
  return name;
}
