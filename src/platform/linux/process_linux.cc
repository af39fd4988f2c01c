#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "linux_files.h"
#include "process.h"

// argv already carries every name the kernel was given, byte for byte: the
// list is a heap copy of its pointers, the run's own to give back as the
// Windows list is.
PathChar** obtainArgumentList(int argc, char** argv, int* count) {
  PathChar** list = static_cast<PathChar**>(malloc((static_cast<size_t>(argc) + 1) * sizeof(PathChar*)));
  if (list == nullptr) return nullptr;
  for (int i = 0; i <= argc; ++i) list[i] = argv[i];
  *count = argc;
  return list;
}

void releaseArgumentList(PathChar** list) { free(list); }

void sleepMilliseconds(unsigned milliseconds) {
  sleepRetried({static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000});
}

// Every signal a process can catch whose default would end it in the middle
// of its work: the user's (Ctrl+C, Ctrl+Backslash, the terminal closing), the
// system's (shutdown, power failure, CPU and file size limits), other
// programs' (SIGTERM, the user signals, timers, real-time signals) and a
// closed output pipe. Left out: the faults raised by the run's own
// instructions (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT),
// after which it cannot go on, and SIGIO, whose handling belongs to the run
// guard's lease.
static const int INTERRUPTS[] = {
    SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// What an interrupt must undo. The handler may run in the middle of anything,
// malloc and stdio included, so it makes only async-signal-safe calls
// (tcsetattr, lstat, unlink, sigaction, raise) on values prepared beforehand:
// the path, borrowed from the caller, and the identity of the file it must
// name.
static volatile sig_atomic_t removalArmed = 0;
static const char* removalPath = nullptr;
static struct stat removalFile;
static volatile sig_atomic_t terminalSaved = 0;
static struct termios savedTerminal;
static bool handlersInstalled = false;
// While held, an interrupt is only noted, and its turn comes when the last
// hold ends. A count rather than a blocked signal mask: it costs no system
// call, and the handler is there from the hold's start, so nothing can come
// in between.
static volatile sig_atomic_t interruptsHeld = 0;
static volatile sig_atomic_t heldInterrupt = 0;

// The terminal's stop signals (Ctrl+Z, a background job's read or write of
// the terminal) would stop the run for as long as nobody continues it: in
// the rewrite, past the lease-break time, which lets other programs in on a
// half-written image. While interrupts are held they are only noted too, and
// the one that came stops the run once the holds are over.
static const int STOP_SIGNALS[] = {SIGTSTP, SIGTTIN, SIGTTOU};
static volatile sig_atomic_t heldStop = 0;

static void endByInterrupt(int signalNumber) {
  if (terminalSaved) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  if (removalArmed) {
    struct stat named;
    // Once renamed, the name may be another run's new file already.
    if (lstat(removalPath, &named) == 0 && sameFile(named, removalFile)) unlink(removalPath);
  }
  // Raised again with its default action, the signal ends the process, so
  // that whoever started the run sees it ended by the signal. Another
  // interrupt meanwhile only does the same again.
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(signalNumber, &byDefault, nullptr);
  raise(signalNumber);
}

static void onInterrupt(int signalNumber) {
  if (interruptsHeld) {
    if (heldInterrupt == 0) heldInterrupt = signalNumber;
    return;
  }
  endByInterrupt(signalNumber);
}

// Stops the process as the signal's default action does, the kernel's rules
// included (a process group without a shell to continue it is not stopped),
// and catches it again once continued.
static void stopByDefault(int signalNumber) {
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  struct sigaction caught;
  sigaction(signalNumber, &byDefault, &caught);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, signalNumber);
  // Blocked while its own handler runs.
  sigprocmask(SIG_UNBLOCK, &signals, nullptr);
  raise(signalNumber);
  sigaction(signalNumber, &caught, nullptr);
}

static void onStop(int signalNumber) {
  if (interruptsHeld) {
    if (heldStop == 0) heldStop = signalNumber;
    return;
  }
  stopByDefault(signalNumber);
}

