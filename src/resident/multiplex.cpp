#include "resident/multiplex.h"

#include "extapi/extapi.h"
#include "install/install.h"
#include "redir/redir.h"
#include "resident/dos_records.h"
#include "resident/state.h"

extern "C" void int2f_dispatch() {
  if (caller_regs.ax >> 8 == 0x15) {
    ext_api();
    return;
  }
  switch (uint8_t(caller_regs.ax)) {
    case 0x04:
      redir_uninstall();
      break;
    case 0x05:
      redir_chdir();
      break;
    case 0x06:
      redir_close();
      break;
    case 0x08:
      redir_read();
      break;
    case 0x0C:
      redir_disk_space();
      break;
    case 0x0F:
      redir_get_attr();
      break;
    case 0x16:
      redir_open();
      break;
    case 0x1B:
      redir_find_first();
      break;
    case 0x1C:
      redir_find_next();
      break;
    case 0x1D:
      redir_close_all();
      break;
    case 0x21:
      redir_seek_end();
      break;
    case 0x23:
      redir_qualify();
      break;
    case 0x2D:
      redir_ext_attr();
      break;
    case 0x2E:
      redir_ext_open();
      break;
    default:
      chain_flag = 1;
      break;  // 00h, the installation check, included
  }
}

bool find_drive(drive_key key) {
  uint8_t want;
  uint8_t mask = 0xFF;
  uint8_t base = 'A';
  switch (key) {
    case drive_key::name:
      want = far_rd8(sda_fn1);
      break;
    case drive_key::search:
      want = far_rd8(far_rd_ptr(sda_dta));
      mask = 0x1F;
      base = 0;
      break;
    default:
      want = far_rd8(mkfar(caller_regs.es, caller_regs.di));
      break;
  }
  // Letters compare as stored: a lower-case letter matches no drive.
  for (uint16_t i = 0; i < drive_count; ++i) {
    if (uint8_t(want & mask) == uint8_t(base + drive_table[i].drive_no)) {
      cur_drive = i;
      return true;
    }
  }
  chain_flag = 1;
  return false;
}

bool sft_is_first_drive() {
  farptr sft = far_rd_ptr(sda_cur_sft);
  if ((far_rd16(far_add(sft, sft_dev_info)) & 0x3F) == first_drive) return true;
  chain_flag = 1;
  return false;
}

bool fn1_is_first_drive() {
  if (far_rd8(sda_fn1) == uint8_t('A' + first_drive)) return true;
  chain_flag = 1;
  return false;
}
