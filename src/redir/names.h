// DOS names and dates from ISO 9660 identifiers and recording dates.
#pragma once
#include <stdint.h>

void to_fcb_name(char* dest, int16_t length, const char* ident);
// The name DOS sees for a directory record's identifier, placed as
// to_fcb_name places it. An identifier that is already a DOS name keeps it
// exactly: 1 to 8 characters, a dot and 0 to 3 more, every one a character
// DOS takes in a name once folded to upper case, with a version ";n" at the
// end aside (the one-byte 00h and 01h of "." and ".." count as such). Any
// other gets an alias: its first characters DOS takes, "~", the place of
// its record in its directory in letters, and the first characters of its
// extension. True for an alias. alias_place reads the place back from an
// FCB-form name, or gives no_place when the name is not of that form.
constexpr uint32_t no_place = 0xFFFFFFFFu;
bool dos_name(char* dest, uint8_t length, const char* ident, uint32_t place);
uint32_t alias_place(const char* fcb);
uint16_t match_fcb_name(const char* name, const char* pattern);
// A quick test before to_fcb_name and match_fcb_name. plain_prefix: the
// length of the pattern's name part up to its first blank, or 0 when the
// pattern holds a "?", a dot or a semicolon. A name part of n characters is
// matched only by an identifier whose first n characters are those,
// upper-cased: one shorter, or with a dot, a semicolon or a blank among
// them, has blanks there in FCB form. may_match is false when the
// identifier (len bytes) is shorter or differs there other than by case;
// it compares the last character first, where the names of one directory
// mostly differ. n must not be 0.
uint8_t plain_prefix(const char* pattern);
__attribute__((always_inline)) inline bool may_match(const char* id, uint8_t len, const char* pattern, uint8_t n) {
  if (len < n) return false;
  // Bit 20h aside, bytes that differ are different characters.
  while (n && !((id[n - 1] ^ pattern[n - 1]) & 0xDF)) --n;
  return !n;
}
// The DOS time word (low half) and date word (high half) of a recording
// date, made in one call as a directory entry takes both.
uint32_t iso_stamp_to_dos(const uint8_t* rec_date);
inline uint16_t iso_date_to_dos(const uint8_t* rec_date) { return uint16_t(iso_stamp_to_dos(rec_date) >> 16); }
inline uint16_t iso_time_to_dos(const uint8_t* rec_date) { return uint16_t(iso_stamp_to_dos(rec_date)); }
