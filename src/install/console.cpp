#include "install/install.h"
#include "resident/state.h"

// One character and the "$" that ends a display-string call.
RESIDENT static char out_char[2];

void print_str(const char* text) {
  for (; *text; ++text) {
    out_char[0] = *text;
    out_char[1] = '$';
    int_regs r;
    r.eax = 0x0900;
    r.edx = near_far(out_char).off;
    plat_int(0x21, r);
  }
}
