#include <cstdio>
int main() {
  std::puts("vantorix-sim: not wired yet");
  return 0;
}
