// What the volume layer and the services above it read from a disc's
// records: the standard identifier of a volume descriptor, the fields of a
// directory record of the mounted format, identifiers in DOS's FCB form and
// recording dates as DOS date and time words.
#pragma once
#include <stdint.h>

#include "resident/state.h"

// The standard identifier of a volume descriptor: "CD001" at byte 1 (ISO
// 9660) or "CDROM" at byte 9 (High Sierra).
bool desc_is_iso(const uint8_t* descriptor);
bool desc_is_high_sierra(const uint8_t* descriptor);

// Fields of the directory record r of the current drive's mounted format.
constexpr uint8_t rec_fixed = 33;        // bytes of a directory record before its name
uint8_t rec_name_len(const uint8_t* r);  // clipped to the record
inline const char* rec_name(const uint8_t* r) { return reinterpret_cast<const char*>(r + rec_fixed); }
bool rec_is_dir(const uint8_t* r);
bool rec_is_associated(const uint8_t* r);
uint32_t rec_extent(const uint8_t* r);  // first sector of the data
uint32_t rec_size(const uint8_t* r);
inline const uint8_t* rec_date(const uint8_t* r) { return r + 18; }
// The size, date and time of the directory record r into e.
void take_record(dir_entry& e, const uint8_t* r);

// An identifier of length bytes in FCB form: the name part and the
// extension upper-cased into 8 and 3 blank-padded places, the version ";n"
// left off; the one-byte 00h and 01h of a directory's own and its parent's
// record become "." and "..".
void to_fcb_name(char* dest, int16_t length, const char* ident);
// 1 when the FCB-form name matches the pattern ("?" matches any character).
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
// DOS upper-cases every qualified name, so a disc recorded with relaxed
// rules (lower-case identifiers) must be seen in upper case to be opened.
inline char fold_case(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// DOS date and time words of a recording date (7 bytes: years since 1900,
// month, day, hour, minute, second, offset).
// The time word is the low half, the date word the high half, made in one
// call as a directory entry takes both.
uint32_t iso_stamp_to_dos(const uint8_t* rec_date);
inline uint16_t iso_date_to_dos(const uint8_t* rec_date) { return uint16_t(iso_stamp_to_dos(rec_date) >> 16); }
inline uint16_t iso_time_to_dos(const uint8_t* rec_date) { return uint16_t(iso_stamp_to_dos(rec_date)); }
