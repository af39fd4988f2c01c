/*
 * Runs makeBackup on real files and checks what a caller depends on: the backup's bytes, the
 * unchanged image, the position of the input and the names left in the folder. Tests write the
 * image, and an old backup where it matters, then call the fixture's backUp, which opens the image
 * through HeldImage. The description the copy is checked against comes from the image as it
 * stands, unless a test passes an older one to play a change made in between.
 */
#include "backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "dc42_fixture.h"
#include "held_image.h"

namespace fs = std::filesystem;

namespace {

struct BackupFixture : testing::Test {
  fs::path image() const { return folder.path / "Disk.image"; }
  fs::path backup() const { return folder.path / "Disk.image.bak"; }

  // What the checks before the backup would find in the image as it is now.
  CheckedImage checkedNow() const {
    Bytes contents = readFile(image());
    CheckedImage checked = {contents.size(), {}};
    // An image may be shorter than a header, so the copy is bounded by both sizes and the rest of
    // the field stays zero. A 1-byte image gives length 1 and one header byte, and makeBackup then
    // compares just that byte.
    std::copy_n(contents.begin(), std::min(contents.size(), sizeof checked.header), checked.header);
    return checked;
  }

  // Runs makeBackup with the input standing at `position`; checks that it is
  // there again afterwards.
  bool backUp(uint64_t position) { return backUp(position, checkedNow()); }
  bool backUp(uint64_t position, const CheckedImage& checked) {
    HeldImage held(image());
    FILE* input = held.stream();
    EXPECT_NE(input, nullptr);
    // EXPECT_NE lets the function go on, and ASSERT_NE cannot be used in one that returns a value,
    // so the null stream is turned away here.
    if (input == nullptr) return false;
    EXPECT_TRUE(seekAbsolute(input, position));
    // Starts as true, so that the check below fails unless makeBackup itself sets it to false.
    bool taken = true;
    bool result = makeBackup(image().c_str(), input, checked, held.image, &taken);
    // Nobody else has the image: whatever went wrong, it was not taken.
    EXPECT_FALSE(taken);
    uint64_t after = 0;
    EXPECT_TRUE(currentPosition(input, &after));
    // Copying leaves the stream at its end, so even a test that starts at 0 notices a missing seek
    // back.
    EXPECT_EQ(after, position);
    return result;
  }

  TemporaryFolder folder;
};

class BackupLengths : public BackupFixture, public testing::WithParamInterface<size_t> {};

// The parameter is the image's length. Starting in the middle shows that the copy begins at byte 0
// wherever the input stands: with 98304 bytes it stands at 49152, inside the second chunk. The
// folder listing shows that no temporary copy stays behind.
TEST_P(BackupLengths, CopiesEveryByteAndRestoresThePosition) {
  Bytes contents = patternBytes(GetParam(), 7);
  writeFile(image(), contents);
  ASSERT_TRUE(backUp(contents.size() / 2));
  EXPECT_EQ(readFile(backup()), contents);
  EXPECT_EQ(readFile(image()), contents);
  EXPECT_EQ(folderEntries(folder.path), (std::vector<fs::path>{"Disk.image", "Disk.image.bak"}));
}

// A chunk is 32768 bytes. Length 0 never enters the copy loop, 32767 is one short chunk, 32769 a
// full one and a single byte, and 823084 is 25 full chunks and 3884 bytes.
INSTANTIATE_TEST_SUITE_P(AroundTheChunkSize, BackupLengths,
                         testing::Values(0, 1, BACKUP_CHUNK_SIZE - 1, BACKUP_CHUNK_SIZE, BACKUP_CHUNK_SIZE + 1,
                                         3 * BACKUP_CHUNK_SIZE, 823084),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return "Length" + std::to_string(info.param);
                         });

