#include "attributes.h"

// Windows keeps no other attributes a backup must carry, and the copy's
// access is settled when it is created (createNewFile).
void takeOverUserAttributes(FILE* /*copy*/, FILE* /*source*/) {}

bool takeOverAccessList(FILE* /*copy*/, FILE* /*source*/) { return true; }

bool removeAccessList(FILE* /*copy*/) { return true; }
