// Start-up: numbers in the messages of the installation report.
#include "install/install.h"
#include "resident/state.h"

void print_hex(uint16_t value) {
  TRANSIENT static char digits[5];
  for (int i = 3; i >= 0; --i, value >>= 4) digits[i] = "0123456789abcdef"[value & 15];
  digits[4] = 0;
  print_str(digits);
}

void print_dec(uint16_t value) {
  TRANSIENT static char digits[6];
  int i = 5;
  digits[i] = 0;
  do digits[--i] = char('0' + value % 10);
  while (value /= 10);
  print_str(digits + i);
}
