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
#include "resident/multiplex.h"
#include "volume/volume.h"

namespace {

constexpr uint8_t attr_label = 0x08, attr_dir = 0x10;

RESIDENT char entry_fcb_name[11];

farptr search_block() { return far_rd_ptr(sda_dta); }

void put_found(farptr block, const char* name, uint8_t attr, uint16_t time, uint16_t date, uint32_t size) {
  farptr found = far_add(block, sdb_size);
  far_copy_to(far_add(found, de_name), name, 11);
  far_wr8(far_add(found, de_attr), attr);
  far_wr16(far_add(found, de_time), time);
  far_wr16(far_add(found, de_date), date);
  far_wr32(far_add(found, de_size), size);
}

void put_walk(farptr block, const dir_walk& w) {
  far_wr16(far_add(block, sdb_entry), w.offset);
  far_wr32(far_add(block, sdb_sector), w.sector);
  far_wr16(far_add(block, sdb_remaining), w.remaining);
}

// The volume label: the first 11 bytes of the volume identifier of the
// descriptor at logical sector 16. Nothing of the mounted volume changes.
uint16_t volume_label(farptr block) {
  uint16_t status = read_sector(16, drive_table[cur_drive].base_sector);
  if (status & status_error) return driver_error(status);
  const uint8_t* v = sector_buf;
  const char* id;
  if (v[1] == 'C' && v[2] == 'D' && v[3] == '0' && v[4] == '0' && v[5] == '1')
    id = reinterpret_cast<const char*>(v + 40);
  else if (v[9] == 'C' && v[10] == 'D' && v[11] == 'R' && v[12] == 'O' && v[13] == 'M')
    id = "HISIERRA   ";
  else
    return 18;
  // A label is blank-padded like any DOS name; some discs pad the volume
  // identifier with NULs instead.
  char label[11];
  bool end = false;
  for (uint8_t i = 0; i < 11; ++i) label[i] = (end = end || !id[i]) ? ' ' : id[i];
  put_found(block, label, attr_label, 0, 0, 0);
  return 0;
}

// Walks on from where the search block stands to the next record that the
// template and attribute take; 0 with the found entry filled, else the DOS
// error (18 when the directory has no more).
uint16_t walk_on(farptr block) {
  dir_walk w{far_rd32(far_add(block, sdb_sector)), far_rd16(far_add(block, sdb_remaining)),
             far_rd16(far_add(block, sdb_entry))};
  char pattern[11];
  far_copy_from(pattern, far_add(block, sdb_template), 11);
  uint8_t attr = far_rd8(far_add(block, sdb_attr));
  uint16_t err;
  while (const uint8_t* r = walk_next(w, err)) {
    uint8_t n = rec_name_len(r);
    if (!n || rec_is_associated(r)) continue;
    // Directories only when the search asks for them, as on DOS's own drives.
    bool dir = rec_is_dir(r);
    if (dir && !(attr & attr_dir)) continue;
    to_fcb_name(entry_fcb_name, n, rec_name(r));
    if (!match_fcb_name(entry_fcb_name, pattern)) continue;
    put_walk(block, w);
    put_found(block, entry_fcb_name, dir ? attr_dir : 0x01, iso_time_to_dos(rec_date(r)), iso_date_to_dos(rec_date(r)),
              rec_size(r));
    return 0;
  }
  if (!err) put_walk(block, w);  // at the end: every later call ends at once
  return err ? err : 18;
}

void answer(uint16_t code) {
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
  farptr block = search_block();
  far_wr8(far_add(block, sdb_drive), uint8_t(drive_table[cur_drive].drive_no | 0x80));
  uint8_t attr = far_rd8(sda_srch_attr);

  if (attr == attr_label) {
    for (uint8_t i = 0; i < 11; ++i) far_wr8(far_add(block, uint16_t(sdb_template + i)), '?');
    far_wr8(far_add(block, sdb_attr), attr);
    put_walk(block, dir_walk{0, 0, 0});  // find next after a label has nothing to walk
    return answer(volume_label(block));
  }

  // Directory part and name part, split at the last backslash; the buffer
  // itself is not changed.
  uint8_t end = 3, last = 2;
  while (end < 127 && far_rd8(far_add(sda_fn1, end))) {
    if (far_rd8(far_add(sda_fn1, end)) == '\\') last = end;
    ++end;
  }
  dir_entry* dir;
  if (uint16_t code = resolve_path(dir, last == 2 ? 3 : last)) return set_result_error(code);
  if (!(dir->attr & attr_dir)) return set_result_error(3);

  char name[13];
  uint8_t n = 0;
  for (uint8_t i = uint8_t(last + 1); i < end && n < 12; ++i) name[n++] = char(far_rd8(far_add(sda_fn1, i)));
  name[n] = 0;
  char pattern[11];
  to_fcb_name(pattern, 12, name);
  far_copy_to(far_add(block, sdb_template), pattern, 11);
  far_wr8(far_add(block, sdb_attr), uint8_t(attr & 0x1E));
  put_walk(block, dir_walk{dir->extent, dir_sectors(dir->size), 0});
  answer(walk_on(block));
}

// 111Ch: DOS has copied the caller's search block back to the DTA.
void redir_find_next() {
  if (!find_drive(drive_key::search)) return;
  if (uint16_t code = media_check()) return set_result_error(code);
  answer(walk_on(search_block()));
}
