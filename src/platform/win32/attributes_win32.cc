// The backup belongs to whoever ran the tool, and takes the image's access
// control list where that user owns the image, else one that lets that user
// alone in; never its folder's. It takes the image's creation, access and
// last-write times.
#include <windows.h>

#include <stdlib.h>

#include "attributes.h"
#include "win32_files.h"

GetSecurityInfoFunction getSecurityInfo = GetSecurityInfo;

// The image's entries, with those for the creator made entries for OWNER
// RIGHTS (the copy's owner is the creator) and no execute right granted.
static ACL* listLikeImage(const ACL* image, PSID user) {
  // An entry for OWNER RIGHTS is never longer than one for another SID.
  ACL* list = static_cast<ACL*>(malloc(image->AclSize));
  if (list == nullptr || !InitializeAcl(list, image->AclSize, image->AclRevision)) {
    free(list);
    return nullptr;
  }
  GENERIC_MAPPING files = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  bool made = true;
  for (DWORD i = 0; made && i < image->AceCount; ++i) {
    ACE_HEADER* entry = nullptr;
    made = GetAce(const_cast<ACL*>(image), i, reinterpret_cast<void**>(&entry)) != 0;
    if (!made) break;
    bool allowed = entry->AceType == ACCESS_ALLOWED_ACE_TYPE;
    if (!allowed && entry->AceType != ACCESS_DENIED_ACE_TYPE) {
      // Entries of other kinds Wine turns into no bits: kept as they are.
      made = AddAce(list, image->AclRevision, MAXDWORD, entry, entry->AceSize) != 0;
      continue;
    }
    ACCESS_ALLOWED_ACE* simple = reinterpret_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = &simple->SidStart;
    if (EqualSid(sid, user)) sid = ownerRights();
    DWORD mask = simple->Mask;
    MapGenericMask(&mask, &files);
    if (allowed) {
      made = AddAccessAllowedAceEx(list, image->AclRevision, entry->AceFlags, mask & ~FILE_EXECUTE, sid) != 0;
    } else {
      made = AddAccessDeniedAceEx(list, image->AclRevision, entry->AceFlags, mask, sid) != 0;
    }
  }
  if (!made) {
    free(list);
    return nullptr;
  }
  return list;
}

// The copy is its creator's alone from its creation (createNewFile), which
// never lets anyone in whom the image keeps out: the runner could open the
// image for reading and writing. Where anything here fails it stays so.
bool makeLikeImage(FILE* copy, FILE* image) {
  // No write after this dates a file's creation.
  FILETIME creation;
  if (GetFileTime(handleOf(image), &creation, nullptr, nullptr))
    SetFileTime(handleOf(copy), &creation, nullptr, nullptr);
  CurrentUser user;
  if (!currentUser(&user)) return true;
  PSECURITY_DESCRIPTOR described = nullptr;
  PSID owner = nullptr;
  PACL imageList = nullptr;
  if (getSecurityInfo(handleOf(image), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &imageList, nullptr, &described) == ERROR_SUCCESS &&
      owner != nullptr && imageList != nullptr && EqualSid(owner, sidOf(&user))) {
    // A null DACL lets everyone in: nothing to take over.
    ACL* list = listLikeImage(imageList, sidOf(&user));
    if (list != nullptr) giveAccessList(handleOf(copy), list);
    free(list);
  }
  if (described != nullptr) LocalFree(described);
  return true;
}

void takeOverTimes(FILE* copy, const FileFacts& facts) {
  // The times are the file system's to refuse, which leaves the backup as it
  // was made.
  FILETIME access = fileTimeOf(facts.accessTime);
  FILETIME modification = fileTimeOf(facts.modificationTime);
  SetFileTime(handleOf(copy), nullptr, &access, &modification);
}
