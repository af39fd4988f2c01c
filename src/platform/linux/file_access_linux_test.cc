#include "attributes.h"
#include "file_access.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "copy_fixture.h"
#include "dc42_fixture.h"

namespace fs = std::filesystem;

namespace {

// The image is its runner's: the copy takes exactly its bits.
TEST_F(CopyFixture, PermissionsAreExactlyTheImagesWhateverTheUmask) {
  mode_t previousMask = umask(077);
  for (fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0664), fs::perms(0604), fs::perms(0400)}) {
    SCOPED_TRACE(static_cast<unsigned>(mode));
    writeFile(image, patternBytes(1000, 1));
    fs::permissions(image, mode);
    open();
    EXPECT_TRUE(makeLikeImage(made, source));
    close();
    EXPECT_EQ(fs::status(copy).permissions(), mode);
    fs::remove(image);
    fs::remove(copy);
  }
  umask(previousMask);
}

TEST_F(CopyFixture, TakesOverBothTimesAndForRootTheOwnerAndGroup) {
  // Dates past 2038 and before 1970 (one with a fraction of a second, which
  // counts up from a negative second) need 64-bit time on 32-bit builds;
  // past 2262-04-11 a count of nanoseconds in 64 bits overflows (ext4 keeps
  // dates up to 2446). An owner or a group alone may differ from the one who runs
  // the backup.
  const bool root = geteuid() == 0;
  const struct {
    struct timespec access, modification;
    uid_t owner;
    gid_t group;
  } cases[] = {
      {{1000000000, 123456789}, {900000000, 987654321}, 1234, 5678},
      {{2219486400, 250000000}, {2208988800, 0}, 0, 5678},
      {{-2096668800, 0}, {-2, 500000000}, 1234, 0},
      // 2300-01-01, and 2262-04-11 23:47:17, a second past the overflow; 2400-01-01.
      {{10413792000, 999999999}, {9223372037, 1}, 1234, 5678},
      {{9223372036, 854775808}, {13569465600, 0}, 0, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.modification.tv_sec);
    writeFile(image, patternBytes(1000, 1));
    struct timespec times[2] = {test.access, test.modification};
    ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
    if (root) ASSERT_EQ(chown(image.c_str(), test.owner, test.group), 0);
    open();
    EXPECT_TRUE(makeLikeImage(made, source));
    takeOverTimes(made, facts);
    close();
    struct stat result;
    ASSERT_EQ(stat(copy.c_str(), &result), 0);
    EXPECT_EQ(result.st_atim.tv_sec, test.access.tv_sec);
    EXPECT_EQ(result.st_atim.tv_nsec, test.access.tv_nsec);
    EXPECT_EQ(result.st_mtim.tv_sec, test.modification.tv_sec);
    EXPECT_EQ(result.st_mtim.tv_nsec, test.modification.tv_nsec);
    EXPECT_EQ(result.st_uid, root ? test.owner : geteuid());
    EXPECT_EQ(result.st_gid, root ? test.group : getegid());
    fs::remove(image);
    fs::remove(copy);
  }
}

// A file on a FUSE file system that honours interrupts: the call that reaches
// `interruptAt` moves the bytes before it and then answers EINTR, as read(2)
// and write(2) do when a signal comes once part of the transfer is done (the C
// library hands back those bytes and marks the stream). Every call after that
// moves what it is asked for.
struct InterruptedFile {
  Bytes bytes;
  size_t position = 0;
  size_t interruptAt = 0;
  bool interrupted = false;

  // How many of `size` bytes from the position the call moves.
  size_t movable(size_t size) {
    size_t end = position + size > bytes.size() ? bytes.size() : position + size;
    if (!interrupted && interruptAt < end) {
      interrupted = true;
      return interruptAt - position;
    }
    return end - position;
  }
  static ssize_t read(void* cookie, char* buffer, size_t size) {
    InterruptedFile* file = static_cast<InterruptedFile*>(cookie);
    bool wasInterrupted = file->interrupted;
    size_t count = file->movable(size);
    if (count == 0 && file->interrupted != wasInterrupted) {
      errno = EINTR;
      return -1;
    }
    memcpy(buffer, file->bytes.data() + file->position, count);
    file->position += count;
    return static_cast<ssize_t>(count);
  }
  // The C library takes a short answer of a stream of its own making for a
  // failure of the call, with errno as it is left.
  static ssize_t write(void* cookie, const char* buffer, size_t size) {
    InterruptedFile* file = static_cast<InterruptedFile*>(cookie);
    size_t count = file->movable(size);
    memcpy(file->bytes.data() + file->position, buffer, count);
    file->position += count;
    if (count < size) errno = EINTR;
    return static_cast<ssize_t>(count);
  }
  FILE* open(const char* mode) {
    cookie_io_functions_t functions = {read, write, nullptr, nullptr};
    FILE* stream = fopencookie(this, mode, functions);
    // As the streams the run reads and writes through.
    if (stream != nullptr) setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
  }
};

TEST(InterruptedTransfer, GoesOnFromTheLastByteMovedWhereverTheInterruptCuts) {
  const size_t size = 3000;
  const Bytes contents = patternBytes(size, 7);
  // Before the first byte, after it, in the middle, before the last byte.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{1234}, size - 1}) {
    SCOPED_TRACE("interrupted at byte " + std::to_string(cut));
    InterruptedFile source;
    source.bytes = contents;
    source.interruptAt = cut;
    FILE* reading = source.open("rb");
    ASSERT_NE(reading, nullptr);
    Bytes read(size);
    EXPECT_TRUE(readFully(reading, read.data(), size));
    fclose(reading);
    EXPECT_TRUE(source.interrupted);
    EXPECT_EQ(read, contents);

    InterruptedFile target;
    target.bytes.assign(size, 0);
    target.interruptAt = cut;
    FILE* writing = target.open("wb");
    ASSERT_NE(writing, nullptr);
    EXPECT_TRUE(writeFully(writing, contents.data(), size));
    fclose(writing);
    EXPECT_TRUE(target.interrupted);
    EXPECT_EQ(target.position, size);
    EXPECT_EQ(target.bytes, contents);
  }
}

}  // namespace
