#ifndef HULLPEEL_PLATFORM_PATH_CHAR_H
#define HULLPEEL_PLATFORM_PATH_CHAR_H

#include <cstring>

// POSIX paths are the native bytes of argv, never converted.
typedef char PathChar;

inline size_t pathCharLength(const PathChar* path) { return strlen(path); }

#endif
