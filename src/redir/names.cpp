// DOS names and date words from ISO 9660 / High Sierra identifiers and
// recording dates.
#include "redir/names.h"

// An identifier byte that ends the name or the extension part.
static bool ends_part(char c) { return c == ';' || c == 0 || c == ' '; }

void to_fcb_name(char* dest, int16_t length, const char* ident) {
  for (int i = 0; i < 11; ++i) dest[i] = ' ';
  if (length == 1 && (ident[0] == 0 || ident[0] == 1)) {
    // The directory itself (00h) and its parent (01h).
    dest[0] = '.';
    if (ident[0] == 1) dest[1] = '.';
    return;
  }
  int16_t i = 0;
  int pos = 0;
  while (i < length && pos < 11 && ident[i] != '.' && !ends_part(ident[i])) dest[pos++] = ident[i++];
  if (i >= length || ident[i] != '.') return;
  // The extension always goes to positions 8 to 10, over a long name part.
  ++i;
  for (pos = 8; i < length && pos < 11 && !ends_part(ident[i]); ++i) dest[pos++] = ident[i];
}

uint16_t match_fcb_name(const char* name, const char* pattern) {
  for (int i = 0; i < 11; ++i)
    if (pattern[i] != '?' && pattern[i] != name[i]) return 0;
  return 1;
}

uint16_t iso_date_to_dos(const uint8_t* rec_date) {
  // Years since 1900 to years since 1980, modulo 128: 1900-1979 wrap to 2028-2107.
  return uint16_t((((rec_date[0] + 48) & 0x7F) << 9) | (rec_date[1] << 5) | rec_date[2]);
}

uint16_t iso_time_to_dos(const uint8_t* rec_date) {
  return uint16_t((rec_date[3] << 11) | (rec_date[4] << 5) | (rec_date[5] >> 1));
}
