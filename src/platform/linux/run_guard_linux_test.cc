#include "run_guard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "dc42_fixture.h"

namespace {

// Open file description locks and flock conflict between two descriptors of
// one process as between two processes, so a second descriptor stands in for
// another program or another run.
struct Other {
  explicit Other(const std::filesystem::path& path, int flags = O_RDWR) : fd(open(path.c_str(), flags)) {}
  ~Other() {
    if (fd >= 0) close(fd);
  }
  int lock(short type, off_t start, off_t length, int command = F_OFD_SETLK) const {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return fcntl(fd, command, &lock) == 0 ? 0 : errno;
  }
  int fd;
};

struct GuardFixture : testing::Test {
  GuardFixture() { writeFile(image, contents); }
  ~GuardFixture() override { closeImage(); }

  GuardOutcome guard() {
    closeImage();
    GuardOutcome outcome = guardImage(image.c_str(), &held);
    EXPECT_NE(held, nullptr);
    input = held != nullptr ? imageStream(held) : nullptr;
    output = held != nullptr ? rewriteStream(held) : nullptr;
    return outcome;
  }
  // Whether the run holds a write lease: others' opens wait for it.
  bool othersWait() const { return input != nullptr && fcntl(fileno(input), F_GETLEASE) == F_WRLCK; }
  void closeImage() {
    if (held != nullptr) releaseImage(held);
    held = nullptr;
    input = output = nullptr;
  }

