#include "attributes.h"

// The copy is created with the image's security descriptor (createNewFile),
// and Windows keeps no other attributes a backup must carry.
AccessListOutcome takeOverAttributes(FILE* /*copy*/, FILE* /*source*/, const FileFacts& image, bool /*groupTakenOver*/,
                                     unsigned* permissions) {
  *permissions = image.permissions;
  return AccessListAsImage;
}
