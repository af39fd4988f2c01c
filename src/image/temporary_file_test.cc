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

// Windows lets no other program move the file while it is open without
// sharing deletion, and the copy is made; elsewhere only the lock keeps other
// programs from the name, and a program that takes no locks can move it:
// then nothing is replaced.
TEST_F(TemporaryFileFixture, AFileThatLostItsNameReplacesNothing) {
  writeFile(base(), Bytes{9, 9});
  TemporaryFile created;
  ASSERT_TRUE(create(&created));
  ASSERT_EQ(fwrite("new", 1, 3, created.stream), 3u);
  std::error_code refused;
  fs::rename(named(0), folder.path / "moved", refused);
  if (OPEN_FILES_KEEP_THEIR_NAMES) {
    EXPECT_TRUE(refused);
    EXPECT_TRUE(replaceWithTemporary(&created, base().c_str()));
    EXPECT_EQ(readFile(base()), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(folderEntries(folder.path), (std::vector<fs::path>{"Disk.image.bak"}));
    return;
  }
  ASSERT_FALSE(refused) << refused.message();
  writeFile(named(0), Bytes{7});
  EXPECT_FALSE(replaceWithTemporary(&created, base().c_str()));
  EXPECT_EQ(readFile(base()), (Bytes{9, 9}));
  EXPECT_EQ(readFile(named(0)), Bytes{7});
  EXPECT_EQ(created.path, nullptr);
}

// Each name's length in the file system's units: bytes, or UTF-16 units.
size_t unitsOf(const fs::path& name) { return name.native().size(); }

TEST_F(TemporaryFileFixture, ANameTooLongForItsSuffixIsCutInWholeCharactersTheSameForEveryAttempt) {
  // A letter, then four-byte characters (two UTF-16 units each), so that a
  // cut by units alone would end in half of one.
  std::string stem = "x";
  for (int i = 0; i < 125; ++i) stem += "\xF0\x9F\x98\x80";
  fs::path longBase = folder.path / fs::u8path(stem.substr(0, 249) + ".bak");
  // Shortened where even the last base the folder allows would not take its
  // suffix; as it was where it does.
  for (const fs::path& base : {longBase, folder.path / fs::u8path(stem.substr(0, 241) + ".bak")}) {
    size_t baseUnits = unitsOf(base.filename());
    PathChar* first = temporaryName(base.c_str(), 0);
    PathChar* last = temporaryName(base.c_str(), MAX_TEMPORARY_ATTEMPTS - 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    fs::path firstName = fs::path(first).filename(), lastName = fs::path(last).filename();
    free(first);
    free(last);
    EXPECT_LE(unitsOf(lastName), 255u);
    std::string firstText = firstName.u8string(), lastText = lastName.u8string();
    ASSERT_EQ(firstText.substr(firstText.size() - 6), ".tmp-0");
    std::string kept = firstText.substr(0, firstText.size() - 6);
    EXPECT_EQ(lastText, kept + ".tmp-99");
    std::string whole = base.filename().u8string();
    ASSERT_EQ(whole.compare(0, kept.size(), kept), 0) << kept;
    if (baseUnits + 7 <= 255) {
      EXPECT_EQ(kept, whole);
    } else {
      EXPECT_LT(kept.size(), whole.size());
      // Whole characters: what follows the kept part begins one.
      EXPECT_NE(static_cast<unsigned char>(whole[kept.size()]) & 0xC0, 0x80) << kept.size();
      EXPECT_GE(unitsOf(fs::u8path(kept)) + 7, 255u - 3);
    }
  }
}

}  // namespace
