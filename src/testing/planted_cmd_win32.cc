// Stands in for a cmd.exe that somebody put in an image's folder: it leaves a
// file behind to show that it ran.
#include <cstdio>

int main() {
  FILE* marker = fopen("planted-cmd-ran", "wb");
  if (marker != nullptr) fclose(marker);
  return 0;
}
