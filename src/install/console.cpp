#include "install/install.h"
#include "resident/state.h"

// Each character through INT 21h AH=02h (display the character in DL).
void print_str(const char* text) {
  for (; *text; ++text) plat_put_char(*text);
}
