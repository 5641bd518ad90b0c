// Open, extended open, close and close-all; read, seek from end and disk
// space. DOS owns the SFT entries; what this program keeps of a file is
// what it writes into its entry (extent, size, position, drive) and the
// entry's address in open_files.
#include "driver/driver.h"
#include "redir/path.h"
#include "redir/redir.h"
#include "resident/dos_records.h"
#include "resident/drive_select.h"
#include "volume/volume.h"

namespace {

// The SFT entry of the current request as DOS lays it out (the offsets are
// the same in both layouts up to the owner PSP); a service works on this
// copy and gives it back whole.
struct __attribute__((packed)) sft_entry {
  uint16_t ref_count;
  uint16_t open_mode;
  uint8_t attr;
  uint16_t dev_info;
  uint32_t start;
  uint16_t disc_tag;  // a cluster number for DOS's own files; the mount count here
  uint16_t time, date;
  uint32_t size, pos;
  uint8_t dos_fields[0x20 - 0x19];
  char name[11];
  uint8_t more_dos_fields[0x31 - 0x2B];
  uint16_t owner_psp;
};
static_assert(__builtin_offsetof(sft_entry, dev_info) == sft_dev_info);
static_assert(__builtin_offsetof(sft_entry, start) == sft_start);
static_assert(__builtin_offsetof(sft_entry, size) == sft_size && __builtin_offsetof(sft_entry, pos) == sft_pos);
static_assert(__builtin_offsetof(sft_entry, name) == sft_name);
static_assert(__builtin_offsetof(sft_entry, owner_psp) == sft_owner_psp);

constexpr uint16_t dev_remote = 0x8000, dev_not_written = 0x0040, dev_drive = 0x003F;

RESIDENT sft_entry sft;
RESIDENT farptr sft_at;

void load_sft() {
  sft_at = far_rd_ptr(sda_cur_sft);
  far_copy_from(&sft, sft_at, sizeof sft);
}
void store_sft() { far_copy_to(sft_at, &sft, sizeof sft); }

// The claimed drive an open file is on, from the drive number that open
// stored in its device-information word; chain_flag for any other file.
bool select_file_cur_rec(farptr at) {
  sft_at = at;
  far_copy_from(&sft, sft_at, sizeof sft);
  uint16_t info = sft.dev_info;
  if ((info & dev_remote) && select_drive_no(info & dev_drive)) return true;
  chain_flag = 1;
  return false;
}

void record_file() {
  farptr* free_slot = nullptr;
  for (farptr& slot : open_files) {
    if (far_eq(slot, sft_at)) return;
    if (!free_slot && far_null(slot)) free_slot = &slot;
  }
  // With every slot in use the file still opens; it is just not recorded.
  if (free_slot) *free_slot = sft_at;
}

bool select_file_cur_rec() { return select_file_cur_rec(far_rd_ptr(sda_cur_sft)); }

void release_file() {
  for (farptr& slot : open_files)
    if (far_eq(slot, sft_at)) slot = farptr{0, 0};
}

// Open modes: access in bits 0 to 2 (0 read, 1 write, 2 read/write), bit 15
// an open made through an FCB.
constexpr uint16_t mode_access = 0x0007, mode_fcb = 0x8000;

// Resolves the name in the first filename buffer for an open of the given
// mode; 0 with the file's entry in path_entry, else the DOS error. Every file of a disc is
// read-only, so a handle open that asks to write is refused as DOS refuses
// it for a read-only file of a FAT disk: access denied, after the name has
// been found (a missing file is still "file not found"). A directory is not
// a file: "access denied", as DOS answers for one on its FAT drives, and the
// root, which has no name, "path not found".
uint16_t open_target(uint16_t mode) {
  uint16_t code = checked_path();
  dir_entry* e = path_entry;
  if (!code && (e->attr & 0x10)) code = e == &cur_rec().root ? 3 : 5;
  if (!code && !(mode & mode_fcb) && (mode & mode_access)) code = 5;
  return code;
}

// The SFT entry of the file path_entry names.
void fill_sft() {
  const dir_entry& e = *path_entry;
  load_sft();
  copy_name(sft.name, e.name);
  // Sharing bits: every file here may be shared (deny none); an FCB open
  // gets the FCB sharing mode and read access: DOS asks read/write for every
  // FCB open and does not retry it read-only, so, as for a read-only file
  // of a FAT disk, the open succeeds with its access turned to read.
  if (sft.open_mode & mode_fcb)
    sft.open_mode = uint16_t((sft.open_mode & ~mode_access) | 0x70);
  else
    sft.open_mode |= 0x40;
  sft.attr = e.attr;
  sft.dev_info = uint16_t(dev_remote | dev_not_written | cur_rec().drive_no);
  sft.start = e.extent;
  sft.size = e.size;
  sft.pos = 0;
  sft.disc_tag = cur_rec().disc_tag;
  // DOS sets no time or date for a remote file; COPY dates its copy by them.
  static_assert(__builtin_offsetof(sft_entry, date) == __builtin_offsetof(sft_entry, time) + 2 &&
                __builtin_offsetof(dir_entry, date) == __builtin_offsetof(dir_entry, time) + 2);
  __builtin_memcpy(&sft.time, &e.time, 4);  // the time and the date behind it
  sft.owner_psp = far_rd16(sda_psp);
  store_sft();
  // DOS 4.x tells a network file by the header at +37h (DOS 4 records only).
  if (!far_null(sda_ext_action)) far_wr_ptr(far_add(sft_at, sft_ifs), near_far(remote_header));
  record_file();
}

}  // namespace

