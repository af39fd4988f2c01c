#ifndef HULLPEEL_PLATFORM_PATH_CHAR_H
#define HULLPEEL_PLATFORM_PATH_CHAR_H

#include <cstring>

// POSIX paths are the native bytes of argv, never converted.
typedef char PathChar;

inline size_t pathCharLength(const PathChar* path) { return strlen(path); }

// Whether `unit` continues a character begun before it, as a UTF-8
// continuation byte does: a name cut there would end in half a character.
inline bool continuesCharacter(PathChar unit) { return (static_cast<unsigned char>(unit) & 0xC0) == 0x80; }

// Whether `unit` ends a folder's name in a path.
inline bool separatesNames(PathChar unit) { return unit == '/'; }

#endif
