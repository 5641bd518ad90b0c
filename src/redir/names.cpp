// The names DOS sees for ISO 9660 / High Sierra identifiers: the identifier
// itself when it is a DOS name, else an alias made from its record's place.
#include "redir/names.h"

#include "redir/path.h"

// The characters DOS takes in a file name, from 20h to 7Fh, one bit each:
// letters, digits and ! # $ % & ' ( ) - @ ^ _ ` { } ~. Blanks, dots and the
// separators and wildcards of its command line are not; the bytes of the
// upper half all are.
static const uint8_t dos_chars[12] = {0xFA, 0x23, 0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xC7, 0x01, 0x00, 0x00, 0x68};
// The character as a DOS name holds it (ASCII letters upper-cased), or 0.
static char dos_char(char c) {
  uint8_t u = uint8_t(fold_case(c));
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
// Kept inline in record_name, its one caller in the resident part; the
// identifier's address is resident, reached by address instead of through
// the stack.
RESIDENT static const char* ident;

__attribute__((always_inline)) static inline bool make_dos_name(char* dest, uint8_t length, uint32_t place) {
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

bool dos_name(char* dest, uint8_t length, const char* id, uint32_t place) {
  ident = id;
  return make_dos_name(dest, length, place);
}

bool record_name(char* name, const uint8_t* r, const dir_walk& w) {
  ident = rec_name(r);
  return make_dos_name(name, rec_name_len(r), uint32_t(w.remaining - 1) << 6 | uint16_t(w.offset - r[0]) >> 5);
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
