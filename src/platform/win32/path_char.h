#ifndef HULLPEEL_PLATFORM_PATH_CHAR_H
#define HULLPEEL_PLATFORM_PATH_CHAR_H

// Windows paths are UTF-16, so that names outside the console's code page open.
typedef wchar_t PathChar;

#endif
