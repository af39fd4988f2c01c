// Holds a file open the way an emulator or a virus scanner does, for the
// tests of other programs at the image:
//   hullpeel_holder PATH ACCESS SHARING MILLISECONDS [--when-exists=OTHER]
// ACCESS is r, w or rw; SHARING any of r, w and d, or - for none. Prints
// "held" once the file is open. With MILLISECONDS above zero it closes the
// file after that long and prints "released"; with zero it keeps it until
// standard input ends, writing a sector of 0xEE at N for each line "write N".
// --when-exists waits until OTHER exists, then opens PATH at once; without it,
// PATH is opened as soon as it can be (a scanner on a closed file). Gives up
// with status 2 after 30 seconds. --once tries the open once and prints
// "refused" for a sharing violation, "failed N" for another error N.
//   hullpeel_holder PATH delete|move
// tries once to remove PATH, or to rename it to PATH.moved, as another
// program at the file would, and prints "done", "refused" or "failed N".
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static int refusedOrFailed(DWORD error) {
  if (error == ERROR_SHARING_VIOLATION) {
    puts("refused");
  } else {
    printf("failed %lu\n", static_cast<unsigned long>(error));
  }
  fflush(stdout);
  return 0;
}

static int removeOrRename(const wchar_t* path, bool remove) {
  wchar_t moved[MAX_PATH + 8];
  if (wcslen(path) >= MAX_PATH) return 64;
  wcscpy(moved, path);
  wcscat(moved, L".moved");
  if (remove ? DeleteFileW(path) : MoveFileExW(path, moved, 0)) {
    puts("done");
    fflush(stdout);
    return 0;
  }
  return refusedOrFailed(GetLastError());
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && (wcscmp(argv[2], L"delete") == 0 || wcscmp(argv[2], L"move") == 0)) {
    return removeOrRename(argv[1], wcscmp(argv[2], L"delete") == 0);
  }
  if (argc < 5) return 64;
  DWORD access = 0;
  if (wcschr(argv[2], L'r') != nullptr) access |= GENERIC_READ;
  if (wcschr(argv[2], L'w') != nullptr) access |= GENERIC_WRITE;
  DWORD sharing = 0;
  if (wcschr(argv[3], L'r') != nullptr) sharing |= FILE_SHARE_READ;
  if (wcschr(argv[3], L'w') != nullptr) sharing |= FILE_SHARE_WRITE;
  if (wcschr(argv[3], L'd') != nullptr) sharing |= FILE_SHARE_DELETE;
  DWORD milliseconds = wcstoul(argv[4], nullptr, 10);
  const wchar_t* other = nullptr;
  bool once = false;
  for (int i = 5; i < argc; ++i) {
    if (wcsncmp(argv[i], L"--when-exists=", 14) == 0) other = argv[i] + 14;
    if (wcscmp(argv[i], L"--once") == 0) once = true;
  }
  ULONGLONG deadline = GetTickCount64() + 30000;
  if (other != nullptr) {
    while (GetFileAttributesW(other) == INVALID_FILE_ATTRIBUTES) {
      if (GetTickCount64() > deadline) return 2;
      Sleep(0);
    }
  }
  HANDLE file;
  while ((file = CreateFileW(argv[1], access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) ==
         INVALID_HANDLE_VALUE) {
    if (once) return refusedOrFailed(GetLastError());
    if (GetTickCount64() > deadline) return 2;
    Sleep(0);
  }
  puts("held");
  fflush(stdout);
  if (milliseconds > 0) {
    Sleep(milliseconds);
    CloseHandle(file);
    puts("released");
    return 0;
  }
  char line[64];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    if (strncmp(line, "write ", 6) != 0) continue;
    LARGE_INTEGER offset;
    offset.QuadPart = _strtoi64(line + 6, nullptr, 10);
    unsigned char sector[512];
    memset(sector, 0xEE, sizeof sector);
    DWORD written = 0;
    bool wrote = SetFilePointerEx(file, offset, nullptr, FILE_BEGIN) &&
                 WriteFile(file, sector, sizeof sector, &written, nullptr) && written == sizeof sector;
    puts(wrote ? "wrote" : "write failed");
    fflush(stdout);
  }
  CloseHandle(file);
  return 0;
}
