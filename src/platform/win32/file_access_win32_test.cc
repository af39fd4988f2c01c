#include "file_access.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dc42_fixture.h"
#include "win32_files.h"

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

// The DACL's entries of `path`, each as (type, mask, SID as text); false if
// it cannot be read.
bool accessEntries(const fs::path& path, std::vector<std::string>* entries) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return false;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* entry = nullptr;
    if (!GetAce(list, i, reinterpret_cast<void**>(&entry))) continue;
    char text[256];
    snprintf(text, sizeof text, "%u %lx", entry->Header.AceType, static_cast<unsigned long>(entry->Mask));
    DWORD sidLength = GetLengthSid(&entry->SidStart);
    std::string described = text;
    for (DWORD at = 0; at < sidLength; ++at)
      described += " " + std::to_string(reinterpret_cast<BYTE*>(&entry->SidStart)[at]);
    entries->push_back(described);
  }
  LocalFree(descriptor);
  return true;
}

// The current user's SID, as accessEntries writes it.
std::string creatorSid() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD user[64];
  DWORD size = 0;
  BOOL known = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
  CloseHandle(token);
  if (!known) return "";
  PSID sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  std::string described;
  for (DWORD at = 0; at < GetLengthSid(sid); ++at) described += " " + std::to_string(static_cast<BYTE*>(sid)[at]);
  return described;
}

// Without a file to take its access from, a new file is its creator's alone,
// whatever its folder would let others do (Wine's lets everyone read). The
// access taken from the image is shown by the end-to-end tests, which can
// give the image Unix bits that Wine shows as its DACL.
TEST(CreateNewFile, WithoutAFileToBeLikeIsItsCreatorsAlone) {
  TemporaryFolder folder;
  const fs::path copy = folder.path / "Disk.image.bak";
  bool alreadyExists = true;
  FILE* made = createNewFile(copy.c_str(), 0600, nullptr, &alreadyExists);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(fclose(made), 0);
  std::vector<std::string> entries;
  ASSERT_TRUE(accessEntries(copy, &entries));
  ASSERT_FALSE(entries.empty());
  // The system itself, which Wine names for a file of mode 0600, aside.
  for (const std::string& entry : entries) {
    std::string sid = entry.substr(entry.find(' ', 2));
    EXPECT_TRUE(sid == creatorSid() || sid == " 1 1 0 0 0 0 0 5 18 0 0 0") << entry;
  }
}

// Where the image's access cannot be read, the copy's one entry lets its
// owner read, write, rename and remove it: without DELETE the next run could
// not replace that backup. No execute right, which Wine would show as the
// execute bits, and the owner named through OWNER RIGHTS, which Wine shows as
// no group bits.
TEST(MakeCopySecurity, WithoutAnImageTheOneEntryIsTheOwnersWithDelete) {
  CopySecurity security;
  ASSERT_TRUE(makeCopySecurity(nullptr, &security));
  ASSERT_NE(security.list, nullptr);
  ASSERT_EQ(security.list->AceCount, 1u);
  ACCESS_ALLOWED_ACE* entry = nullptr;
  ASSERT_TRUE(GetAce(security.list, 0, reinterpret_cast<void**>(&entry)));
  EXPECT_EQ(entry->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  const DWORD needed = DELETE | FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES;
  EXPECT_EQ(entry->Mask & needed, needed);
  EXPECT_EQ(entry->Mask & FILE_EXECUTE, 0u);
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  PSID ownerRights = nullptr;
  ASSERT_TRUE(
      AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_OWNER_RIGHTS_RID, 0, 0, 0, 0, 0, 0, 0, &ownerRights));
  EXPECT_TRUE(EqualSid(&entry->SidStart, ownerRights));
  FreeSid(ownerRights);
  PSID owner = nullptr;
  BOOL defaulted = TRUE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(&security.descriptor, &owner, &defaulted));
  ASSERT_NE(owner, nullptr);
  std::string described;
  for (DWORD at = 0; at < GetLengthSid(owner); ++at) described += " " + std::to_string(static_cast<BYTE*>(owner)[at]);
  EXPECT_EQ(described, creatorSid());
  freeCopySecurity(&security);
}

// Windows takes the name by FileNameLength, in bytes and without the
// terminating zero, out of the size handed over; Wine reads it up to its zero
// and would rename right with any of these wrong.
TEST(RenameRecord, NamesTheFullPathByItsLengthInBytes) {
  const wchar_t* const names[] = {L"Disk.image.bak", L"sub\\..\\Disk.image.bak",
                                  L"C:\\Images\\Dísk \U0001F4BE.image.bak"};
  for (const wchar_t* name : names) {
    SCOPED_TRACE(testing::Message() << fs::path(name).u8string());
    const std::wstring full = fs::absolute(name).wstring();
    DWORD size = 0;
    FILE_RENAME_INFO* record = renameRecord(name, &size);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->FileNameLength, full.size() * sizeof(wchar_t));
    EXPECT_GE(size, offsetof(FILE_RENAME_INFO, FileName) + record->FileNameLength);
    EXPECT_EQ(std::wstring(record->FileName, record->FileNameLength / sizeof(wchar_t)), full);
    EXPECT_TRUE(record->ReplaceIfExists);
    EXPECT_EQ(record->RootDirectory, nullptr);
    free(record);
  }
}

// A scanner's look makes a rename or removal fail for a moment: with a sharing
// violation on Windows, access denied under Wine and elsewhere. Anything else
// is for good.
TEST(HeldForAMoment, RetriesWhatAScannerCausesAndNothingElse) {
  const DWORD retried[] = {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, ERROR_LOCK_VIOLATION};
  for (DWORD error : retried) EXPECT_TRUE(heldForAMoment(error)) << error;
  const DWORD final[] = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_DISK_FULL, ERROR_NOT_SAME_DEVICE,
                         ERROR_INVALID_PARAMETER};
  for (DWORD error : final) EXPECT_FALSE(heldForAMoment(error)) << error;
}

}  // namespace
