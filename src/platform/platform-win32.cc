// windows.h must come first: shellapi.h builds on its types.
#include <windows.h>

#include <shellapi.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform.h"

PathChar** obtainArgumentList(int /*argc*/, char** /*argv*/, int* count) {
  // The runtime's argv is in the ANSI code page and loses characters outside
  // it; the wide command line carries the full name.
  *count = 0;
  return CommandLineToArgvW(GetCommandLineW(), count);
}

void releaseArgumentList(PathChar** list) { LocalFree(list); }

FILE* openImageForReading(const PathChar* path) {
  FILE* stream = unbuffered(_wfopen(path, L"rb"));
  if (stream == nullptr) return nullptr;
  // Devices such as NUL or CON open like files; only a disk file is an image.
  struct _stat64 info;
  if (_fstat64(_fileno(stream), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
    fclose(stream);
    return nullptr;
  }
  return stream;
}

FILE* openForWriting(const PathChar* path) { return unbuffered(_wfopen(path, L"wb")); }

FILE* createNewFile(const PathChar* path, bool* alreadyExists) {
  int fd = _wopen(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    *alreadyExists = errno == EEXIST;
    return nullptr;
  }
  FILE* stream = unbuffered(_fdopen(fd, "wb"));
  if (stream == nullptr) {
    _close(fd);
    _wremove(path);
  }
  return stream;
}

bool replaceFile(const PathChar* from, const PathChar* to) {
  // WRITE_THROUGH returns only once the rename is on the disk, which stands in
  // for the folder sync other systems need.
  return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool removeFile(const PathChar* path) { return _wremove(path) == 0; }

bool seekAbsolute(FILE* stream, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool currentPosition(FILE* stream, uint64_t* position) {
  __int64 here = _ftelli64(stream);
  if (here < 0) return false;
  *position = static_cast<uint64_t>(here);
  return true;
}

bool seekToEndAndTell(FILE* stream, uint64_t* length) {
  if (_fseeki64(stream, 0, SEEK_END) != 0) return false;
  return currentPosition(stream, length);
}

bool flushToDisk(FILE* stream) {
  if (fflush(stream) != 0) return false;
  return _commit(_fileno(stream)) == 0;
}

void pauseForKey() {
  // PAUSE runs in a child process that writes its prompt straight to the
  // console or pipe, past this process's stdout buffer.
  fflush(stdout);
  system("PAUSE");
}
