#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <wchar.h>

#include "file_access.h"
#include "process.h"
#include "retry.h"
#include "string_helpers.h"
#include "win32_files.h"

bool truncateToZero(FILE* stream) { return _chsize(_fileno(stream), 0) == 0; }

// Windows has no interrupted calls: one fread or fwrite moves all it can.
bool readFully(FILE* stream, void* buffer, size_t size) { return fread(buffer, 1, size, stream) == size; }

bool writeFully(FILE* stream, const void* buffer, size_t size) { return fwrite(buffer, 1, size, stream) == size; }

// Windows Vista and later; looked up, so that the program still starts on
// older ones, which rename the closed file instead.
static SetInformationByHandle setInformationByHandle() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<SetInformationByHandle>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetFileInformationByHandle")));
}

bool markForRemoval(HANDLE handle) {
  SetInformationByHandle setInformation = setInformationByHandle();
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return setInformation != nullptr &&
         setInformation(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Under Wine a new file's Unix bits come from the DACL it is made with: an
// entry for Everyone gives its rights to owner, group and others alike, one
// for any SID the creator's token holds (the creator's own included) gives
// them to the owner and the group, and FILE_EXECUTE gives the execute bit.
// An entry for OWNER RIGHTS, which Windows applies to the file's owner, gives
// none. So the copy names its owner through OWNER RIGHTS alone and grants no
// execute right: under Wine the group then gets only what Everyone gets.
static const DWORD OWNERS_FILE_ACCESS = FILE_ALL_ACCESS & ~FILE_EXECUTE;
static const BYTE OWNER_RIGHTS_SID[] = {SID_REVISION, 1, 0, 0, 0, 0, 0, 3, SECURITY_CREATOR_OWNER_RIGHTS_RID, 0, 0, 0};

PSID ownerRights() { return const_cast<BYTE*>(OWNER_RIGHTS_SID); }

bool currentUser(CurrentUser* user) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  BOOL known = GetTokenInformation(token, TokenUser, user->record, sizeof user->record, &size);
  CloseHandle(token);
  return known != 0;
}

PSID sidOf(CurrentUser* user) { return reinterpret_cast<TOKEN_USER*>(user->record)->User.Sid; }

static ACL* listForOwnerAlone() {
  DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + sizeof OWNER_RIGHTS_SID;
  ACL* list = static_cast<ACL*>(malloc(size));
  if (list == nullptr || !InitializeAcl(list, size, ACL_REVISION) ||
      !AddAccessAllowedAce(list, ACL_REVISION, OWNERS_FILE_ACCESS, ownerRights())) {
    free(list);
    return nullptr;
  }
  return list;
}

bool makeCopySecurity(CopySecurity* security) {
  security->list = nullptr;
  if (!currentUser(&security->user)) return false;
  security->list = listForOwnerAlone();
  // The owner is named, so that OWNER RIGHTS is the creator even where
  // Windows would make new files an administrator's group's.
  return security->list != nullptr &&
         InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorOwner(&security->descriptor, sidOf(&security->user), FALSE) &&
         SetSecurityDescriptorDacl(&security->descriptor, TRUE, security->list, FALSE) &&
         SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

void freeCopySecurity(CopySecurity* security) {
  free(security->list);
  security->list = nullptr;
}

SetKernelObjectSecurityFunction setKernelObjectSecurity = SetKernelObjectSecurity;

// Hands `list` over as the whole DACL, protected from the folder's entries,
// together with `owner` where it is not null.
static bool handOver(HANDLE handle, ACL* list, PSID owner) {
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_INFORMATION given = DACL_SECURITY_INFORMATION | (owner != nullptr ? OWNER_SECURITY_INFORMATION : 0);
  return InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         (owner == nullptr || SetSecurityDescriptorOwner(&descriptor, owner, FALSE)) &&
         SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) &&
         SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) &&
         setKernelObjectSecurity(handle, given, &descriptor);
}

// Under Wine the entries for OWNER RIGHTS give the owner no Unix bits when
// the file is made, its owner being the creator. Wine sets the bits anew from
// a DACL handed over together with an owner, and then gives that owner's
// entries to the owner's bits alone where the owner is no SID of the token's:
// handed over with OWNER RIGHTS as its owner, the copy's own DACL gives the
// owner exactly its entries' rights, and the group no more than Everyone's.
// Windows lets no file be owned by OWNER RIGHTS and changes nothing: there
// the DACL is handed over alone. SetKernelObjectSecurity, as SetSecurityInfo
// would not under Wine, hands the DACL over as it is, without the folder's
// inheritable entries.
bool giveAccessList(HANDLE handle, ACL* list) {
  return handOver(handle, list, ownerRights()) || handOver(handle, list, nullptr);
}

