#include "file_access.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "attributes.h"
#include "copy_fixture.h"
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

TEST_F(CopyFixture, TakesOverTheCreationAccessAndWriteTimes) {
  writeFile(image, patternBytes(40000, 1));
  // 1995, 2001 and 1999: three different times, all long past.
  const FileTimes given = {{0x3A4B8000, 0x01BAF000}, {0x12345600, 0x01C07000}, {0x22345600, 0x01BE3000}};
  FileTimes stamped;
  ASSERT_TRUE(fileTimes(image, &stamped, &given));
  open();
  EXPECT_TRUE(makeLikeImage(made, source));
  takeOverTimes(made, facts);
  close();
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
  FILE* made = createNewFile(copy.c_str(), &alreadyExists);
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

// A new copy's one entry lets its owner read, write, rename and remove it: without DELETE the next run could
// not replace that backup. No execute right, which Wine would show as the
// execute bits, and the owner named through OWNER RIGHTS, which Wine shows as
// no group bits.
TEST(MakeCopySecurity, WithoutAnImageTheOneEntryIsTheOwnersWithDelete) {
  CopySecurity security;
  ASSERT_TRUE(makeCopySecurity(&security));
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

// Stand-ins for the security calls: the image's owner and DACL as real
// Windows may give them (deny entries, a null DACL), which Wine never does,
// and the DACLs handed to the copy, as they are handed over.
struct SecuritySeen {
  bool nullList = false;
  std::vector<std::vector<std::string>> given;  // each DACL's entries: type, mask, whether for OWNER RIGHTS
};

SecuritySeen security;

DWORD WINAPI givingSecurityInfo(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* owner, PSID*, PACL* list, PACL*,
                                PSECURITY_DESCRIPTOR* described) {
  // One block, freed by the caller with LocalFree: the owner's SID, then the DACL.
  const DWORD listSize = 256;
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, SECURITY_MAX_SID_SIZE + listSize));
  CurrentUser user;
  if (block == nullptr || !currentUser(&user)) return ERROR_ACCESS_DENIED;
  CopySid(SECURITY_MAX_SID_SIZE, block, sidOf(&user));
  ACL* made = reinterpret_cast<ACL*>(block + SECURITY_MAX_SID_SIZE);
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
  InitializeAcl(made, listSize, ACL_REVISION);
  AddAccessDeniedAce(made, ACL_REVISION, FILE_WRITE_DATA, everyone);
  AddAccessAllowedAce(made, ACL_REVISION, FILE_GENERIC_READ, everyone);
  AddAccessAllowedAce(made, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, sidOf(&user));
  FreeSid(everyone);
  *owner = block;
  *list = security.nullList ? nullptr : made;
  *described = block;
  return ERROR_SUCCESS;
}

BOOL WINAPI seeingKernelObjectSecurity(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR described) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL list = nullptr;
  if (!GetSecurityDescriptorDacl(described, &present, &list, &defaulted) || !present || list == nullptr) return FALSE;
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  PSID ownerRights = nullptr;
  AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_OWNER_RIGHTS_RID, 0, 0, 0, 0, 0, 0, 0, &ownerRights);
  std::vector<std::string> entries;
  for (DWORD i = 0; i < list->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* entry = nullptr;
    if (!GetAce(list, i, reinterpret_cast<void**>(&entry))) continue;
    char text[64];
    snprintf(text, sizeof text, "%s %lx%s", entry->Header.AceType == ACCESS_DENIED_ACE_TYPE ? "deny" : "allow",
             static_cast<unsigned long>(entry->Mask), EqualSid(&entry->SidStart, ownerRights) ? " owner" : "");
    entries.push_back(text);
  }
  FreeSid(ownerRights);
  security.given.push_back(entries);
  return TRUE;
}

struct StandInSecurity {
  explicit StandInSecurity(bool nullList) {
    security = SecuritySeen();
    security.nullList = nullList;
    getSecurityInfo = givingSecurityInfo;
    setKernelObjectSecurity = seeingKernelObjectSecurity;
  }
  ~StandInSecurity() {
    getSecurityInfo = GetSecurityInfo;
    setKernelObjectSecurity = SetKernelObjectSecurity;
  }
};

// The runner's own image: its deny entry stays a deny entry, for the same
// rights, before the entries that allow; the runner's entry names the owner.
TEST_F(CopyFixture, TheImagesDenyEntriesAreCopiedAsDenyEntries) {
  writeFile(image, patternBytes(1000, 1));
  open();
  {
    StandInSecurity standIn(false);
    EXPECT_TRUE(makeLikeImage(made, source));
  }
  close();
  ASSERT_FALSE(security.given.empty());
  const std::string readOnly = [] {
    char text[32];
    snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(FILE_GENERIC_READ & ~FILE_EXECUTE));
    return std::string(text);
  }();
  char deny[32];
  snprintf(deny, sizeof deny, "deny %lx", static_cast<unsigned long>(FILE_WRITE_DATA));
  for (const auto& entries : security.given) {
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], deny);
    EXPECT_EQ(entries[1], "allow " + readOnly);
    EXPECT_EQ(entries[2].substr(0, 6), "allow ");
    EXPECT_NE(entries[2].find(" owner"), std::string::npos);
  }
}

// A null DACL lets everyone in: nothing is taken over, the copy stays its
// creator's alone.
TEST_F(CopyFixture, ANullDaclOfTheImageLeavesTheCopyItsCreatorsAlone) {
  writeFile(image, patternBytes(1000, 1));
  open();
  {
    StandInSecurity standIn(true);
    EXPECT_TRUE(makeLikeImage(made, source));
  }
  close();
  EXPECT_TRUE(security.given.empty());
}

