// Volume descriptors, directory records, identifiers and recording dates,
// read as DOS is to see them.
#include "volume/records.h"

namespace {

constexpr uint8_t flag_dir = 0x02, flag_associated = 0x04;

uint32_t le32(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool same(const uint8_t* p, const char* s) {
  for (int i = 0; i < 5; ++i)
    if (p[i] != uint8_t(s[i])) return false;
  return true;
}

}  // namespace

bool desc_is_iso(const uint8_t* descriptor) { return same(descriptor + 1, "CD001"); }
bool desc_is_high_sierra(const uint8_t* descriptor) { return same(descriptor + 9, "CDROM"); }

void take_record(dir_entry& e, const uint8_t* r) {
  e.time = iso_time_to_dos(rec_date(r));
  e.date = iso_date_to_dos(rec_date(r));
  e.size = rec_size(r);
}

uint8_t rec_name_len(const uint8_t* r) {
  uint8_t room = uint8_t(r[0] - rec_fixed);
  return r[32] < room ? r[32] : room;
}
bool rec_is_dir(const uint8_t* r) { return r[cur_rec().fmt_flags] & flag_dir; }
bool rec_is_associated(const uint8_t* r) { return r[cur_rec().fmt_flags] & flag_associated; }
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
  int i = 0;
  uint8_t pos = 0;
  while (i < length && pos < 11 && ident[i] != '.' && !ends_part(ident[i])) dest[pos++] = fold_case(ident[i++]);
  if (i >= length || ident[i] != '.') return;
  // The extension always goes to positions 8 to 10, over a long name part.
  ++i;
  for (pos = 8; i < length && pos < 11 && !ends_part(ident[i]); ++i) dest[pos++] = fold_case(ident[i]);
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
