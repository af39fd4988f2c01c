#include "backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "dc42_fixture.h"

namespace fs = std::filesystem;

namespace {

struct BackupFixture : testing::Test {
  fs::path image() const { return folder.path / "Disk.image"; }
  fs::path backup() const { return folder.path / "Disk.image.bak"; }

  // What the checks before the backup would find in the image as it is now.
  CheckedImage checkedNow() const {
    Bytes contents = readFile(image());
    CheckedImage checked = {contents.size(), {}};
    std::copy_n(contents.begin(), std::min(contents.size(), sizeof checked.header), checked.header);
    return checked;
  }

  // Runs makeBackup with the input standing at `position`; checks that it is
  // there again afterwards.
  bool backUp(uint64_t position) { return backUp(position, checkedNow()); }
  bool backUp(uint64_t position, const CheckedImage& checked) {
    FileFacts facts;
    FILE* input = nullptr;
    openImageForReading(image().c_str(), &input, &facts);
    EXPECT_NE(input, nullptr);
    if (input == nullptr) return false;
    EXPECT_TRUE(seekAbsolute(input, position));
    bool result = makeBackup(image().c_str(), input, facts, checked);
    uint64_t after = 0;
    EXPECT_TRUE(currentPosition(input, &after));
    EXPECT_EQ(after, position);
    fclose(input);
    return result;
  }

  TemporaryFolder folder;
};

class BackupLengths : public BackupFixture, public testing::WithParamInterface<size_t> {};

TEST_P(BackupLengths, CopiesEveryByteAndRestoresThePosition) {
  Bytes contents = patternBytes(GetParam(), 7);
  writeFile(image(), contents);
  ASSERT_TRUE(backUp(contents.size() / 2));
  EXPECT_EQ(readFile(backup()), contents);
  EXPECT_EQ(readFile(image()), contents);
  EXPECT_EQ(folderEntries(folder.path), (std::vector<fs::path>{"Disk.image", "Disk.image.bak"}));
}

INSTANTIATE_TEST_SUITE_P(AroundTheChunkSize, BackupLengths,
                         testing::Values(0, 1, BACKUP_CHUNK_SIZE - 1, BACKUP_CHUNK_SIZE, BACKUP_CHUNK_SIZE + 1,
                                         3 * BACKUP_CHUNK_SIZE, 823084),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return "Length" + std::to_string(info.param);
                         });

TEST_F(BackupFixture, ReplacesALongerExistingBackup) {
  Bytes contents = patternBytes(5000, 1);
  writeFile(image(), contents);
  writeFile(backup(), patternBytes(90000, 2));
  ASSERT_TRUE(backUp(0));
  EXPECT_EQ(readFile(backup()), contents);
}

TEST_F(BackupFixture, AHardLinkToTheImageIsReplacedNotWrittenThrough) {
  Bytes contents = patternBytes(70000, 1);
  writeFile(image(), contents);
  std::error_code error;
  fs::create_hard_link(image(), backup(), error);
  if (error) GTEST_SKIP() << "no hard links here: " << error.message();
#ifdef _WIN32
  // Windows will not remove a name of a file that is open, here for reading
  // the image: the backup fails and both names stay as they were.
  EXPECT_FALSE(backUp(84));
#else
  ASSERT_TRUE(backUp(84));
  EXPECT_EQ(fs::hard_link_count(image()), 1u);
#endif
  EXPECT_EQ(readFile(image()), contents);
  EXPECT_EQ(readFile(backup()), contents);
}

