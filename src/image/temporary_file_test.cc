#include "temporary_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "dc42_fixture.h"

namespace fs = std::filesystem;

namespace {

struct TemporaryFileFixture : testing::Test {
  fs::path base() const { return folder.path / "Disk.image.bak"; }
  fs::path named(unsigned attempt) const { return folder.path / ("Disk.image.bak.tmp-" + std::to_string(attempt)); }
  bool create(TemporaryFile* created) { return createTemporaryBeside(base().c_str(), 0600, nullptr, created); }

  TemporaryFolder folder;
};

// A file at `path` as a live run holds it: open, with its lock taken.
struct LiveFile {
  explicit LiveFile(const fs::path& path) {
    bool alreadyExists = false;
    stream = createNewFile(path.c_str(), 0600, nullptr, &alreadyExists);
    EXPECT_NE(stream, nullptr);
    if (stream != nullptr) {
      EXPECT_EQ(fwrite("live", 1, 4, stream), 4u);
      EXPECT_EQ(lockTemporaryFile(stream), TemporaryLocked);
    }
  }
  ~LiveFile() { close(); }
  void close() {
    if (stream != nullptr) fclose(stream);
    stream = nullptr;
  }
  FILE* stream = nullptr;
};

TEST_F(TemporaryFileFixture, OnlyLeftoversAreRemovedAndTheFirstFreeNameIsTaken) {
  writeFile(named(0), Bytes{1});
  LiveFile live(named(1));
  fs::create_directory(named(2));
  writeFile(named(3), Bytes{3});
  writeFile(named(5), Bytes{5});  // past the first free name: not looked at
  TemporaryFile created;
  ASSERT_TRUE(create(&created));
  EXPECT_EQ(fs::path(created.path), named(0));
  // Windows lets nobody read a file open for its removal until it is closed.
  live.close();
  EXPECT_EQ(readFile(named(1)), (Bytes{'l', 'i', 'v', 'e'}));
  EXPECT_TRUE(fs::is_directory(named(2)));
  EXPECT_FALSE(fs::exists(named(3)));
  EXPECT_EQ(readFile(named(5)), Bytes{5});
  discardTemporary(&created);
  EXPECT_FALSE(fs::exists(named(0)));
  EXPECT_EQ(created.stream, nullptr);
  EXPECT_EQ(created.path, nullptr);
}

TEST_F(TemporaryFileFixture, ANameThatCannotBeClearedIsPassedByOnce) {
  // Neither a folder nor a live file can be removed; trying again would not
  // change that, and must not go on for ever.
  fs::create_directory(named(0));
  LiveFile live(named(1));
  TemporaryFile created;
  ASSERT_TRUE(create(&created));
  EXPECT_EQ(fs::path(created.path), named(2));
  EXPECT_TRUE(fs::is_directory(named(0)));
  discardTemporary(&created);
  EXPECT_EQ(folderEntries(folder.path), (std::vector<fs::path>{"Disk.image.bak.tmp-0", "Disk.image.bak.tmp-1"}));
}

TEST_F(TemporaryFileFixture, EveryNameTakenFails) {
  for (unsigned attempt = 0; attempt < MAX_TEMPORARY_ATTEMPTS; ++attempt) fs::create_directory(named(attempt));
  TemporaryFile created;
  EXPECT_FALSE(create(&created));
  EXPECT_EQ(created.stream, nullptr);
  EXPECT_FALSE(fs::exists(base()));
}

TEST_F(TemporaryFileFixture, ReplacesTheTargetAndLeavesNoTemporaryName) {
  writeFile(base(), Bytes{9, 9});
  TemporaryFile created;
  ASSERT_TRUE(create(&created));
  ASSERT_EQ(fwrite("new", 1, 3, created.stream), 3u);
  ASSERT_TRUE(replaceWithTemporary(&created, base().c_str()));
  EXPECT_EQ(readFile(base()), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(folderEntries(folder.path), (std::vector<fs::path>{"Disk.image.bak"}));
}

// Windows renames no file that is open; elsewhere only the lock keeps other
// programs from the name, and a program that takes no locks can move it.
TEST_F(TemporaryFileFixture, AFileThatLostItsNameReplacesNothing) {
  if (OPEN_FILES_KEEP_THEIR_NAMES) GTEST_SKIP() << "no open file loses its name here";
  writeFile(base(), Bytes{9, 9});
  TemporaryFile created;
  ASSERT_TRUE(create(&created));
  ASSERT_EQ(fwrite("new", 1, 3, created.stream), 3u);
  fs::rename(named(0), folder.path / "moved");
  writeFile(named(0), Bytes{7});
  EXPECT_FALSE(replaceWithTemporary(&created, base().c_str()));
  EXPECT_EQ(readFile(base()), (Bytes{9, 9}));
  EXPECT_EQ(readFile(named(0)), Bytes{7});
  EXPECT_EQ(created.path, nullptr);
}

}  // namespace