// A stand-in for SetFileInformationByHandle that checks the record it is
// handed as Windows does (Wine rebuilds the record from the name up to its
// zero, and would rename right with a wrong size or length): a rename record
// whose name, FileNameLength bytes without a terminating zero, lies within
// the size handed over. It keeps the name as Windows reads it, answers the
// errors queued for it first, and then lets the system rename.
struct SetterSeen {
  std::vector<std::wstring> names;
  std::vector<DWORD> answers;
  bool replaces = true, fromItsFolder = true;
};

SetterSeen seen;

BOOL WINAPI checkingSetter(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information, DWORD size) {
  const FILE_RENAME_INFO* record = static_cast<const FILE_RENAME_INFO*>(information);
  if (kind != FileRenameInfo || size < offsetof(FILE_RENAME_INFO, FileName) ||
      size < offsetof(FILE_RENAME_INFO, FileName) + record->FileNameLength ||
      record->FileNameLength % sizeof(wchar_t) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  seen.names.push_back(std::wstring(record->FileName, record->FileNameLength / sizeof(wchar_t)));
  seen.replaces = seen.replaces && record->ReplaceIfExists;
  seen.fromItsFolder = seen.fromItsFolder && record->RootDirectory == nullptr;
  if (seen.names.size() <= seen.answers.size()) {
    SetLastError(seen.answers[seen.names.size() - 1]);
    return FALSE;
  }
  auto system = reinterpret_cast<SetInformationByHandle>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetFileInformationByHandle")));
  return system(file, kind, information, size);
}

// A copy open for writing at `from`, as the backup's temporary file is.
FILE* openCopy(const fs::path& from, const Bytes& bytes) {
  bool alreadyExists = false;
  FILE* copy = createNewFile(from.c_str(), &alreadyExists);
  if (copy != nullptr && fwrite(bytes.data(), 1, bytes.size(), copy) != bytes.size()) {
    fclose(copy);
    return nullptr;
  }
  return copy;
}

// The name handed over is the target's full path, by its length in bytes,
// within the record's size; what stood at the name is replaced.
TEST(RenameThroughHandle, HandsOverTheFullPathThatWindowsReads) {
  TemporaryFolder folder;
  const fs::path from = folder.path / "Disk.image.bak.tmp-0";
  const fs::path targets[] = {folder.path / "Disk.image.bak",
                              folder.path / "sub" / ".." / L"D\u00EDsk \U0001F4BE.image.bak"};
  for (const fs::path& target : targets) {
    SCOPED_TRACE(target.u8string());
    const fs::path full = fs::absolute(target).lexically_normal();
    writeFile(full, patternBytes(100, 2));
    FILE* copy = openCopy(from, patternBytes(3000, 1));
    ASSERT_NE(copy, nullptr);
    seen = SetterSeen();
    EXPECT_TRUE(renameThroughHandle(handleOf(copy), target.c_str(), checkingSetter));
    EXPECT_EQ(fclose(copy), 0);
    EXPECT_EQ(seen.names, std::vector<std::wstring>{full.wstring()});
    EXPECT_TRUE(seen.replaces);
    EXPECT_TRUE(seen.fromItsFolder);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(readFile(full), patternBytes(3000, 1));
  }
}

// A scanner's look makes a rename fail for a moment: with a sharing or lock
// violation on Windows, access denied under Wine. That is tried again, and
// the next try renames; any other answer is for good, and the copy stays
// where it was for the caller to remove.
TEST(RenameThroughHandle, TriesAgainWhatAScannerCausesAndNothingElse) {
  const struct {
    DWORD error;
    bool renamed;
  } cases[] = {{ERROR_SHARING_VIOLATION, true}, {ERROR_ACCESS_DENIED, true},     {ERROR_LOCK_VIOLATION, true},
               {ERROR_FILE_NOT_FOUND, false},   {ERROR_PATH_NOT_FOUND, false},   {ERROR_DISK_FULL, false},
               {ERROR_NOT_SAME_DEVICE, false},  {ERROR_INVALID_PARAMETER, false}};
  TemporaryFolder folder;
  const fs::path from = folder.path / "Disk.image.bak.tmp-0";
  const fs::path target = folder.path / "Disk.image.bak";
  for (const auto& test : cases) {
    SCOPED_TRACE(test.error);
    fs::remove(target);
    FILE* copy = openCopy(from, patternBytes(3000, 1));
    ASSERT_NE(copy, nullptr);
    seen = SetterSeen();
    seen.answers = {test.error};
    EXPECT_EQ(renameThroughHandle(handleOf(copy), target.c_str(), checkingSetter), test.renamed);
    EXPECT_EQ(seen.names.size(), test.renamed ? 2u : 1u);
    EXPECT_EQ(fs::exists(target), test.renamed);
    if (!test.renamed) markForRemoval(handleOf(copy));
    EXPECT_EQ(fclose(copy), 0);
    EXPECT_FALSE(fs::exists(from));
  }
}

// A look-up that Windows answers as it does a name too long for its folder.
DWORD WINAPI answersInvalidName(LPCWSTR /*path*/) {
  SetLastError(ERROR_INVALID_NAME);
  return INVALID_FILE_ATTRIBUTES;
}

TEST(NameTooLong, TakesAnInvalidNameForTooLong) {
  GetFileAttributesFunction real = getFileAttributes;
  getFileAttributes = answersInvalidName;
  bool tooLong = nameTooLong(L"\\\\?\\Z:\\disks\\Disk.image.bak");
  getFileAttributes = real;
  EXPECT_TRUE(tooLong);
}

}  // namespace