TEST_F(BackupFixture, SymbolicLinksAtItsNamesAreNeverWrittenThrough) {
  Bytes contents = patternBytes(70000, 1);
  Bytes elsewhere = patternBytes(100, 9);
  const fs::path target = folder.path / "other" / "keep";
  fs::create_directory(folder.path / "other");
  // A link at the backup's name is replaced; one at a temporary name is passed by.
  const struct {
    const char* name;
    bool replaced;
  } cases[] = {{"Disk.image.bak", true}, {"Disk.image.bak.tmp-0", false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    writeFile(image(), contents);
    writeFile(target, elsewhere);
    std::error_code error;
    fs::create_symlink(target, folder.path / test.name, error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    ASSERT_TRUE(backUp(0));
    EXPECT_EQ(readFile(backup()), contents);
    EXPECT_FALSE(fs::is_symlink(backup()));
    EXPECT_EQ(fs::is_symlink(folder.path / test.name), !test.replaced);
    EXPECT_EQ(readFile(target), elsewhere);
    for (const fs::path& name : folderEntries(folder.path)) {
      if (name != "other") fs::remove(folder.path / name);
    }
  }
}

TEST_F(BackupFixture, TakesOverTheImagesTimes) {
  writeFile(image(), patternBytes(40000, 1));
  const auto past = fs::last_write_time(image()) - std::chrono::hours(24 * 365 * 20);
  fs::last_write_time(image(), past);
  const auto stamped = fs::last_write_time(image());
  ASSERT_LT(stamped, past + std::chrono::seconds(1));
  ASSERT_TRUE(backUp(0));
  EXPECT_EQ(fs::last_write_time(backup()), stamped);
}

#ifdef _WIN32
struct FileTimes {
  FILETIME creation, access, write;
};

bool fileTimes(const fs::path& path, FileTimes* times, const FileTimes* newTimes = nullptr) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool done = newTimes == nullptr || SetFileTime(file, &newTimes->creation, &newTimes->access, &newTimes->write);
  done = done && GetFileTime(file, &times->creation, &times->access, &times->write);
  return CloseHandle(file) && done;
}

bool operator==(const FILETIME& a, const FILETIME& b) { return CompareFileTime(&a, &b) == 0; }

TEST_F(BackupFixture, TakesOverTheCreationAndAccessTimes) {
  writeFile(image(), patternBytes(40000, 1));
  // Read before the times are set: reading sets the access time.
  const CheckedImage checked = checkedNow();
  // 1995, 2001 and 1999: three different times, all long past.
  const FileTimes given = {{0x3A4B8000, 0x01BAF000}, {0x12345600, 0x01C07000}, {0x22345600, 0x01BE3000}};
  FileTimes stamped;
  ASSERT_TRUE(fileTimes(image(), &stamped, &given));
  ASSERT_TRUE(backUp(0, checked));
  FileTimes made;
  ASSERT_TRUE(fileTimes(backup(), &made));
  EXPECT_TRUE(made.access == given.access);
  EXPECT_TRUE(made.write == given.write);
  // Wine keeps no creation time that is set: Linux has no call to set one.
  if (!(stamped.creation == given.creation)) GTEST_SKIP() << "this file system keeps no creation time that is set";
  EXPECT_TRUE(made.creation == given.creation);
}
#endif

#ifndef _WIN32
TEST_F(BackupFixture, NeverGrantsMoreThanTheImage) {
  mode_t previousMask = umask(022);
  for (fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0664), fs::perms(0400)}) {
    SCOPED_TRACE(static_cast<unsigned>(mode));
    writeFile(image(), patternBytes(1000, 1));
    fs::permissions(image(), mode);
    ASSERT_TRUE(backUp(0));
    EXPECT_EQ(fs::status(backup()).permissions(), mode & ~fs::perms(022));
    fs::remove(image());
  }
  umask(previousMask);
}

TEST_F(BackupFixture, TakesOverBothTimesAndForRootTheOwnerAndGroup) {
  // Dates past 2038 and before 1970 (one with a fraction of a second, which
  // counts up from a negative second) need 64-bit time on 32-bit builds; an
  // owner or a group alone may differ from the one who runs the backup.
  const bool root = geteuid() == 0;
  const struct {
    struct timespec access, modification;
    uid_t owner;
    gid_t group;
  } cases[] = {
      {{1000000000, 123456789}, {900000000, 987654321}, 1234, 5678},
      {{2219486400, 250000000}, {2208988800, 0}, 0, 5678},
      {{-2096668800, 0}, {-2, 500000000}, 1234, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.modification.tv_sec);
    writeFile(image(), patternBytes(1000, 1));
    // Read before the times are set: reading sets the access time.
    const CheckedImage checked = checkedNow();
    struct timespec times[2] = {test.access, test.modification};
    ASSERT_EQ(utimensat(AT_FDCWD, image().c_str(), times, 0), 0);
    if (root) ASSERT_EQ(chown(image().c_str(), test.owner, test.group), 0);
    ASSERT_TRUE(backUp(0, checked));
    struct stat made;
    ASSERT_EQ(stat(backup().c_str(), &made), 0);
    EXPECT_EQ(made.st_atim.tv_sec, test.access.tv_sec);
    EXPECT_EQ(made.st_atim.tv_nsec, test.access.tv_nsec);
    EXPECT_EQ(made.st_mtim.tv_sec, test.modification.tv_sec);
    EXPECT_EQ(made.st_mtim.tv_nsec, test.modification.tv_nsec);
    EXPECT_EQ(made.st_uid, root ? test.owner : geteuid());
    EXPECT_EQ(made.st_gid, root ? test.group : getegid());
    fs::remove(image());
  }
}

std::vector<std::string> attributeNames(const fs::path& path) {
  char names[4096];
  ssize_t size = listxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> result;
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1) result.push_back(names + at);
  std::sort(result.begin(), result.end());
  return result;
}

Bytes attributeValue(const fs::path& path, const char* name) {
  Bytes value(8192);
  ssize_t size = getxattr(path.c_str(), name, value.data(), value.size());
  value.resize(size < 0 ? 0 : static_cast<size_t>(size));
  return value;
}

