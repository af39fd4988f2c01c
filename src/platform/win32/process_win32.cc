// windows.h must come first: shellapi.h builds on its types.
#include <windows.h>

#include <shellapi.h>

#include <process.h>
#include <stdlib.h>
#include <wchar.h>

#include "process.h"
#include "win32_files.h"

PathChar** obtainArgumentList(int /*argc*/, char** /*argv*/, int* count) {
  // The runtime's argv is in the ANSI code page and loses characters outside
  // it; the wide command line carries the full name.
  *count = 0;
  return CommandLineToArgvW(GetCommandLineW(), count);
}

void releaseArgumentList(PathChar** list) { LocalFree(list); }

void sleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

// Interrupts come to a handler on a thread of their own, while the run goes
// on. The run holds `interruptGuard` wherever an interrupt must wait, and
// while it closes the file an interrupt would remove, so that the handler
// never acts on a handle that is being closed.
static CRITICAL_SECTION interruptGuard;
static bool guardReady = false;
static int heldDepth = 0;
static volatile LONG interruptCame = 0;
static HANDLE removalHandle = INVALID_HANDLE_VALUE;

static BOOL WINAPI onControlEvent(DWORD /*event*/) {
  InterlockedExchange(&interruptCame, 1);
  // Waits out a held stretch; never left, so that the run goes no further.
  EnterCriticalSection(&interruptGuard);
  if (removalHandle != INVALID_HANDLE_VALUE) markForRemoval(removalHandle);
  // Not handled here: the system's own handler ends the process as the event
  // ends it (STATUS_CONTROL_C_EXIT), closing the file, which removes it.
  return FALSE;
}

static void installControlHandler() {
  if (guardReady) return;
  InitializeCriticalSection(&interruptGuard);
  guardReady = true;
  SetConsoleCtrlHandler(onControlEvent, TRUE);
}

void holdInterrupts() {
  installControlHandler();
  EnterCriticalSection(&interruptGuard);
  ++heldDepth;
}

void releaseInterrupts() {
  if (heldDepth == 0) return;
  --heldDepth;
  LeaveCriticalSection(&interruptGuard);
  // The handler's thread ends the process; this one must not end it first
  // with the status of a finished run.
  if (heldDepth == 0 && interruptCame) Sleep(INFINITE);
}

void removeOnInterrupt(const PathChar* /*path*/, FILE* stream) {
  holdInterrupts();
  removalHandle = handleOf(stream);
  releaseInterrupts();
}

void forgetOnInterrupt() {
  holdInterrupts();
  removalHandle = INVALID_HANDLE_VALUE;
  releaseInterrupts();
}

void forgetHandleOnInterrupt(HANDLE handle) {
  holdInterrupts();
  if (removalHandle == handle) removalHandle = INVALID_HANDLE_VALUE;
  releaseInterrupts();
}

bool closeGuarded(FILE* stream) {
  holdInterrupts();
  if (removalHandle == handleOf(stream)) removalHandle = INVALID_HANDLE_VALUE;
  bool closed = fclose(stream) == 0;
  releaseInterrupts();
  return closed;
}

void pauseForKey(const char* /*prompt*/) {
  // PAUSE runs in a child process that writes its own prompt, the same
  // words, straight to the console or pipe, past this process's stdout
  // buffer.
  fflush(stdout);
  const wchar_t* interpreter = _wgetenv(L"COMSPEC");
  if (interpreter != nullptr && interpreter[0] != 0) {
    system("PAUSE");
    return;
  }
  // Without COMSPEC the runtime looks for cmd.exe in the current folder first,
  // which is the image's folder when a file was dropped here: anybody who
  // could put a file there would get it run. Only the system's own will do.
  wchar_t systemInterpreter[MAX_PATH + 16];
  UINT length = GetSystemDirectoryW(systemInterpreter, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  wcscpy(systemInterpreter + length, L"\\cmd.exe");
  _wspawnl(_P_WAIT, systemInterpreter, L"cmd.exe", L"/c", L"PAUSE", nullptr);
}
