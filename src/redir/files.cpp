// Open, extended open, close and close-all; read, seek from end and disk
// space. DOS owns the SFT entries; what this program keeps of a file is
// what it writes into its entry (extent, size, position, drive) and the
// entry's address in open_files.
#include "driver/driver.h"
#include "redir/path.h"
#include "redir/redir.h"
#include "resident/dos_records.h"
#include "resident/multiplex.h"
#include "volume/volume.h"

namespace {

// SFT fields that only the open services write.
constexpr uint16_t sft_time = 0x0D;
constexpr uint16_t sft_date = 0x0F;
constexpr uint16_t dev_remote = 0x8000, dev_not_written = 0x0040, dev_drive = 0x003F;

farptr cur_sft() { return far_rd_ptr(sda_cur_sft); }

// The claimed drive an open file is on, from the drive number that open
// stored in its device-information word; chain_flag for any other file.
bool select_file_drive(farptr sft) {
  uint16_t info = far_rd16(far_add(sft, sft_dev_info));
  if (info & dev_remote)
    for (uint16_t i = 0; i < drive_count; ++i)
      if (drive_table[i].drive_no == (info & dev_drive)) {
        cur_drive = i;
        return true;
      }
  chain_flag = 1;
  return false;
}

void record_file(farptr sft) {
  int16_t free_slot = -1;
  for (int16_t i = 0; i < max_open_files; ++i) {
    if (far_eq(open_files[i], sft)) return;
    if (free_slot < 0 && far_null(open_files[i])) free_slot = i;
  }
  // With every slot in use the file still opens; it is just not recorded.
  if (free_slot >= 0) open_files[free_slot] = sft;
}

void release_file(farptr sft) {
  for (farptr& slot : open_files)
    if (far_eq(slot, sft)) slot = farptr{0, 0};
}

// Resolves the name in the first filename buffer for an open; 0 with the
// file's entry, else the DOS error.
uint16_t open_target(dir_entry*& e) {
  uint16_t code = media_check();
  if (!code) code = resolve_path(e);
  if (!code && (e->attr & 0x10)) code = 2;  // a directory is not a file
  return code;
}

void fill_sft(farptr sft, const dir_entry& e) {
  far_copy_to(far_add(sft, sft_name), e.name, 11);
  farptr mode = far_add(sft, sft_open_mode);
  uint16_t m = far_rd16(mode);
  // Sharing bits: every file here may be shared (deny none); an FCB open
  // gets the FCB sharing mode.
  far_wr16(mode, uint16_t(m | ((m & 0x8000) ? 0x70 : 0x40)));
  far_wr8(far_add(sft, sft_attr), e.attr);
  far_wr16(far_add(sft, sft_dev_info), uint16_t(dev_remote | dev_not_written | drive_table[cur_drive].drive_no));
  far_wr32(far_add(sft, sft_start), e.extent);
  far_wr32(far_add(sft, sft_size), e.size);
  far_wr32(far_add(sft, sft_pos), 0);
  // DOS sets no time or date for a remote file; COPY dates its copy by them.
  far_wr16(far_add(sft, sft_time), e.time);
  far_wr16(far_add(sft, sft_date), e.date);
  far_wr16(far_add(sft, sft_owner_psp), far_rd16(sda_psp));
  record_file(sft);
}

}  // namespace

// 1116h: open an existing file.
void redir_open() {
  if (!find_drive(drive_key::name)) return;
  dir_entry* e;
  if (uint16_t code = open_target(e)) return set_result_error(code);
  fill_sft(cur_sft(), *e);
  set_result_ok();
}

// 112Eh: extended open. Only "open if it exists" (low nibble of the action
// 1) can succeed on a read-only medium: everything that would create or
// replace a file is refused with "access denied".
void redir_ext_open() {
  if (far_null(sda_ext_action) || !find_drive(drive_key::name)) {
    chain_flag = 1;
    return;
  }
  uint16_t action = far_rd16(sda_ext_action);
  if ((action & 0x0F) != 1) return set_result_error(5);
  dir_entry* e;
  if (uint16_t code = open_target(e)) {
    if (code == 2 && (action & 0xF0) == 0x10) code = 5;  // "create if missing"
    return set_result_error(code);
  }
  fill_sft(cur_sft(), *e);
  caller_regs.cx = 1;  // the file was opened
  set_result_ok();
}