// 1116h: open an existing file.
void redir_open() {
  if (!find_drive(drive_key::name)) return;
  uint16_t mode = far_rd16(far_add(far_rd_ptr(sda_cur_sft), sft_open_mode));
  if (uint16_t code = open_target(mode)) return set_result_error(code);
  fill_sft();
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
  // The open mode of an extended open is at SDA 2E1h, behind the action
  // (2DDh) and the attribute (2DFh). What would replace a file is refused
  // once the name is known to be there, as is what would create a missing
  // file: only a directory missing on the way still says so.
  uint16_t mode = far_rd16(far_add(sda_ext_action, 4));
  uint16_t code = open_target(uint16_t(mode & ~mode_fcb));
  if (code == 2 && (action & 0xF0) == 0x10) code = 5;  // "create if missing"
  if (!code && (action & 0x0F) != 1) code = 5;
  if (code) return set_result_error(code);
  fill_sft();
  caller_regs.cx = 1;  // the file was opened
  // DOS 4.x gives the caller the CX of its own register frame, not ours.
  if (!far_null(sda_caller_frame)) far_wr16(far_add(far_rd_ptr(sda_caller_frame), 4), 1);
  set_result_ok();
}

// 112Dh: extended attributes of an open file (DOS 4.x, INT 21h 5702h to
// 5704h): BL 2 get attributes, 3 get attribute names, 4 set; CX the caller's
// buffer size, the buffer at SDA 2D9h (the caller's ES:DI). A disc file has
// none; the answers are those of a file of a FAT disk without extended
// attributes. DOS hands the caller our AX and nothing else, so AX is the
// caller's own and its CX is written into its register frame.
void redir_ext_attr() {
  if (far_null(sda_caller_frame) || !select_file_cur_rec(mkfar(caller_regs.es, caller_regs.di))) {
    chain_flag = 1;
    return;
  }
  farptr frame = far_rd_ptr(sda_caller_frame);
  uint8_t fn = uint8_t(caller_regs.bx);
  if (fn == 2 || fn == 3) {
    // A list of no attributes is the word 0; its size is 2.
    if (caller_regs.cx >= 2) far_wr16(far_rd_ptr(far_add(sda_ext_action, uint16_t(-4))), 0);
    if (caller_regs.cx != 1) far_wr16(far_add(frame, 4), 2);
  } else if (fn != 4) {
    return set_result_error(1);
  }
  caller_regs.ax = far_rd16(frame);
  set_result_ok();
}

