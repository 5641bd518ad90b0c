// CD-ROM extension functions of the multiplex interrupt (AH=15h): the drive
// letters and their drivers, volume descriptors and absolute sectors read
// straight into the caller's buffer, and requests passed to a driver.
#include "extapi/extapi.h"

#include "driver/driver.h"
#include "volume/volume.h"

namespace {

farptr caller_buf() { return mkfar(caller_regs.es, caller_regs.bx); }

// Selects the claimed drive whose number is in CX.
bool select_cx_drive() {
  for (uint16_t i = 0; i < drive_count; ++i)
    if (drive_table[i].drive_no == caller_regs.cx) {
      cur_drive = i;
      return true;
    }
  return false;
}

// For the reading functions: the drive in CX, with a disc in it.
bool ready_cx_drive() {
  if (!select_cx_drive()) {
    set_result_error(15);
    return false;
  }
  if (drive_empty()) {
    set_result_error(21);
    return false;
  }
  return true;
}

void copy_desc_field(uint16_t offset) {
  far_copy_to(caller_buf(), vol_desc + (offset - vol_desc_first), 37);
  far_wr8(far_add(caller_buf(), 37), 0);
}

// 05h: descriptor DX, reading 16, 17, ... up to 16 + DX into the buffer.
void read_vol_desc() {
  if (!ready_cx_drive()) return;
  uint16_t last = uint16_t(caller_regs.dx + 1);  // FFFFh: nothing to read
  uint32_t base = drive_table[cur_drive].base_sector;
  for (uint16_t i = 0; i < last; ++i) {
    uint16_t status = read_sectors(caller_buf(), 16u + i, 1, base);
    if (status & status_error) {
      set_result_error(driver_error(status));
      return;
    }
  }
  caller_regs.ax = last ? far_rd8(caller_buf()) : 0;
  caller_regs.dx = last;
  set_result_ok();
}

// 08h: DX sectors from SI:DI in one request.
void absolute_read() {
  if (!ready_cx_drive()) return;
  uint32_t first = uint32_t(caller_regs.si) << 16 | caller_regs.di;
  uint16_t status = read_sectors(caller_buf(), first, caller_regs.dx, drive_table[cur_drive].base_sector);
  if (status & status_error) {
    set_result_error(driver_error(status));
    return;
  }
  caller_regs.ax = 0;
  set_result_ok();
}

}  // namespace

void ext_api() {
  chain_flag = 0;
  regs16& r = caller_regs;
  switch (uint8_t(r.ax)) {
    case 0x00:
      r.bx = drive_count;
      r.cx = drive_table[0].drive_no;
      break;
    case 0x01:
      for (uint16_t i = 0; i < drive_count; ++i) {
        const drive_rec& d = drive_table[i];
        farptr e = far_add(caller_buf(), uint16_t(5 * i));
        far_wr8(e, d.unit);
        far_wr16(far_add(e, 1), driver_table[d.driver_idx].dev_header.off);
        far_wr16(far_add(e, 3), driver_table[d.driver_idx].dev_header.seg);
      }
      break;
    case 0x02:
      copy_desc_field(702);
      break;
    case 0x03:
      copy_desc_field(739);
      break;
    case 0x04:
      copy_desc_field(776);
      break;
    case 0x05:
      read_vol_desc();
      break;
    case 0x08:
      absolute_read();
      break;
    case 0x09:
      set_result_error(21);
      break;  // nothing is ever written
    case 0x0B:
      r.bx = 0xADAD;
      r.ax = r.cx != 0 && select_cx_drive() ? 2 : 0;
      break;
    case 0x0C:
      r.bx = 0x020A;
      break;
    case 0x0D:
      for (uint16_t i = 0; i < drive_count; ++i) far_wr8(far_add(caller_buf(), i), uint8_t(drive_table[i].drive_no));
      break;
    case 0x0E:
      if (r.bx == 0) r.dx = 0;
      break;
    case 0x0F:
      break;
    case 0x10:
      if (select_cx_drive()) {
        far_wr8(far_add(caller_buf(), 1), drive_table[cur_drive].unit);
        call_driver(caller_buf());
      }
      break;
    default:
      chain_flag = 1;
      break;  // 06h, 07h, 0Ah and above 10h
  }
}
