#include "install/install.h"
#include "resident/state.h"

// Each character through INT 21h AH=02h (display the character in DL).
void print_str(const char* text) {
  int_regs r;
  for (; *text; ++text) {
    r.eax = 0x0200;
    r.edx = uint8_t(*text);
    plat_int(0x21, r);
  }
}