// 1106h: one reference less; the slot goes at the last. Nothing is read
// from the disc, so a missing disc does not keep a file open.
void redir_close() {
  farptr sft = cur_sft();
  if (!select_file_drive(sft)) return;
  farptr ref = far_add(sft, sft_ref_count);
  uint16_t n = far_rd16(ref);
  if (n) far_wr16(ref, --n);
  if (!n) release_file(sft);
  set_result_ok();
}

// 111Dh: the ending process's files are closed here, then the call goes on
// to the other redirectors.
void redir_close_all() {
  uint16_t psp = far_rd16(sda_psp);
  for (farptr& slot : open_files)
    if (!far_null(slot) && far_rd16(far_add(slot, sft_owner_psp)) == psp) {
      far_wr16(far_add(slot, sft_ref_count), 0);
      slot = farptr{0, 0};
    }
  chain_flag = 1;
}

// 1108h: CX bytes from the file position into the DTA. Whole sectors go
// straight to the caller in one request; only the partial sectors at either
// end pass through the sector buffer, so a read makes at most three.
void redir_read() {
  farptr sft = cur_sft();
  if (!select_file_drive(sft)) return;
  const uint32_t base = drive_table[cur_drive].base_sector;
  const uint32_t start = far_rd32(far_add(sft, sft_start));
  const uint32_t size = far_rd32(far_add(sft, sft_size));
  uint32_t pos = far_rd32(far_add(sft, sft_pos));
  uint16_t count = pos < size && caller_regs.cx > size - pos ? uint16_t(size - pos) : caller_regs.cx;
  if (pos >= size) count = 0;
  farptr dta = far_rd_ptr(sda_dta);
  uint32_t dest = (uint32_t(dta.seg) << 4) + dta.off;  // linear: never wraps inside a segment
  for (uint16_t done = 0; done < count;) {
    farptr to = mkfar(uint16_t(dest >> 4), uint16_t(dest & 15));
    uint32_t sector = start + (pos >> 11);
    uint16_t offset = uint16_t(pos & (cd_sector - 1));
    uint16_t rest = uint16_t(count - done);
    uint16_t bytes, status;
    if (offset == 0 && rest >= cd_sector) {
      uint16_t n = uint16_t(rest >> 11);
      bytes = uint16_t(n << 11);
      status = read_sectors(to, sector, n, base);
    } else {
      status = read_sector(sector, base);
      bytes = uint16_t(cd_sector - offset) < rest ? uint16_t(cd_sector - offset) : rest;
      if (!(status & status_error)) far_copy_to(to, sector_buf + offset, bytes);
    }
    // The position stays where the call found it: nothing counts as read.
    if (status & status_error) return set_result_error(driver_error(status));
    pos += bytes;
    done = uint16_t(done + bytes);
    dest += bytes;
  }
  far_wr32(far_add(sft, sft_pos), pos);
  caller_regs.cx = count;
  set_result_ok();
}

// 1121h: DOS hands over the caller's signed offset; the new position is the
// size plus it, modulo 2^32.
void redir_seek_end() {
  farptr sft = cur_sft();
  if (!select_file_drive(sft)) return;
  uint32_t pos = far_rd32(far_add(sft, sft_size)) + (uint32_t(caller_regs.cx) << 16 | caller_regs.dx);
  far_wr32(far_add(sft, sft_pos), pos);
  caller_regs.dx = uint16_t(pos >> 16);
  caller_regs.ax = uint16_t(pos);
  set_result_ok();
}

// 110Ch: fixed figures: ten clusters of one 2048-byte sector, none free.
void redir_disk_space() {
  if (!find_drive(drive_key::cds)) return;
  caller_regs.ax = 1;
  caller_regs.bx = 10;
  caller_regs.cx = cd_sector;
  caller_regs.dx = 0;
  set_result_ok();
}
