#ifndef HULLPEEL_PLATFORM_PATH_CHAR_H
#define HULLPEEL_PLATFORM_PATH_CHAR_H

#include <cwchar>

// Windows paths are UTF-16, so that names outside the console's code page open.
typedef wchar_t PathChar;

inline size_t pathCharLength(const PathChar* path) { return wcslen(path); }

// Whether `unit` continues a character begun before it, as the second half of
// a surrogate pair does: a name cut there would end in half a character.
inline bool continuesCharacter(PathChar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Whether `unit` ends a folder's name, or a drive, in a path: either slash,
// or a drive's colon.
inline bool separatesNames(PathChar unit) { return unit == L'\\' || unit == L'/' || unit == L':'; }

#endif
