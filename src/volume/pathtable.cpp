// The type L path table of an ISO 9660 volume, read as a byte stream through
// the sector buffer: one short record per directory with its identifier,
// its extent and the number of its parent's record. Nothing of the table is
// kept in memory but where the last record found ends: a lookup of that
// directory's subdirectories goes on from there.
#include "driver/driver.h"
#include "volume/records.h"
#include "volume/volume.h"

RESIDENT pt_record pt_rec;
RESIDENT uint16_t pt_num;

namespace {

RESIDENT uint32_t pt_sector;  // logical sector of the table held in sector_buf
// Table bytes behind the next one; below 0 once a record's padding byte
// was taken from beyond the table's end.
RESIDENT int32_t pt_left;
RESIDENT uint16_t pt_at;  // offset of the next table byte in sector_buf

// The number of the last record found and the table bytes up to its end; 0
// when none. Every record of a parent numbered this or higher lies behind
// it, since the table is recorded in order of parent number and a parent
// comes before its subdirectories.
RESIDENT uint16_t resume_num;
RESIDENT int32_t resume_left;

// Where the mounted volume's table lies and how long it is, once its
// descriptor has been read, so that a lookup reads the descriptor again
// only after a mount (memo_mount is the mount count it was read at);
// memo_drive FFh: nothing known.
RESIDENT uint16_t memo_drive = 0xFF;
RESIDENT uint32_t memo_mount;
RESIDENT uint32_t memo_size, memo_sector;

__attribute__((always_inline)) inline uint32_t le32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint8_t pt_open(uint16_t parent) {
  if (memo_drive != cur_drive || memo_mount != mount_count) {
    resume_num = 0;
    if (read_drive_sector(16) & status_error) return 0xFF;
    const uint8_t* v = sector_buf;
    if (!desc_is_iso(v)) return 0xFF;
    uint32_t size = le32(v + 132), first = le32(v + 140);
    // A damaged size must not turn one lookup into a read of the whole disc:
    // the table ends within the volume (its space size in 2048-byte blocks).
    // A table is under 2 GiB.
    uint32_t blocks = le32(v + 80);
    uint32_t room = blocks > first ? blocks - first : 0;
    if (room > 0xFFFFF) room = 0xFFFFF;
    if (size > room << 11) size = room << 11;
    if (size == 0) return 0xFF;
    memo_drive = cur_drive;
    memo_mount = mount_count;
    memo_size = size;
    memo_sector = first;
  }
  int32_t left = int32_t(memo_size);
  pt_num = 0;
  if (resume_num && resume_num <= parent) {
    left = resume_left;
    pt_num = resume_num;
  }
  pt_left = left;
  // The sector the position lies in is read, and the table taken up from
  // there.
  uint32_t pos = memo_size - uint32_t(left);
  pt_sector = memo_sector + (pos >> 11);
  if (read_drive_sector(pt_sector) & status_error) return 0xFF;
  pt_at = uint16_t(pos & (cd_sector - 1));
  return 0;
}

bool pt_read(void* dest, uint16_t count) {
  uint8_t* out = static_cast<uint8_t*>(dest);
  while (count) {
    // The next sector is read only when a byte of it is wanted, so a table
    // that ends on a sector boundary ends without a further read.
    if (pt_at == cd_sector) {
      if (read_drive_sector(++pt_sector) & status_error) return false;
      pt_at = 0;
    }
    uint16_t n = uint16_t(cd_sector - pt_at) < count ? uint16_t(cd_sector - pt_at) : count;
    if (out) {
      const uint8_t* in = sector_buf + pt_at;
      for (uint16_t i = 0; i < n; ++i) *out++ = in[i];
    }
    pt_at = uint16_t(pt_at + n);
    pt_left -= n;
    count = uint16_t(count - n);
  }
  return true;
}

uint8_t pt_next() {
  // A record must lie within the table; one that would run past its end
  // (or a sector that cannot be read) ends the table.
  if (pt_left < 8) return 1;
  // The record's first 8 bytes go into pt_rec as they are recorded.
  if (!pt_read(&pt_rec, 8)) return 1;
  // The directory's records follow its extended-attribute record, as for
  // an extent found in a directory record.
  pt_rec.extent += pt_rec.ext_attr_len;
  uint16_t len = pt_rec.ident_len;
  if (pt_left < len) return 1;
  // Identifier and padding byte: what does not fit the buffer is skipped,
  // so the next record is still taken from where it begins.
  uint16_t body = uint16_t(len + (len & 1));
  uint16_t kept = body < sizeof pt_rec.ident ? body : uint16_t(sizeof pt_rec.ident);
  for (char& c : pt_rec.ident) c = 0;
  if (!pt_read(pt_rec.ident, kept) || !pt_read(nullptr, uint16_t(body - kept))) return 1;
  ++pt_num;
  return 0;
}

namespace {

// Steps over the records that lie wholly in the sector held and cannot be
// the one pattern names below parent: an earlier parent's, or one of
// parent's whose identifier does not begin with the pattern's name part. It
// stops in front of any other record, which pt_find then reads in full.
// Most of a long table is passed so, without copying a byte of it. A
// record it steps over may run past the table's end (pt_left goes below
// 0): none of those can be the one looked for, and pt_next then ends the
// table.
void skip_in_place(const char* pattern, uint16_t parent) {
  const uint8_t* start = sector_buf + pt_at;
  const uint8_t* at = start;
  const uint8_t* end = sector_buf + cd_sector;
  uint16_t num = pt_num;
  uint8_t n = plain_prefix(pattern);
  for (;;) {
    // The record's length byte is read first: at the sector's end it is
    // one of the zero bytes behind the data.
    uint8_t len = at[0];
    const uint8_t* next = at + 8 + len + (len & 1);
    if (!len || next > end) break;
    uint16_t of = uint16_t(at[6] | at[7] << 8);
    if (of > parent) break;
    // One of parent's that may match is read in full.
    if (of == parent && (!n || may_match(reinterpret_cast<const char*>(at + 8), len, pattern, n))) break;
    at = next;
    ++num;
  }
  uint16_t taken = uint16_t(at - start);
  pt_left -= taken;
  pt_at = uint16_t(pt_at + taken);
  pt_num = num;
}

}  // namespace

bool pt_find(const char* pattern, uint16_t parent) {
  char name[11];
  // The table is recorded in order of parent number, so the search ends at
  // the first record of a later parent. A record with no identifier is not
  // one a recorder writes: the table is damaged from there on. Either way the
  // caller then looks in the directory itself, which decides.
  for (;;) {
    skip_in_place(pattern, parent);
    if (pt_next() != 0 || pt_rec.parent > parent || !pt_rec.ident_len) break;
    uint16_t len = pt_rec.ident_len < sizeof pt_rec.ident ? pt_rec.ident_len : uint16_t(sizeof pt_rec.ident);
    to_fcb_name(name, int16_t(len), pt_rec.ident);
    if (match_fcb_name(name, pattern) && pt_rec.parent == parent) {
      resume_num = pt_num;
      resume_left = pt_left;
      return true;
    }
  }
  return false;
}

uint32_t pt_lookup(const char* pattern, uint16_t parent) {
  if (pt_open(parent) != 0 || !pt_find(pattern, parent)) return 0;
  return pt_rec.extent;
}