TEST_F(BackupFixture, ReplacesALongerExistingBackup) {
  // Were the old file written over in place, 85000 of its 90000 bytes would still follow the new
  // ones.
  Bytes contents = patternBytes(5000, 1);
  writeFile(image(), contents);
  writeFile(backup(), patternBytes(90000, 2));
  ASSERT_TRUE(backUp(0));
  EXPECT_EQ(readFile(backup()), contents);
}

// Both names lead to one file here, so opening the backup's name for writing would truncate the
// image itself.
TEST_F(BackupFixture, AHardLinkToTheImageIsReplacedNotWrittenThrough) {
  Bytes contents = patternBytes(70000, 1);
  writeFile(image(), contents);
  std::error_code error;
  fs::create_hard_link(image(), backup(), error);
  if (error) GTEST_SKIP() << "no hard links here: " << error.message();
  if (OPEN_FILES_KEEP_THEIR_NAMES) {
    // Windows will not remove a name of a file that is open, here for reading
    // the image: the backup fails and both names stay as they were.
    EXPECT_FALSE(backUp(84));
  } else {
    ASSERT_TRUE(backUp(84));
    // The count falls from 2 to 1 because the backup's name now belongs to a new file.
    EXPECT_EQ(fs::hard_link_count(image()), 1u);
  }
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
    // Clears the folder for the next case, since a link or backup left over would change what that
    // case tests. Removing a link leaves its target alone, and "other" stays because it holds that
    // target.
    for (const fs::path& name : folderEntries(folder.path)) {
      if (name != "other") fs::remove(folder.path / name);
    }
  }
}

TEST_F(BackupFixture, TakesOverTheImagesTimes) {
  writeFile(image(), patternBytes(40000, 1));
  // Twenty years back, so that the time of the copying cannot pass for the image's own.
  const auto past = fs::last_write_time(image()) - std::chrono::hours(24 * 365 * 20);
  fs::last_write_time(image(), past);
  // The file system may store the time more coarsely than it was given, so the backup is compared
  // with what was really stored.
  const auto stamped = fs::last_write_time(image());
  ASSERT_LT(stamped, past + std::chrono::seconds(1));
  ASSERT_TRUE(backUp(0));
  EXPECT_EQ(fs::last_write_time(backup()), stamped);
}

TEST_F(BackupFixture, LeftoversOfKilledRunsGoAndNothingElse) {
  Bytes contents = patternBytes(5000, 1);
  writeFile(image(), contents);
  const char* leftovers[] = {"Disk.image.bak.tmp-0", "Disk.image.bak.tmp-1", "Disk.image.bak.tmp-2"};
  // Each name misses the pattern in one way: no number, a number with a leading zero, another
  // image's backup, and no ".bak".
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

// The image changes before backUp opens it, so the refusal has to come from comparing it with the
// older check, not from the guard. The stripped and the grown image differ in length. The one with
// another header has the right length and is caught only by the comparison of its first bytes.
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
    // The old backup equals the original image, so any of the changed contents in its place would
    // show.
    writeFile(backup(), original);
    writeFile(image(), test.now);
    EXPECT_FALSE(backUp(0, checked));
    EXPECT_EQ(readFile(backup()), original);
    EXPECT_EQ(folderEntries(folder.path), (std::vector<fs::path>{"Disk.image", "Disk.image.bak"}));
  }
}

// A file cannot take the place of a folder that holds something, so the backup fails. The listing
// then proves that the temporary copy was cleared away, and backUp that the position is restored
// on failure too.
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

// Both calls return before the stream is touched. The last argument must still be valid, as
// makeBackup writes to it first.
TEST_F(BackupFixture, MissingArgumentsFail) {
  writeFile(image(), Bytes{1});
  HeldImage held(image());
  ASSERT_NE(held.stream(), nullptr);
  bool taken = false;
  EXPECT_FALSE(makeBackup(nullptr, held.stream(), checkedNow(), held.image, &taken));
  EXPECT_FALSE(makeBackup(image().c_str(), nullptr, checkedNow(), held.image, &taken));
  held.release();
  EXPECT_FALSE(fs::exists(backup()));
}

}  // namespace