// A file made without a descriptor takes its folder's inheritable access,
// which may let in whom the image keeps out; made with this one, protected
// from its folder's, it is its creator's alone from its first moment.
FILE* createNewFile(const PathChar* path, bool* alreadyExists) {
  *alreadyExists = false;
  CopySecurity made;
  if (!makeCopySecurity(&made)) {
    freeCopySecurity(&made);
    return nullptr;
  }
  SECURITY_ATTRIBUTES security = {sizeof security, &made.descriptor, FALSE};
  // DELETE access lets the file be renamed, and an interrupt remove it,
  // through this handle. Sharing reading alone is the file's lock: nobody
  // else may remove or rename it while it is open, and a scanner the DACL
  // lets in may look at it but cannot hold it against its rename.
  // WRITE_DAC and WRITE_OWNER, which a new file's creator is granted, for
  // giveAccessList.
  HANDLE handle = CreateFileW(path, GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER, FILE_SHARE_READ, &security,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = GetLastError();
  // Only Wine's form of the hand-over does anything here: Windows has the
  // list already.
  if (handle != INVALID_HANDLE_VALUE) handOver(handle, made.list, ownerRights());
  freeCopySecurity(&made);
  if (handle == INVALID_HANDLE_VALUE) {
    *alreadyExists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    return nullptr;
  }
  FILE* stream = streamOf(handle, _O_WRONLY, "wb");
  if (stream == nullptr) DeleteFileW(path);
  return stream;
}

// Whether a rename or removal that failed with `error` is worth another try:
// a scanner holding the file for a look makes it fail so until it lets go
// (Windows answers a sharing or lock violation, Wine access denied).
static bool heldForAMoment(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// What a call on a name answers when nothing stands there: no such file, or
// no such folder on the way to it.
static bool nothingAtName(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

static RemoveOutcome removeName(const PathChar* path) {
  Retry retry;
  while (!DeleteFileW(path)) {
    DWORD error = GetLastError();
    if (nothingAtName(error)) return NothingThere;
    if (!heldForAMoment(error) || !waitedAgain(&retry)) return NotRemoved;
  }
  return Removed;
}

// The record SetFileInformationByHandle renames a file by: `to` made a full
// path, replacing what is there. FileNameLength is in bytes without the
// terminating zero, and `size` is the whole record's with the name; Windows
// reads the name by the length alone. Freed with free(); null if `to` has no
// full path.
static FILE_RENAME_INFO* renameRecord(const PathChar* to, DWORD* size) {
  DWORD needed = GetFullPathNameW(to, 0, nullptr, nullptr);
  if (needed == 0) return nullptr;
  // `needed` counts the terminating zero, which FileNameLength leaves out.
  size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + needed * sizeof(wchar_t);
  FILE_RENAME_INFO* record = static_cast<FILE_RENAME_INFO*>(calloc(1, bytes));
  if (record == nullptr) return nullptr;
  DWORD length = GetFullPathNameW(to, needed, record->FileName, nullptr);
  if (length == 0 || length >= needed) {
    free(record);
    return nullptr;
  }
  record->ReplaceIfExists = TRUE;
  record->RootDirectory = nullptr;
  record->FileNameLength = length * sizeof(wchar_t);
  *size = static_cast<DWORD>(bytes);
  return record;
}

bool renameThroughHandle(HANDLE handle, const PathChar* to, SetInformationByHandle setInformation) {
  DWORD size = 0;
  FILE_RENAME_INFO* record = renameRecord(to, &size);
  if (record == nullptr) return false;
  bool renamed;
  Retry retry;
  while (!(renamed = setInformation(handle, FileRenameInfo, record, size) != 0)) {
    if (!heldForAMoment(GetLastError()) || !waitedAgain(&retry)) break;
  }
  free(record);
  return renamed;
}

bool replaceWithOpenFile(FILE* stream, const PathChar* from, const PathChar* to) {
  SetInformationByHandle setInformation = setInformationByHandle();
  if (setInformation != nullptr) {
    HANDLE handle = handleOf(stream);
    // Once renamed, the file is the backup: an interrupt must not remove it.
    holdInterrupts();
    bool renamed = renameThroughHandle(handle, to, setInformation);
    if (renamed) forgetHandleOnInterrupt(handle);
    releaseInterrupts();
    // Flushing the file commits NTFS's journal, which holds the rename.
    bool replaced = renamed && FlushFileBuffers(handle);
    // Marked so, a copy that could not be renamed goes with the close,
    // however long a scanner that shares deletion keeps it open.
    if (!renamed) markForRemoval(handle);
    bool closed = closeGuarded(stream);
    return replaced && closed;
  }
  // Older Windows rename no file that is open without FILE_SHARE_DELETE, not
  // even for the process that opened it: the file is closed first.
  // WRITE_THROUGH returns only once the rename is on the disk, which stands in
  // for the folder sync other systems need.
  bool moved = closeGuarded(stream);
  Retry retry;
  while (moved && !MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    if (!heldForAMoment(GetLastError()) || !waitedAgain(&retry)) moved = false;
  }
  if (!moved) removeName(from);
  return moved;
}

void removeOpenFile(FILE* stream, const PathChar* path) {
  // Removed through its own handle: the name cannot be removed while it is open.
  bool marked = markForRemoval(handleOf(stream));
  closeGuarded(stream);
  if (!marked) _wremove(path);
}

static bool identify(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
  return GetFileInformationByHandle(handle, information) != 0;
}

NameCheck namesOpenFile(const PathChar* path, FILE* stream) {
  // No access asked for, so no sharing refused; a link is opened itself.
  HANDLE named = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return nothingAtName(error) ? NamesAnother : NameUnknown;
  }
  BY_HANDLE_FILE_INFORMATION atName, opened;
  NameCheck check = NameUnknown;
  if (identify(named, &atName) && identify(handleOf(stream), &opened)) {
    bool same =
        atName.dwVolumeSerialNumber == opened.dwVolumeSerialNumber && fileIndexOf(atName) == fileIndexOf(opened);
    check = same ? NamesTheFile : NamesAnother;
  }
  CloseHandle(named);
  return check;
}

RemoveOutcome removeUnlessLocked(const PathChar* path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return nothingAtName(error) ? NothingThere : NotRemoved;
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return NotRemoved;
  // Refused with a sharing violation while a live run holds the file open:
  // tried once, as a retry would only wait for that run.
  if (DeleteFileW(path)) return Removed;
  DWORD error = GetLastError();
  return nothingAtName(error) ? NothingThere : NotRemoved;
}

bool seekAbsolute(FILE* stream, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool currentPosition(FILE* stream, uint64_t* position) {
  __int64 here = _ftelli64(stream);
  if (here < 0) return false;
  *position = static_cast<uint64_t>(here);
  return true;
}

bool seekToEndAndTell(FILE* stream, uint64_t* length) {
  if (_fseeki64(stream, 0, SEEK_END) != 0) return false;
  return currentPosition(stream, length);
}

bool flushToDisk(FILE* stream) {
  if (fflush(stream) != 0) return false;
  return _commit(_fileno(stream)) == 0;
}

static bool answersTooLong(DWORD error) { return error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME; }

typedef BOOL(WINAPI* GetInformationByHandle)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

// Whether the file open through `handle` has `name` for its last name, as
// far as the system tells (Windows before Vista cannot say, and keeps every
// name as it was asked for).
static bool namedAsAsked(HANDLE handle, const PathChar* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  GetInformationByHandle getInformation =
      kernel == nullptr ? nullptr
                        : reinterpret_cast<GetInformationByHandle>(
                              reinterpret_cast<void*>(GetProcAddress(kernel, "GetFileInformationByHandleEx")));
  if (getInformation == nullptr) return true;
  // A whole path of up to 32,767 units.
  const DWORD size = offsetof(FILE_NAME_INFO, FileName) + 32768 * sizeof(WCHAR);
  FILE_NAME_INFO* information = static_cast<FILE_NAME_INFO*>(malloc(size));
  if (information == nullptr) return false;
  bool same = false;
  if (getInformation(handle, FileNameInfo, information, size)) {
    size_t units = information->FileNameLength / sizeof(WCHAR);
    size_t start = units;
    while (start > 0 && !separatesNames(information->FileName[start - 1])) --start;
    size_t nameUnits = wcslen(name);
    same = units - start == nameUnits && wmemcmp(information->FileName + start, name, nameUnits) == 0;
  }
  free(information);
  return same;
}

GetFileAttributesFunction getFileAttributes = GetFileAttributesW;

bool nameTooLong(const PathChar* path) {
  if (getFileAttributes(path) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD error = GetLastError();
  if (answersTooLong(error)) return true;
  if (error != ERROR_FILE_NOT_FOUND) return false;
  // Wine answers "not found" to a look-up of a name longer than the Unix
  // file system below it holds in bytes, and makes a file of it only by
  // cutting it to 255 bytes or by answering "not found" again: only a file
  // made under the name and asked its name tells. A name of at most 255
  // bytes in UTF-8 (at most 255 UTF-16 units too) every file system holds,
  // and Wine cuts none: a symbolic link at it that leads nowhere, which
  // Wine's look-ups do not show but which keeps a file from being made
  // there, is at the name asked, not at a cut one.
  const PathChar* name = lastNameOf(path);
  // The count takes in the terminating zero.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
  if (bytes > 0 && bytes <= 256) return false;
  // Gone with its handle, whatever ends the run; an existing file is never
  // opened. Nothing can stand at a name longer than Wine holds: what exists
  // is at the name Wine cut it to.
  HANDLE probe = CreateFileW(path, DELETE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return answersTooLong(error) || error == ERROR_FILE_NOT_FOUND || error == ERROR_FILE_EXISTS ||
           error == ERROR_ALREADY_EXISTS;
  }
  bool asAsked = namedAsAsked(probe, name);
  CloseHandle(probe);
  return !asAsked;
}

bool closeWritten(FILE* stream) { return fclose(stream) == 0; }