TEST_F(BackupFixture, TakesOverTheUsersExtendedAttributesAndNoOthers) {
  writeFile(image(), patternBytes(70000, 1));
  const Bytes binary = patternBytes(2048, 3);
  const struct {
    const char* name;
    Bytes value;
  } given[] = {{"user.org.netatalk.Metadata", binary},
               {"user.xdg.origin.url", Bytes{'h', 't', 't', 'p', ':', '/', '/', 'x'}},
               {"user.empty", Bytes{}}};
  for (const auto& attribute : given) {
    if (setxattr(image().c_str(), attribute.name, attribute.value.data(), attribute.value.size(), 0) != 0)
      GTEST_SKIP() << "no user attributes here: " << strerror(errno);
  }
  // Only root may set trusted.* attributes, and only root could copy them.
  const bool trusted = setxattr(image().c_str(), "trusted.hullpeel", "1", 1, 0) == 0;
  ASSERT_TRUE(backUp(0));
  EXPECT_EQ(attributeNames(backup()),
            (std::vector<std::string>{"user.empty", "user.org.netatalk.Metadata", "user.xdg.origin.url"}));
  for (const auto& attribute : given) EXPECT_EQ(attributeValue(backup(), attribute.name), attribute.value);
  EXPECT_EQ(attributeNames(image()).size(), trusted ? 4u : 3u);
}
#endif

TEST_F(BackupFixture, LeftoversOfKilledRunsGoAndNothingElse) {
  Bytes contents = patternBytes(5000, 1);
  writeFile(image(), contents);
  const char* leftovers[] = {"Disk.image.bak.tmp-0", "Disk.image.bak.tmp-1", "Disk.image.bak.tmp-2"};
  const char* kept[] = {"Disk.image.bak.tmp-x", "Disk.image.bak.tmp-01", "Other.image.bak.tmp-0", "Disk.image.tmp-0"};
  for (const char* name : leftovers) writeFile(folder.path / name, Bytes{1});
  for (const char* name : kept) writeFile(folder.path / name, Bytes{2});
  ASSERT_TRUE(backUp(0));
  EXPECT_EQ(readFile(backup()), contents);
  std::vector<fs::path> expected(std::begin(kept), std::end(kept));
  expected.push_back("Disk.image");
  expected.push_back("Disk.image.bak");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folderEntries(folder.path), expected);
}

TEST_F(BackupFixture, AnImageChangedSinceItsCheckNeverReplacesTheBackup) {
  Bytes original = makeImage(ImageSpec());
  Bytes header(original.begin(), original.begin() + HEADER_SIZE);
  Bytes otherHeader = header;
  otherHeader[70] ^= 1;
  Bytes longer = original;
  longer.push_back(0);
  const struct {
    const char* change;
    Bytes now;
  } cases[] = {
      {"stripped meanwhile", Bytes(original.begin() + HEADER_SIZE, original.begin() + HEADER_SIZE + 819200)},
      {"another header",
       [&] {
         Bytes changed = original;
         std::copy(otherHeader.begin(), otherHeader.end(), changed.begin());
         return changed;
       }()},
      {"grown", longer},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.change);
    writeFile(image(), original);
    const CheckedImage checked = checkedNow();
    writeFile(backup(), original);
    writeFile(image(), test.now);
    EXPECT_FALSE(backUp(0, checked));
    EXPECT_EQ(readFile(backup()), original);
    EXPECT_EQ(folderEntries(folder.path), (std::vector<fs::path>{"Disk.image", "Disk.image.bak"}));
  }
}

TEST_F(BackupFixture, AFolderAtTheBackupNameFailsAndLeavesNothingBehind) {
  Bytes contents = patternBytes(40000, 1);
  writeFile(image(), contents);
  fs::create_directory(backup());
  writeFile(backup() / "inside", Bytes{1, 2, 3});
  EXPECT_FALSE(backUp(100));
  EXPECT_TRUE(fs::is_directory(backup()));
  EXPECT_EQ(readFile(backup() / "inside"), (Bytes{1, 2, 3}));
  EXPECT_EQ(readFile(image()), contents);
  EXPECT_EQ(folderEntries(folder.path), (std::vector<fs::path>{"Disk.image", "Disk.image.bak"}));
}

TEST_F(BackupFixture, MissingArgumentsFail) {
  writeFile(image(), Bytes{1});
  FileFacts facts;
  FILE* input = nullptr;
  openImageForReading(image().c_str(), &input, &facts);
  ASSERT_NE(input, nullptr);
  EXPECT_FALSE(makeBackup(nullptr, input, facts, checkedNow()));
  EXPECT_FALSE(makeBackup(image().c_str(), nullptr, facts, checkedNow()));
  fclose(input);
  EXPECT_FALSE(fs::exists(backup()));
}

}  // namespace
