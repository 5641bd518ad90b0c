// CD-ROM extension functions of the multiplex interrupt (AH=15h): the drive
// letters and their drivers, volume descriptors and absolute sectors read
// straight into the caller's buffer, and requests passed to a driver.
#include "extapi/extapi.h"

#include "driver/driver.h"
#include "resident/drive_select.h"
#include "volume/volume.h"

namespace {

// ES:BX, as regs16 keeps the two.
farptr caller_buf() {
  static_assert(__builtin_offsetof(regs16, es) == __builtin_offsetof(regs16, bx) + 2);
  farptr p;
  __builtin_memcpy(&p, &caller_regs.bx, 4);
  return p;
}

// Selects the claimed drive whose number is in CX.
bool select_cx_cur_rec() { return select_drive_no(caller_regs.cx); }

// What a function leaves for ext_api to set: 0 success (carry clear), a DOS
// error (AX and carry set), or keep_carry (the carry as the caller had it).
constexpr uint16_t keep_carry = 0xFFFF;

// The drive in CX, with a disc in it: 0, or 15 when CX is not a claimed
// drive, 21 when the drive has no disc. The reading functions only ask for
// the device status; the descriptor functions run the media check, which
// also mounts a new disc.
uint16_t cx_drive_error(bool media_check) {
  if (!select_cx_cur_rec()) return 15;
  return (media_check ? mount_volume(0) == 1 : drive_empty()) ? 21 : 0;
}

// 02h to 04h: 37 bytes of the primary volume descriptor of the drive in CX,
// then a NUL: that drive's logical sector 16, through the one-sector cache
// (after a mount it is usually still there).
uint16_t copy_desc_field(uint16_t offset) {
  uint16_t e = cx_drive_error(true);
  if (!e) e = status_result(read_drive_sector(16));
  if (!e) {
    farptr buf = caller_buf();
    far_copy_to(buf, sector_buf + offset, 37);
    far_wr8(far_add(buf, 37), 0);
  }
  return e;
}

// 05h: descriptor DX, reading 16, 17, ... up to 16 + DX into the buffer.
uint16_t read_vol_desc() {
  uint16_t e = cx_drive_error(false);
  if (e) return e;
  uint16_t last = uint16_t(caller_regs.dx + 1);  // FFFFh: nothing to read
  farptr buf = caller_buf();
  for (uint16_t i = 0; i < last; ++i)
    if ((e = status_result(read_sectors(buf, 16u + i, 1)))) return e;
  caller_regs.ax = last ? far_rd8(buf) : 0;
  caller_regs.dx = last;
  return 0;
}

// 08h: DX sectors from SI:DI in one request.
uint16_t absolute_read() {
  uint16_t e = cx_drive_error(false);
  if (e) return e;
  static_assert(__builtin_offsetof(regs16, si) == __builtin_offsetof(regs16, di) + 2);
  uint32_t first;
  __builtin_memcpy(&first, &caller_regs.di, 4);  // SI:DI
  e = status_result(read_sectors(caller_buf(), first, caller_regs.dx));
  if (!e) caller_regs.ax = 0;
  return e;
}

uint16_t ext_function() {
  regs16& r = caller_regs;
  uint8_t al = uint8_t(r.ax);
  switch (al) {
    case 0x00:
      r.bx = drive_count;
      r.cx = drive_table[0].drive_no;
      return 0;
    case 0x01:
    case 0x0D: {
      // 01h: unit and device header of each drive (5 bytes); 0Dh: each letter
      uint8_t list[5 * max_drives];
      uint8_t* p = list;
      for (uint16_t i = 0; i < drive_count; ++i) {
        const drive_rec& d = drive_table[i];
        if (al == 0x0D) {
          *p++ = uint8_t(d.drive_no);
        } else {
          *p++ = d.unit;
          __builtin_memcpy(p, &driver_table[d.driver_idx].dev_header, 4);
          p += 4;
        }
      }
      far_copy_to(caller_buf(), list, uint16_t(p - list));
      return al == 0x0D ? 0 : keep_carry;
    }
    case 0x02:  // copyright, abstract, bibliographic file identifier
    case 0x03:
    case 0x04:
      return copy_desc_field(uint16_t(628 + 37 * al));  // 702 + 37 * (al - 2)
    case 0x05:
      return read_vol_desc();
    case 0x08:
      return absolute_read();
    case 0x09:
      return 21;  // nothing is ever written
    case 0x0B:
      r.bx = 0xADAD;
      r.ax = select_cx_cur_rec() ? 2 : 0;  // A: (CX = 0) too, when it is claimed
      return 0;
    case 0x0C:
      r.bx = 0x020A;
      return 0;
    case 0x0E:
      if (r.bx == 0) r.dx = 0;
      return 0;
    case 0x0F:
      return keep_carry;  // nothing done: registers and carry as the caller passed them
    case 0x10:
      if (select_cx_cur_rec()) {
        far_wr8(far_add(caller_buf(), 1), cur_rec().unit);
        call_driver(caller_buf());
      }
      return keep_carry;
    default:
      chain_flag = 1;  // 06h, 07h, 0Ah and above 10h
      return keep_carry;
  }
}

}  // namespace

// The multiplex entry has cleared chain_flag.
void ext_api() {
  uint16_t e = ext_function();
  if (e == keep_carry) return;
  if (e)
    set_result_error(e);
  else
    set_result_ok();
}