static void catchUnlessIgnored(int signalNumber, const struct sigaction& action) {
  struct sigaction previous;
  // A signal the run was started ignoring (nohup's SIGHUP) stays ignored.
  if (sigaction(signalNumber, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
    sigaction(signalNumber, &previous, nullptr);
  }
}

static void installInterruptHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  // A held interrupt lets the run go on where it was.
  action.sa_flags = SA_RESTART;
  for (int signalNumber : INTERRUPTS) catchUnlessIgnored(signalNumber, action);
  struct sigaction stop = action;
  stop.sa_handler = onStop;
  for (int signalNumber : STOP_SIGNALS) catchUnlessIgnored(signalNumber, stop);
#ifdef SIGRTMIN
  // The C library keeps the first few for itself; SIGRTMIN is the first it
  // leaves to programs.
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) catchUnlessIgnored(signalNumber, action);
#endif
}

void removeOnInterrupt(const PathChar* path, FILE* stream) {
  installInterruptHandlers();
  if (fstat(fileno(stream), &removalFile) != 0) return;
  removalPath = path;
  // The handler must see the path and the identity before it sees them armed.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  removalArmed = 1;
}

void forgetOnInterrupt() {
  removalArmed = 0;
  // The caller frees the path next.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void holdInterrupts() {
  installInterruptHandlers();
  interruptsHeld = interruptsHeld + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void releaseInterrupts() {
  if (interruptsHeld == 0) return;
  interruptsHeld = interruptsHeld - 1;
  if (interruptsHeld != 0) return;
  // One that comes from here on ends the run by itself.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (heldInterrupt != 0) endByInterrupt(heldInterrupt);
  if (heldStop != 0) {
    int stop = heldStop;
    heldStop = 0;
    stopByDefault(stop);
  }
}

// Returns the byte read, or -1 at the end of the input or on an error.
static int waitForOneByte() {
  unsigned char key;
  return readSomeRetried(STDIN_FILENO, &key, 1) == 1 ? key : -1;
}

// An arrow or function key sends an escape sequence (ESC [ A), a letter
// outside ASCII its UTF-8 bytes, all at once. Whatever of it stays unread
// would reach the shell once the run ends and show at its prompt, so what
// follows the first byte within a moment is taken too. The rounds
// are bounded so that a key held down cannot keep the pause going.
static void takeTheRestOfTheKey(int first) {
  if (first != 0x1b && first < 0xc0) return;
  const int momentMilliseconds = 100;
  struct pollfd input = {};
  input.fd = STDIN_FILENO;
  input.events = POLLIN;
  unsigned char rest[64];
  for (int round = 0; round < 16; ++round) {
    int ready = pollRetried(&input, 1, momentMilliseconds);
    if (ready <= 0 || !(input.revents & POLLIN)) return;
    if (readSomeRetried(STDIN_FILENO, rest, sizeof rest) <= 0) return;
  }
}

static void waitForKeyPress() {
  // A key pressed on a terminal answers a prompt the user sees; with standard
  // output going to a file or a pipe nobody does, and the run would hang.
  bool inputIsTerminal = tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
  if (inputIsTerminal && !isatty(STDOUT_FILENO)) return;
  if (!inputIsTerminal) {
    waitForOneByte();
    return;
  }
  // A key press arrives at once only without line editing; echo is off so the
  // key does not land on the screen. An interrupt must not leave the terminal
  // so: its handler puts the saved settings back.
  struct termios raw = savedTerminal;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  installInterruptHandlers();
  terminalSaved = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    takeTheRestOfTheKey(waitForOneByte());
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  } else {
    waitForOneByte();
  }
  terminalSaved = 0;
}

void pauseForKey(const char* prompt) {
  fputs(prompt, stdout);
  fflush(stdout);
  waitForKeyPress();
  puts("");
  fflush(stdout);
}
