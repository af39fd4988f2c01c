#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform.h"

PathChar** obtainArgumentList(int argc, char** argv, int* count) {
  // argv already carries every name the kernel was given, byte for byte.
  *count = argc;
  return argv;
}

void releaseArgumentList(PathChar** /*list*/) {}

FILE* openImageForReading(const PathChar* path) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; the type
  // is then decided on the opened descriptor, so nothing can swap the file in
  // between. Reads of a regular file ignore O_NONBLOCK, so it may stay set.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  FILE* stream = unbuffered(fdopen(fd, "rb"));
  if (stream == nullptr) close(fd);
  return stream;
}

static FILE* streamForWriting(int fd) {
  if (fd < 0) return nullptr;
  FILE* stream = unbuffered(fdopen(fd, "wb"));
  if (stream == nullptr) close(fd);
  return stream;
}

FILE* openForWriting(const PathChar* path) {
  return streamForWriting(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
}

FILE* createNewFile(const PathChar* path, bool* alreadyExists) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  *alreadyExists = fd < 0 && errno == EEXIST;
  FILE* stream = streamForWriting(fd);
  if (stream == nullptr && fd >= 0) unlink(path);
  return stream;
}

static bool syncFolderOf(const char* path) {
  const char* lastSlash = nullptr;
  for (const char* at = path; *at != 0; ++at) {
    if (*at == '/') lastSlash = at;
  }
  // No slash: the current folder; a slash only at the start: the root.
  const char* folderStart = lastSlash == nullptr ? "." : path;
  size_t length = lastSlash == nullptr || lastSlash == path ? 1 : static_cast<size_t>(lastSlash - path);
  char* folder = static_cast<char*>(malloc(length + 1));
  if (folder == nullptr) return false;
  memcpy(folder, folderStart, length);
  folder[length] = 0;
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(folder);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  // Some file systems cannot sync a folder at all; the rename is then as
  // durable as they make it.
  if (!synced && (errno == EINVAL || errno == ENOTSUP)) synced = true;
  bool closed = close(fd) == 0;
  return synced && closed;
}

bool replaceFile(const PathChar* from, const PathChar* to) {
  // rename() replaces the name itself: a symbolic link or a hard link at `to`
  // is unlinked, never followed or written through; a folder makes it fail.
  if (rename(from, to) != 0) return false;
  return syncFolderOf(to);
}

bool removeFile(const PathChar* path) { return unlink(path) == 0; }

bool seekAbsolute(FILE* stream, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool currentPosition(FILE* stream, uint64_t* position) {
  off_t here = ftello(stream);
  if (here < 0) return false;
  *position = static_cast<uint64_t>(here);
  return true;
}

bool seekToEndAndTell(FILE* stream, uint64_t* length) {
  if (fseeko(stream, 0, SEEK_END) != 0) return false;
  return currentPosition(stream, length);
}

bool flushToDisk(FILE* stream) {
  if (fflush(stream) != 0) return false;
  return fsync(fileno(stream)) == 0;
}

static struct termios savedTerminal;

static void restoreTerminalAndRaise(int signalNumber) {
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

static void waitForOneByte() {
  unsigned char key;
  while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
}

static void waitForKeyPress() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    waitForOneByte();
    return;
  }
  // A key press arrives at once only without line editing; echo is off so the
  // key does not land on the screen. A signal must not leave the terminal so.
  struct termios raw = savedTerminal;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  void (*previousInterrupt)(int) = signal(SIGINT, restoreTerminalAndRaise);
  void (*previousTerminate)(int) = signal(SIGTERM, restoreTerminalAndRaise);
  void (*previousHangup)(int) = signal(SIGHUP, restoreTerminalAndRaise);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    waitForOneByte();
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  } else {
    waitForOneByte();
  }
  signal(SIGINT, previousInterrupt);
  signal(SIGTERM, previousTerminate);
  signal(SIGHUP, previousHangup);
}

void pauseForKey() {
  fputs("Press any key to continue . . . ", stdout);
  fflush(stdout);
  waitForKeyPress();
  putchar('\n');
  fflush(stdout);
}
