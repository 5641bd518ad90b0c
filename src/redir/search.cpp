// Find first and find next. A search lives entirely in DOS's 21-byte search
// block at the DTA: the drive and template in DOS's part, the walk position
// in the redirector's own bytes 0Dh-14h (the sector, the whole sectors
// still to walk, the byte offset of the next record in the sector). Nothing
// resident records a search, so any number may run side by side.
#include "driver/driver.h"
#include "redir/names.h"
#include "redir/path.h"
#include "redir/redir.h"
#include "resident/dos_records.h"
#include "resident/drive_select.h"
#include "volume/volume.h"

namespace {

constexpr uint8_t attr_label = 0x08, attr_dir = 0x10;

// The search block and the found entry behind it, as DOS lays them out; a
// service works on this copy and gives it back whole.
struct __attribute__((packed)) search_area {
  uint8_t drive;
  char pattern[11];
  uint8_t attr;
  dir_walk walk;  // the redirector's own bytes: offset, sector, sectors left
  char name[11];  // the found entry
  uint8_t found_attr;
  uint8_t reserved[10];
  uint16_t time, date;
  uint16_t cluster;
  uint32_t size;
};
static_assert(sizeof(search_area) == sdb_size + 32);
static_assert(__builtin_offsetof(search_area, walk) == sdb_entry);
static_assert(__builtin_offsetof(search_area, name) == sdb_size + de_name);
static_assert(__builtin_offsetof(search_area, time) == sdb_size + de_time);
static_assert(__builtin_offsetof(search_area, size) == sdb_size + de_size);

RESIDENT search_area sa;

void load_area() { far_copy_from(&sa, far_rd_ptr(sda_dta), sizeof sa); }
void store_area() { far_copy_to(far_rd_ptr(sda_dta), &sa, sizeof sa); }

// The volume label: the first 11 bytes of the volume identifier of the
// descriptor at logical sector 16. Nothing of the mounted volume changes.
// A found entry that is no record of the disc (a label, a device): its
// attribute, no date, time or size.
__attribute__((noinline)) void found_fixed(uint8_t attr) {
  sa.found_attr = attr;
  sa.time = sa.date = 0;
  sa.size = 0;
}

uint16_t volume_label() {
  if (uint16_t e = status_result(read_drive_sector(16))) return e;
  const char* id;
  if (desc_is_iso(sector_buf))
    id = reinterpret_cast<const char*>(sector_buf + 40);
  else if (desc_is_high_sierra(sector_buf))
    id = "HISIERRA   ";
  else
    return 18;
  // A label is blank-padded like any DOS name; some discs pad the volume
  // identifier with NULs instead. It goes straight into the found entry.
  bool end = false;
  for (uint8_t i = 0; i < 11; ++i) sa.name[i] = (end = end || !id[i]) ? ' ' : id[i];
  found_fixed(attr_label);
  return 0;
}

// Walks on from where the search block stands to the next record that the
// template and attribute take; 0 with the found entry filled, else the DOS
// error (18 when the directory has no more).
uint16_t walk_on() {
  char found[11];  // the name DOS sees
  while (const uint8_t* r = walk_next(sa.walk)) {
    uint8_t n = rec_name_len(r);
    if (!n || rec_is_associated(r)) continue;
    // Directories only when the search asks for them, as on DOS's own drives.
    bool dir = rec_is_dir(r);
    if (dir && !(sa.attr & attr_dir)) continue;
    record_name(found, r, sa.walk);
    if (!match_fcb_name(found, sa.pattern)) continue;
    copy_name(sa.name, found);
    sa.found_attr = dir ? attr_dir : 0x01;
    uint32_t stamp = iso_stamp_to_dos(rec_date(r));
    sa.time = uint16_t(stamp);
    sa.date = uint16_t(stamp >> 16);
    sa.size = rec_size(r);
    // A name recorded in several versions ("FILE.TXT;2", "FILE.TXT;1") is
    // listed once: ISO 9660 records the versions of a name one after the
    // other, the highest first, and that one is the file (a lookup finds it
    // too). The walk goes on past the records behind it that give the same
    // name, and stands at the first that does not, so find next starts
    // there (in the sector the look ahead read, when it read the next one).
    // In the found record's sector the identifiers are compared up to the
    // version (the sector stays in the buffer); past its end, the records
    // by the name DOS sees. Where the look ahead ends at the directory's
    // end or at a sector that cannot be read, the walk stands there (find
    // next tries that sector again).
    const char* id = rec_name(r);
    uint32_t sector = sa.walk.sector;
    while ((r = walk_next(sa.walk)) != nullptr) {
      bool differ = false;
      if (sa.walk.sector == sector) {
        const char* other = rec_name(r);
        uint8_t other_len = rec_name_len(r);
        for (uint8_t i = 0;; ++i) {
          char a = i < n ? id[i] : ';', b = i < other_len ? other[i] : ';';
          if ((differ = a != b) || a == ';') break;
        }
      } else {
        char name[11];
        record_name(name, r, sa.walk);
        // A DOS name holds no "?", so this is a plain compare.
        differ = !match_fcb_name(name, found);
      }
      if (differ) {
        sa.walk.offset = uint16_t(sa.walk.offset - r[0]);
        return 0;
      }
    }
    return 0;
  }
  return walk_err ? walk_err : 18;
}

// A directory's sectors lie below 2^24 (32 GiB): the top byte of the walk's
// sector carries a byte of the mark of the disc the search walks (disc_tag,
// both halves folded), so that a find next after some other call mounted
// another disc in between ends instead of walking the new disc at the old
// one's places.
uint32_t disc_bits() {
  uint16_t tag = cur_rec().disc_tag;
  return uint32_t(uint8_t(tag ^ tag >> 8)) << 24;
}
constexpr uint32_t sector_bits = 0x00FFFFFF;

// The answer; the search block and found entry go back to DOS unless a
// sector could not be read (the block then stays where it stood, so the
// search can be tried again).
void answer(uint16_t code) {
  if (code && code != 18) return set_result_error(code);
  sa.walk.sector = (sa.walk.sector & sector_bits) | disc_bits();
  store_area();
  if (code) return set_result_error(code);
  caller_regs.ax = 0;
  set_result_ok();
}

}  // namespace