// 1106h: one reference less; the slot goes at the last. Nothing is read
// from the disc, so a missing disc does not keep a file open.
void redir_close() {
  if (!select_file_cur_rec()) return;
  if (sft.ref_count) --sft.ref_count;
  if (!sft.ref_count) release_file();
  store_sft();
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
namespace {
// The read's byte count and where its next bytes go (linear), resident:
// reached by address instead of through the stack.
RESIDENT uint32_t dest;
RESIDENT uint16_t count;
}  // namespace

void redir_read() {
  if (!select_file_cur_rec()) return;
  // A file of a disc that has left the drive is not read from the disc that
  // is there now, even where its sectors would be.
  uint16_t code = media_check();
  if (!code && sft.disc_tag != cur_rec().disc_tag) code = 34;  // invalid disk change
  if (code) return set_result_error(code);
  // The copy's position moves on as sectors come in; it goes back to DOS
  // only when the whole read has succeeded.
  uint32_t left = sft.pos < sft.size ? sft.size - sft.pos : 0;
  count = left < caller_regs.cx ? uint16_t(left) : caller_regs.cx;
  farptr dta = far_rd_ptr(sda_dta);
  dest = (uint32_t(dta.seg) << 4) + dta.off;  // linear: never wraps inside a segment
  for (uint16_t rest = count; rest;) {
    farptr to = mkfar(uint16_t(dest >> 4), uint16_t(dest & 15));
    uint32_t sector = sft.start + (sft.pos >> 11);
    uint16_t offset = uint16_t(sft.pos & (cd_sector - 1));
    uint16_t bytes, status;
    if (offset == 0 && rest >= cd_sector) {
      uint16_t n = uint16_t(rest >> 11);
      bytes = uint16_t(n << 11);
      status = read_sectors(to, sector, n);
    } else {
      status = read_drive_sector(sector);
      bytes = uint16_t(cd_sector - offset) < rest ? uint16_t(cd_sector - offset) : rest;
      if (!(status & status_error)) far_copy_to(to, sector_buf + offset, bytes);
    }
    // DOS's position stays where the call found it: nothing counts as read.
    if (status & status_error) return set_result_error(driver_error(status));
    sft.pos += bytes;
    rest = uint16_t(rest - bytes);
    dest += bytes;
  }
  store_sft();
  caller_regs.cx = count;
  set_result_ok();
}

// 1109h: a file of ours is only ever open for reading; a write to it (a
// truncation with CX 0 too) is refused.
void redir_write() {
  if (!select_file_cur_rec()) return;
  set_result_error(5);
}

// 1121h: DOS hands over the caller's signed offset; the new position is the
// size plus it, modulo 2^32.
void redir_seek_end() {
  if (!select_file_cur_rec()) return;
  uint32_t pos = sft.size + (uint32_t(caller_regs.cx) << 16 | caller_regs.dx);
  sft.pos = pos;
  store_sft();
  caller_regs.dx = uint16_t(pos >> 16);
  caller_regs.ax = uint16_t(pos);
  set_result_ok();
}

// 110Ch: fixed figures: ten clusters of one 2048-byte sector, none free.
// 11A3h, which a FAT32 kernel makes for INT 21h 7303h, gets the same
// figures in its own form: the total in AX:BX and the free amount in CX:DX,
// both in sectors of SI bytes (ten of 2048, none free); the kernel builds
// the caller's structure from them, so both calls tell one size.
void redir_disk_space() {
  if (!find_drive(drive_key::cds)) return;
  uint16_t clusters = uint8_t(caller_regs.ax) != 0xA3;  // 110Ch: 1 sector a cluster
  caller_regs.ax = clusters;
  caller_regs.bx = 10;
  caller_regs.cx = uint16_t(clusters * cd_sector);
  caller_regs.dx = 0;
  if (!clusters) caller_regs.si = cd_sector;
  set_result_ok();
}
