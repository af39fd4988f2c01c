#include "attributes.h"

// A new file's access control list is the one it inherits from its folder;
// Windows lets no ordinary process hand another over.
void takeOverAttributes(FILE* /*copy*/, FILE* /*source*/, bool /*withAccessList*/) {}
