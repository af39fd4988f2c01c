#include "file_access.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dc42_fixture.h"

namespace fs = std::filesystem;

namespace {

struct CopyFixture : testing::Test {
  // Opens the image and creates the empty copy beside it.
  void open() {
    ASSERT_EQ(openImageForReading(image.c_str(), &source, &facts), ImageOpened);
    bool alreadyExists = true;
    made = createNewFile(copy.c_str(), 0600, source, &alreadyExists);
    ASSERT_NE(made, nullptr);
  }
  void close() {
    if (made != nullptr) EXPECT_EQ(fclose(made), 0);
    if (source != nullptr) fclose(source);
    made = source = nullptr;
  }
  ~CopyFixture() override { close(); }

  TemporaryFolder folder;
  fs::path image = folder.path / "Disk.image";
  fs::path copy = folder.path / "Disk.image.bak";
  FileFacts facts = {};
  FILE* source = nullptr;
  FILE* made = nullptr;
};

TEST_F(CopyFixture, PermissionsAreExactlyThoseAskedWhateverTheUmask) {
  mode_t previousMask = umask(077);
  for (fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0664), fs::perms(0604), fs::perms(0400)}) {
    SCOPED_TRACE(static_cast<unsigned>(mode));
    writeFile(image, patternBytes(1000, 1));
    fs::permissions(image, mode);
    open();
    EXPECT_TRUE(setPermissions(made, facts.permissions));
    close();
    EXPECT_EQ(fs::status(copy).permissions(), mode);
    fs::remove(image);
    fs::remove(copy);
  }
  umask(previousMask);
}

// Given to the image's owner and then found unfit to be the image's, the copy
// goes back to whoever runs the test, for that owner alone.
TEST_F(CopyFixture, ACopyKeptForItsCreatorAloneIsHisWithReadAndWriteOnly) {
  writeFile(image, patternBytes(1000, 1));
  fs::permissions(image, fs::perms(0664));
  const bool root = geteuid() == 0;
  if (root) ASSERT_EQ(chown(image.c_str(), 1234, 5678), 0);
  open();
  EXPECT_EQ(takeOverOwnerAndGroup(made, facts), true);
  struct stat given;
  ASSERT_EQ(fstat(fileno(made), &given), 0);
  // Open to nobody but root while it is another's and its bits not yet set.
  if (root) EXPECT_EQ(given.st_mode & 0777, 0u);
  EXPECT_TRUE(keepForCreatorAlone(made));
  close();
  struct stat result;
  ASSERT_EQ(stat(copy.c_str(), &result), 0);
  EXPECT_EQ(result.st_uid, geteuid());
  EXPECT_EQ(result.st_mode & 0777, 0600u);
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
    EXPECT_TRUE(takeOverOwnerAndGroup(made, facts));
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

}  // namespace
