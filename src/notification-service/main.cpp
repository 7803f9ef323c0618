#include <cstdio>

// The notification service reads JSON lines on standard input. Until the service lands it reads
// its input to the end and exits with status 0, writing nothing.
int main() {
  char buffer[4096];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}
