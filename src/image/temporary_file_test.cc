#include "temporary_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "dc42_fixture.h"
#include "string_helpers.h"

namespace fs = std::filesystem;

namespace {

struct TemporaryFileFixture : testing::Test {
  fs::path base() const { return folder.path / "Disk.image.bak"; }
  fs::path named(unsigned attempt) const { return folder.path / ("Disk.image.bak.tmp-" + std::to_string(attempt)); }
  bool create(TemporaryFile* created) { return createTemporaryBeside(base().c_str(), created); }

  TemporaryFolder folder;
};

// A file at `path` as a live run holds it: open as createNewFile leaves it.
struct LiveFile {
  explicit LiveFile(const fs::path& path) {
    bool alreadyExists = false;
    stream = createNewFile(path.c_str(), &alreadyExists);
    EXPECT_NE(stream, nullptr);
    if (stream != nullptr) EXPECT_EQ(fwrite("live", 1, 4, stream), 4u);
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

// Whether the folder lets a file be made at `path`; nothing stays there.
bool folderHolds(const fs::path& path) {
  bool alreadyExists = false;
  FILE* made = createNewFile(path.c_str(), &alreadyExists);
  if (made != nullptr) removeOpenFile(made, path.c_str());
  return made != nullptr;
}

// The temporary name at `attempt` beside `base`, cut as the run cuts it.
PathChar* nameAt(const fs::path& base, unsigned attempt) {
  size_t kept = 0;
  return temporaryStem(base.c_str(), &kept) ? temporaryName(base.c_str(), kept, attempt) : nullptr;
}

TEST_F(TemporaryFileFixture, ANameTooLongForItsSuffixIsCutInWholeCharactersTheSameForEveryAttempt) {
  // A letter, then four-byte characters (two UTF-16 units each), so that a
  // cut by units alone would end in half of one; the folder alone says how
  // long a name may be (bytes on Linux file systems, also under Wine).
  std::string stem = "x";
  for (int i = 0; i < 125; ++i) stem += "\xF0\x9F\x98\x80";
  for (size_t length : {249, 241, 13}) {
    fs::path base = folder.path / fs::u8path(stem.substr(0, length) + ".bak");
    SCOPED_TRACE(length);
    PathChar* first = nameAt(base, 0);
    PathChar* last = nameAt(base, MAX_TEMPORARY_ATTEMPTS - 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    fs::path firstPath = first, lastPath = last;
    free(first);
    free(last);
    EXPECT_EQ(firstPath.parent_path(), folder.path);
    std::string firstText = firstPath.filename().u8string(), lastText = lastPath.filename().u8string();
    ASSERT_EQ(firstText.substr(firstText.size() - 6), ".tmp-0");
    std::string kept = firstText.substr(0, firstText.size() - 6);
    EXPECT_EQ(lastText, kept + ".tmp-99");
    EXPECT_TRUE(folderHolds(lastPath));
    std::string whole = base.filename().u8string();
    ASSERT_EQ(whole.compare(0, kept.size(), kept), 0) << kept;
    if (kept.size() < whole.size()) {
      // Whole characters: what follows the kept part begins one, and with it
      // the longest name would not fit.
      EXPECT_NE(static_cast<unsigned char>(whole[kept.size()]) & 0xC0, 0x80) << kept.size();
      size_t next = kept.size() + 1;
      while (next < whole.size() && (static_cast<unsigned char>(whole[next]) & 0xC0) == 0x80) ++next;
      EXPECT_FALSE(folderHolds(folder.path / fs::u8path(whole.substr(0, next) + ".tmp-99")));
    }
  }
  // The 13-character one is never cut; the longest of them always is.
  PathChar* shortOne = nameAt(folder.path / fs::u8path(stem.substr(0, 13) + ".bak"), 0);
  ASSERT_NE(shortOne, nullptr);
  EXPECT_EQ(fs::path(shortOne).filename().u8string(), stem.substr(0, 13) + ".bak.tmp-0");
  free(shortOne);
  EXPECT_TRUE(fs::is_empty(folder.path));
}

TEST_F(TemporaryFileFixture, ANameInASubfolderIsCutInItsOwnCharacters) {
  // The path's folder part takes nothing from the name, which is cut as far
  // as the folder that holds it answers.
  fs::path sub = folder.path / "sub";
  fs::create_directory(sub);
  std::string name(250, 'n');
  PathChar* cut = nameAt(sub / (name + ".bak"), 0);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(fs::path(cut).parent_path(), sub);
  EXPECT_EQ(fs::path(cut).filename().string(), name.substr(0, 248) + ".tmp-0");
  free(cut);
}

// A folder that holds last names of at most 40 units, counted as Windows
// counts UTF-16 units (bytes on Linux).
bool moreThan40Units(const PathChar* path) { return pathCharLength(lastNameOf(path)) > 40; }

TEST_F(TemporaryFileFixture, ACutByUnitsEndsAtAWholeCharacter) {
  // Four-byte characters after two letters, a surrogate pair each in UTF-16:
  // the longest suffix leaves room for 33 units, which end inside one.
  std::string name = "xx";
  for (int i = 0; i < 20; ++i) name += "\xF0\x9F\x98\x80";
  fs::path base = folder.path / fs::u8path(name + ".bak");
  NameTooLongFunction real = nameTooLongForStem;
  nameTooLongForStem = moreThan40Units;
  size_t kept = 0;
  bool cut = temporaryStem(base.c_str(), &kept);
  nameTooLongForStem = real;
  ASSERT_TRUE(cut);
  size_t nameStart = static_cast<size_t>(lastNameOf(base.c_str()) - base.c_str());
  EXPECT_GT(kept, nameStart + 33 - 4);
  EXPECT_LE(kept, nameStart + 33);
  EXPECT_FALSE(continuesCharacter(base.c_str()[kept])) << kept - nameStart;
}

}  // namespace
