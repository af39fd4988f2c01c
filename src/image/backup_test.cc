#include "backup.h"

#include <gtest/gtest.h>

#include "dc42_fixture.h"

namespace fs = std::filesystem;

namespace {

struct BackupFixture : testing::Test {
  fs::path image() const { return folder.path / "Disk.image"; }
  fs::path backup() const { return folder.path / "Disk.image.bak"; }

  // Runs makeBackup with the input standing at `position`; checks that it is
  // there again afterwards.
  bool backUp(uint64_t position) {
    FILE* input = openImageForReading(image().c_str());
    EXPECT_NE(input, nullptr);
    if (input == nullptr) return false;
    EXPECT_TRUE(seekAbsolute(input, position));
    bool result = makeBackup(image().c_str(), input);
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

TEST_F(BackupFixture, ASymbolicLinkIsReplacedAndItsTargetKept) {
  Bytes contents = patternBytes(70000, 1);
  Bytes elsewhere = patternBytes(100, 9);
  writeFile(image(), contents);
  fs::create_directory(folder.path / "other");
  writeFile(folder.path / "other" / "keep", elsewhere);
  std::error_code error;
  fs::create_symlink(folder.path / "other" / "keep", backup(), error);
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  ASSERT_TRUE(backUp(0));
  EXPECT_FALSE(fs::is_symlink(backup()));
  EXPECT_EQ(readFile(backup()), contents);
  EXPECT_EQ(readFile(folder.path / "other" / "keep"), elsewhere);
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
  FILE* input = openImageForReading(image().c_str());
  ASSERT_NE(input, nullptr);
  EXPECT_FALSE(makeBackup(nullptr, input));
  EXPECT_FALSE(makeBackup(image().c_str(), nullptr));
  fclose(input);
  EXPECT_FALSE(fs::exists(backup()));
}

}  // namespace
