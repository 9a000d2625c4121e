// Stands in for a cmd.exe that someone planted in a folder the system searches before its own:
// it only leaves a mark that it ran, in its current folder.
#include <cstdio>

int main() {
  if (std::FILE* f = std::fopen("planted-cmd-ran.txt", "w")) std::fclose(f);
  return 0;
}
