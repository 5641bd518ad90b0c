// Volume descriptors, directory records, identifiers and recording dates,
// read as DOS is to see them.
#include "volume/records.h"

namespace {

constexpr uint8_t flag_dir = 0x02, flag_associated = 0x04;

uint32_t le32(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

__attribute__((noinline)) bool same(const uint8_t* p, const char* s) {
  for (int i = 0; i < 5; ++i)
    if (p[i] != uint8_t(s[i])) return false;
  return true;
}

}  // namespace

bool desc_is_iso(const uint8_t* descriptor) { return same(descriptor + 1, "CD001"); }
bool desc_is_high_sierra(const uint8_t* descriptor) { return same(descriptor + 9, "CDROM"); }

void take_record(dir_entry& e, const uint8_t* r) {
  uint32_t stamp = iso_stamp_to_dos(rec_date(r));
  e.time = uint16_t(stamp);
  e.date = uint16_t(stamp >> 16);
  e.size = rec_size(r);
}

uint8_t rec_name_len(const uint8_t* r) {
  uint8_t room = uint8_t(r[0] - rec_fixed);
  return r[32] < room ? r[32] : room;
}
// The file-flags byte, at the mounted format's offset.
__attribute__((noinline)) static uint8_t rec_flags(const uint8_t* r) { return r[cur_rec().fmt_flags]; }
bool rec_is_dir(const uint8_t* r) { return rec_flags(r) & flag_dir; }
bool rec_is_associated(const uint8_t* r) { return rec_flags(r) & flag_associated; }
uint32_t rec_extent(const uint8_t* r) { return le32(r + 2) + r[1]; }
uint32_t rec_size(const uint8_t* r) { return le32(r + 10); }

// An identifier byte that ends the name or the extension part.
static bool ends_part(char c) { return c == ';' || c == 0 || c == ' '; }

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
    dest[pos++] = fold_case(c);
  }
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
  // The fields are packed in 16 bits: year since 1980 (7 bits), month (4),
  // day (5); hour (5), minute (6), second / 2 (5).
  uint16_t date = uint16_t((127 << 9) | (12 << 5) | 31);
  if (c != date_late) {
    date = uint16_t(rec_date[0] - 80);
    date = uint16_t(date << 4 | rec_date[1]);
    date = uint16_t(date << 5 | rec_date[2]);
  }
  uint16_t time = 0;
  // A time field out of range would spill into the next field.
  if (rec_date[3] <= 23 && rec_date[4] <= 59 && rec_date[5] <= 59) {
    time = rec_date[3];
    time = uint16_t(time << 6 | rec_date[4]);
    time = uint16_t(time << 5 | rec_date[5] >> 1);
  }
  return time | uint32_t(date) << 16;
}
