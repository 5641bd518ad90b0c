// DOS names and date words from ISO 9660 / High Sierra identifiers and
// recording dates.
#include "redir/names.h"

// An identifier byte that ends the name or the extension part.
static bool ends_part(char c) { return c == ';' || c == 0 || c == ' '; }

// DOS upper-cases every qualified name, so a disc recorded with relaxed
// rules (lower-case identifiers) must be seen in upper case to be opened.
static char fold(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

void to_fcb_name(char* dest, int16_t length, const char* ident) {
  for (uint8_t i = 0; i < 11; ++i) dest[i] = ' ';
  if (length == 1 && (ident[0] == 0 || ident[0] == 1)) {
    // The directory itself (00h) and its parent (01h).
    dest[0] = '.';
    if (ident[0] == 1) dest[1] = '.';
    return;
  }
  // The name part, then after its first dot the extension, which always
  // goes to positions 8 to 10, over a long name part. A dot in the
  // extension is kept; a part ends at a separator or at position 11.
  int pos = 0;
  bool ext = false;
  for (int i = 0; i < length; ++i) {
    char c = ident[i];
    if (c == '.' && !ext) {
      ext = true;
      pos = 8;
      continue;
    }
    if (ends_part(c) || pos >= 11) return;
    dest[pos++] = fold(c);
  }
}

// The characters DOS takes in a file name, from 20h to 7Fh, one bit each:
// letters, digits and ! # $ % & ' ( ) - @ ^ _ ` { } ~. Blanks, dots and the
// separators and wildcards of its command line are not; the bytes of the
// upper half all are.
static const uint8_t dos_chars[12] = {0xFA, 0x23, 0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xC7, 0x01, 0x00, 0x00, 0x68};
// The character as a DOS name holds it (ASCII letters upper-cased), or 0.
static char dos_char(char c) {
  uint8_t u = uint8_t(fold(c));
  return u >= 0x80 || (u >= 0x20 && (dos_chars[(u - 0x20) >> 3] >> (u & 7) & 1)) ? char(u) : 0;
}

// Copies the characters of [p, end) that DOS takes to out, as far as stop.
__attribute__((noinline)) static char* take(char* out, const char* stop, const char* p, const char* end) {
  for (; p < end && out < stop; ++p)
    if (char c = dos_char(*p)) *out++ = c;
  return out;
}

// The place is the record's byte offset within its sector in units of 32
// (records are at least 33 bytes long, so no two share a unit) and its
// sector counted from the directory's last: (sectors from the end) * 64 +
// unit. Counting from the end lets a search, which knows only how many
// sectors it has left, name it too. It is written in the letters A to P,
// four bits each, most significant first: recorders that make 8.3 names
// of their own number them in digits behind the "~", so such a real name
// never reads as an alias. A directory has at most 65535 sectors, so a
// place is below 2^22 and takes one to six letters, the stem the rest of
// the eight (at least one). Every place has one spelling, so one record
// has one alias and one alias names one record. Left open: a real 8.3
// name spelled, letters and all, exactly as the alias of a record of the
// same directory; both then list alike and the alias wins its lookup, as
// telling them apart would mean reading the whole directory for each name.
bool dos_name(char* dest, uint8_t length, const char* ident, uint32_t place) {
  // The identifier without a version ";digits" at its end.
  const char* end = ident + length;
  const char* p = end;
  while (p > ident && uint8_t(p[-1] - '0') < 10) --p;
  if (p > ident && p[-1] == ';') end = p - 1;
  const char* dot = nullptr;  // the last dot
  bool fits = true;
  for (p = ident; p < end; ++p)
    if (*p == '.')
      fits = fits && !dot, dot = p;
    else if (uint8_t(*p - 'A') >= 26 && uint8_t(*p - '0') >= 10 && !dos_char(*p))  // letters and digits at once
      fits = false;
  const char* stem_end = dot ? dot : end;
  if ((fits && uint8_t(stem_end - ident - 1) < 8 && end - stem_end <= 4) || (length == 1 && uint8_t(*ident) <= 1)) {
    to_fcb_name(dest, length, ident);
    return false;
  }
  to_fcb_name(dest, 0, ident);  // all blanks
  int width = 1;
  for (uint32_t v = place >> 4; v; v >>= 4) ++width;
  char* out = take(dest, dest + 7 - width, ident, stem_end);
  *out = '~';
  for (out += width; width; --width, place >>= 4) *out-- = char('A' + (place & 15));
  if (dot) take(dest + 8, dest + 11, dot + 1, end);
  return true;
}

uint32_t alias_place(const char* fcb) {
  int end = 8;
  while (end > 0 && fcb[end - 1] == ' ') --end;
  int i = end;
  while (i > 0 && fcb[i - 1] >= 'A' && fcb[i - 1] <= 'P') --i;
  if (i == end || i == 0 || fcb[i - 1] != '~' || end - i > 6) return no_place;
  uint32_t place = 0;
  for (; i < end; ++i) place = place << 4 | uint32_t(fcb[i] - 'A');
  return place;
}

uint16_t match_fcb_name(const char* name, const char* pattern) {
  for (uint8_t i = 0; i < 11; ++i)
    if (pattern[i] != '?' && pattern[i] != name[i]) return 0;
  return 1;
}

uint8_t plain_prefix(const char* pattern) {
  int n = 0;
  while (n < 8 && pattern[n] != ' ') ++n;
  for (int i = 0; i < 11; ++i)
    if (pattern[i] == '?' || pattern[i] == '.' || pattern[i] == ';') n = 0;
  return uint8_t(n);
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

uint32_t iso_stamp_to_dos(const uint8_t* rec_date) {
  date_class c = classify(rec_date);
  if (c == date_early) return uint32_t((1 << 5) | 1) << 16;
  uint16_t date = c == date_late ? uint16_t((127 << 9) | (12 << 5) | 31)
                                 : uint16_t(((rec_date[0] - 80) << 9) | (rec_date[1] << 5) | rec_date[2]);
  uint16_t time = 0;
  // A time field out of range would spill into the next field.
  if (rec_date[3] <= 23 && rec_date[4] <= 59 && rec_date[5] <= 59)
    time = uint16_t((rec_date[3] << 11) | (rec_date[4] << 5) | (rec_date[5] >> 1));
  return time | uint32_t(date) << 16;
}
