#ifndef HULLPEEL_PLATFORM_PATH_CHAR_H
#define HULLPEEL_PLATFORM_PATH_CHAR_H

// POSIX paths are the native bytes of argv, never converted.
typedef char PathChar;

#endif
