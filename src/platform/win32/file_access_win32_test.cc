#include "file_access.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

#include "dc42_fixture.h"

namespace fs = std::filesystem;

namespace {

// Windows refuses to sync through a handle without write access, which shows
// whether a failed _commit is reported (Wine refuses it too).
TEST(FlushToDisk, ReportsASyncTheSystemRefuses) {
  TemporaryFolder folder;
  const fs::path file = folder.path / "Disk.image";
  writeFile(file, patternBytes(512, 1));
  FILE* readOnly = _wfopen(file.c_str(), L"rb");
  ASSERT_NE(readOnly, nullptr);
  EXPECT_FALSE(flushToDisk(readOnly));
  fclose(readOnly);
}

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

TEST(TakeOverTimes, TakesOverTheCreationAccessAndWriteTimes) {
  TemporaryFolder folder;
  const fs::path image = folder.path / "Disk.image";
  const fs::path copy = folder.path / "Disk.image.bak";
  writeFile(image, patternBytes(40000, 1));
  // 1995, 2001 and 1999: three different times, all long past.
  const FileTimes given = {{0x3A4B8000, 0x01BAF000}, {0x12345600, 0x01C07000}, {0x22345600, 0x01BE3000}};
  FileTimes stamped;
  ASSERT_TRUE(fileTimes(image, &stamped, &given));
  FileFacts facts;
  FILE* source = nullptr;
  ASSERT_EQ(openImageForReading(image.c_str(), &source, &facts), ImageOpened);
  bool alreadyExists = true;
  FILE* made = createNewFile(copy.c_str(), 0600, source, &alreadyExists);
  ASSERT_NE(made, nullptr);
  takeOverTimes(made, facts);
  EXPECT_EQ(fclose(made), 0);
  fclose(source);
  FileTimes result;
  ASSERT_TRUE(fileTimes(copy, &result));
  EXPECT_TRUE(result.access == given.access);
  EXPECT_TRUE(result.write == given.write);
  // Wine keeps no creation time that is set: Linux has no call to set one.
  if (!(stamped.creation == given.creation)) GTEST_SKIP() << "this file system keeps no creation time that is set";
  EXPECT_TRUE(result.creation == given.creation);
}

}  // namespace