  TemporaryFolder folder;
  std::filesystem::path image = folder.path / "Disk.image";
  Bytes contents = patternBytes(4096, 5);
  GuardedImage* held = nullptr;
  FILE* input = nullptr;
  FILE* output = nullptr;
};

TEST_F(GuardFixture, HoldsTheRunByteAndTheWholeFileLockButNoByteOfTheImage) {
  ASSERT_EQ(guard(), Guarded);
  ASSERT_NE(output, nullptr);
  // Root (who runs the tests) is granted a write lease wherever the file
  // system keeps them; another open would wait for it, so it is given back
  // before this test looks.
  if (fcntl(fileno(input), F_GETLEASE) == F_WRLCK) ASSERT_EQ(fcntl(fileno(input), F_SETLEASE, F_UNLCK), 0);
  Other other(image);
  ASSERT_GE(other.fd, 0);
  EXPECT_EQ(flock(other.fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno, EWOULDBLOCK);
  EXPECT_EQ(other.lock(F_RDLCK, static_cast<off_t>(RUN_BYTE_OFFSET), 1), EAGAIN);
  // An emulator that comes later may still lock the image's bytes as it likes.
  EXPECT_EQ(other.lock(F_WRLCK, 0, static_cast<off_t>(RUN_BYTE_OFFSET)), 0);
  closeImage();
  Other next(image);
  EXPECT_EQ(flock(next.fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(next.lock(F_WRLCK, static_cast<off_t>(RUN_BYTE_OFFSET), 1), 0);
  EXPECT_EQ(readFile(image), contents);
}

TEST_F(GuardFixture, AnotherProgramsLockOnAnyByteOfTheImageRefusesIt) {
  // Read locks count: an emulator may hold the image under shared locks
  // alone, as QEMU does on single bytes. Held through a descriptor for
  // reading, they are all there is to see of it.
  const struct {
    const char* lock;
    short type;
    off_t start, length;
    int flags;
  } cases[] = {
      {"write lock on the first byte", F_WRLCK, 0, 1, O_RDWR},
      {"read lock on one byte past 64 KiB", F_RDLCK, 70000, 1, O_RDONLY},
      {"read lock on the whole file", F_RDLCK, 0, 0, O_RDONLY},
      {"read lock on the byte below the run byte", F_RDLCK, static_cast<off_t>(RUN_BYTE_OFFSET) - 1, 1, O_RDONLY}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.lock);
    Other emulator(image, test.flags);
    ASSERT_EQ(emulator.lock(test.type, test.start, test.length), 0);
    EXPECT_EQ(guard(), ImageInUse);
    EXPECT_EQ(output, nullptr);
    closeImage();
  }
  EXPECT_EQ(readFile(image), contents);
}

TEST_F(GuardFixture, AWriteProtectedImageIsNotOpenedForWriting) {
  std::filesystem::permissions(image, std::filesystem::perms(0444));
  EXPECT_EQ(guard(), ImageNotWritable);
  EXPECT_EQ(output, nullptr);
}

TEST_F(GuardFixture, TheImageOpenForWritingElsewhereIsRefusedOnceTheRetriesAreUp) {
  {
    // Leases are for the file's owner, on file systems that keep them.
    Other reader(image, O_RDONLY);
    if (fcntl(reader.fd, F_SETLEASE, F_RDLCK) != 0) GTEST_SKIP() << "no leases here";
  }
  Other writer(image, O_WRONLY);
  ASSERT_GE(writer.fd, 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(guard(), ImageInUse);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(output, nullptr);
}

TEST_F(GuardFixture, AnotherProgramsFlockIsRefusedWithinSecondsAndAnotherRunsIsWaitedFor) {
  // A flock whose holder holds no run byte is another program's, shared or
  // exclusive; the run byte is looked for over the retry schedule only.
  for (int operation : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(operation == LOCK_SH ? "shared" : "exclusive");
    Other reader(image, O_RDONLY);
    ASSERT_EQ(flock(reader.fd, operation | LOCK_NB), 0);
    auto started = std::chrono::steady_clock::now();
    alarm(20);
    EXPECT_EQ(guard(), ImageInUse);
    alarm(0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(output, nullptr);
    closeImage();
  }
  // Another run holds both; this one waits until it has gone.
  auto run = new Other(image);
  ASSERT_EQ(flock(run->fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(run->lock(F_WRLCK, static_cast<off_t>(RUN_BYTE_OFFSET), 1), 0);
  std::thread ending([run] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    delete run;
  });
  auto started = std::chrono::steady_clock::now();
  // A run that took another program's flock for a run's would wait for ever.
  alarm(20);
  EXPECT_EQ(guard(), Guarded);
  alarm(0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
  ending.join();
  closeImage();
  EXPECT_EQ(readFile(image), contents);
}

TEST_F(GuardFixture, AWholeFileLockIsLookedForWhatever) {
  // Where flock fails (NFS for a descriptor open for reading), the fcntl
  // locks still show: the whole-file write lock of an emulator refuses the
  // image at once, rather than keeping the run waiting on the run byte.
  Other emulator(image);
  ASSERT_EQ(emulator.lock(F_WRLCK, 0, 0), 0);
  // The lock covers the run byte as well: waited for, it would be for ever.
  alarm(20);
  EXPECT_EQ(guard(), ImageInUse);
  alarm(0);
}

TEST_F(GuardFixture, TheRunHoldsAWriteLeaseThroughOneDescriptor) {
  ASSERT_EQ(guard(), Guarded);
  if (fcntl(fileno(input), F_GETLEASE) != F_WRLCK) GTEST_SKIP() << "no leases here";
  // The stream read from and the one written through are one description,
  // the lease's, and the signal that comes with another's open is ignored.
  EXPECT_EQ(fcntl(fileno(output), F_GETLEASE), F_WRLCK);
  EXPECT_EQ(fcntl(fileno(input), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_EQ(signal(SIGIO, SIG_IGN), SIG_IGN);
}

TEST_F(GuardFixture, OpensThatWaitForTheLeaseLeaveTheImageGuardedALostLeaseOrALockDoNot) {
  ASSERT_EQ(guard(), Guarded);
  if (!othersWait()) GTEST_SKIP() << "no leases here";
  EXPECT_TRUE(stillGuarded(held));
  // Refused at once (O_NONBLOCK), a reader's open leaves a read lease
  // behind, a writer's one about to go: neither got in while it stands.
  for (int access : {O_RDONLY, O_RDWR}) {
    SCOPED_TRACE(access == O_RDONLY ? "reader" : "writer");
    Other opener(image, access | O_NONBLOCK);
    EXPECT_EQ(opener.fd, -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(fcntl(fileno(input), F_GETLEASE), access == O_RDONLY ? F_RDLCK : F_UNLCK);
    EXPECT_TRUE(stillGuarded(held));
  }
  // A lease the kernel took back (here given back, as it is after its
  // lease-break time) lets a writer in.
  ASSERT_EQ(fcntl(fileno(input), F_SETLEASE, F_UNLCK), 0);
  EXPECT_FALSE(stillGuarded(held));
}

// A reader that has the image open keeps the run from its lease, and does not
// stop it: the run can then tell others only by their locks and by the name.
TEST_F(GuardFixture, WithoutTheLeaseALockOrANameThatChangedHandsStillShows) {
  Other reader(image, O_RDONLY);
  ASSERT_EQ(guard(), Guarded);
  ASSERT_FALSE(othersWait());
  EXPECT_TRUE(stillGuarded(held));
  {
    Other emulator(image, O_RDONLY);
    ASSERT_EQ(emulator.lock(F_RDLCK, 100, 1), 0);
    EXPECT_FALSE(stillGuarded(held));
  }
  EXPECT_TRUE(stillGuarded(held));
  // Moved away, and another image put at its name: the name's .bak would be
  // that one's.
  const std::filesystem::path away = folder.path / "Away.image";
  std::filesystem::rename(image, away);
  EXPECT_FALSE(stillGuarded(held));
  writeFile(image, contents);
  EXPECT_FALSE(stillGuarded(held));
  std::filesystem::rename(away, image);
  EXPECT_TRUE(stillGuarded(held));
  closeImage();
  // A link is followed, as it was when the image was opened.
  const std::filesystem::path link = folder.path / "Link.image";
  std::filesystem::create_symlink("Disk.image", link);
  ASSERT_EQ(guardImage(link.c_str(), &held), Guarded);
  EXPECT_TRUE(stillGuarded(held));
}

}  // namespace
