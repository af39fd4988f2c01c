#ifndef HULLPEEL_PLATFORM_STRING_HELPERS_H
#define HULLPEEL_PLATFORM_STRING_HELPERS_H

#include <cstddef>

#include "path_char.h"

// Writes the digits of `value` at `out`, without a terminating zero; returns
// their count. No printf: its fortified variant would be the only one the
// program links.
size_t formatDecimal(unsigned long value, char* out);

// Returns a fresh heap copy of `path` followed by the ASCII `suffix`, or null.
PathChar* appendAsciiSuffix(const PathChar* path, const char* suffix);

// The last name in `path`: what follows its last folder separator, or all of
// it.
const PathChar* lastNameOf(const PathChar* path);

#endif