// 111Bh: the template in the first filename buffer, the attribute in the
// SDA, the search block and found entry at the DTA.
void redir_find_first() {
  if (!find_drive(drive_key::name)) return;
  if (uint16_t code = media_check()) return set_result_error(code);
  load_area();
  sa.drive = uint8_t(cur_rec().drive_no | 0x80);
  uint8_t attr = far_rd8(sda_srch_attr);
  sa.walk.remaining = 0;  // find next after a label or a device has nothing to walk

  if (attr == attr_label) {
    for (char& c : sa.pattern) c = '?';
    sa.attr = attr;
    return answer(volume_label());
  }

  // The directory part, every name of it on the way (one missing is a
  // missing path), and the name part behind the last backslash, the
  // template; the root itself has no name to find (all blanks).
  to_fcb_name(sa.pattern, 0, nullptr);
  if (uint16_t code = resolve_path(true, sa.pattern)) return set_result_error(code);
  dir_entry* dir = path_entry;
  if (!(dir->attr & attr_dir)) return set_result_error(3);
  sa.attr = uint8_t(attr & 0x1E);
  // A character device's name in an existing directory finds the device,
  // as on DOS's own drives ("IF EXIST D:\DOCS\NUL", the test for a
  // directory): its name and the device attribute 40h, nothing to walk on.
  if (device_name(sa.pattern)) {
    copy_name(sa.name, sa.pattern);
    sa.name[8] = sa.name[9] = sa.name[10] = ' ';
    found_fixed(0x40);
    return answer(0);
  }
  sa.walk = dir_walk{0, dir->extent, dir_sectors(dir->size)};
  // A template that is an alias, without a "?", can be given only by the
  // record at the alias's place: the walk starts at that record's sector.
  uint32_t place = alias_place(sa.pattern);
  for (char c : sa.pattern)
    if (c == '?') place = no_place;
  if ((place >> 6) < sa.walk.remaining) {
    uint16_t left = uint16_t((place >> 6) + 1);
    sa.walk.sector += uint16_t(sa.walk.remaining - left);
    sa.walk.remaining = left;
  }
  // A real name in a large directory sorted by name: the walk starts at its
  // record, so the sectors before it are not read.
  if (const uint8_t* r = find_in_order(sa.pattern, dir->extent, sa.walk.remaining)) {
    sa.walk = order_walk;
    sa.walk.offset = uint16_t(sa.walk.offset - r[0]);
  } else if (walk_err) {
    return set_result_error(walk_err);
  }
  answer(walk_on());
}

// 111Ch: DOS has copied the caller's search block back to the DTA.
void redir_find_next() {
  if (!find_drive(drive_key::search)) return;
  // One media check mounts once at most, so the count's low word tells.
  uint16_t mounts = uint16_t(mount_count);
  if (uint16_t code = media_check()) return set_result_error(code);
  // A disc mounted by this media check: the records the search stood on are
  // gone with the old disc. The search ends, and says why. So it does when
  // another call mounted a disc of another mark since the last find (the
  // mark's bits in the walk's sector).
  if (uint16_t(mount_count) != mounts) return set_result_error(34);
  load_area();
  uint32_t sector = sa.walk.sector ^ disc_bits();
  if (sector > sector_bits) return set_result_error(34);
  sa.walk.sector = sector;
  answer(walk_on());
}
