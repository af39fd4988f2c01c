#ifndef HULLPEEL_PLATFORM_PATH_CHAR_H
#define HULLPEEL_PLATFORM_PATH_CHAR_H

#include <cwchar>

// Windows paths are UTF-16, so that names outside the console's code page open.
typedef wchar_t PathChar;

inline size_t pathCharLength(const PathChar* path) { return wcslen(path); }

#endif
