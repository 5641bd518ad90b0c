// DOS names and date words from ISO 9660 / High Sierra identifiers and
// recording dates.
#include "redir/names.h"

// An identifier byte that ends the name or the extension part.
static bool ends_part(char c) { return c == ';' || c == 0 || c == ' '; }

// DOS upper-cases every qualified name, so a disc recorded with relaxed
// rules (lower-case identifiers) must be seen in upper case to be opened.
static char fold(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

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
  while (i < length && pos < 11 && ident[i] != '.' && !ends_part(ident[i])) dest[pos++] = fold(ident[i++]);
  if (i >= length || ident[i] != '.') return;
  // The extension always goes to positions 8 to 10, over a long name part.
  ++i;
  for (pos = 8; i < length && pos < 11 && !ends_part(ident[i]); ++i) dest[pos++] = fold(ident[i]);
}

uint16_t match_fcb_name(const char* name, const char* pattern) {
  for (int i = 0; i < 11; ++i)
    if (pattern[i] != '?' && pattern[i] != name[i]) return 0;
  return 1;
}

// A recording date DOS can hold: years 1980 to 2107, months 1 to 12, days
// 1 to 31. Earlier years and broken fields give 1980-01-01 0:00, later
// years the last day DOS knows.
enum date_class : uint8_t { date_ok, date_early, date_late };
static date_class classify(const uint8_t* d) {
  if (d[1] < 1 || d[1] > 12 || d[2] < 1 || d[2] > 31 || d[0] < 80) return date_early;
  if (d[0] > 207) return date_late;
  return date_ok;
}

uint16_t iso_date_to_dos(const uint8_t* rec_date) {
  switch (classify(rec_date)) {
    case date_early:
      return (1 << 5) | 1;
    case date_late:
      return uint16_t((127 << 9) | (12 << 5) | 31);
    default:
      return uint16_t(((rec_date[0] - 80) << 9) | (rec_date[1] << 5) | rec_date[2]);
  }
}

uint16_t iso_time_to_dos(const uint8_t* rec_date) {
  // A time field out of range would spill into the next field.
  if (classify(rec_date) == date_early || rec_date[3] > 23 || rec_date[4] > 59 || rec_date[5] > 59) return 0;
  return uint16_t((rec_date[3] << 11) | (rec_date[4] << 5) | (rec_date[5] >> 1));
}
