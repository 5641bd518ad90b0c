// Drive selection: which claimed letter a redirector request is for, from
// the key that request carries, and the first-drive tests on DOS's records.
#include "resident/drive_select.h"

#include "resident/dos_records.h"
#include "resident/state.h"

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
  // Letters compare as stored: a lower-case letter matches no drive. A
  // drive number is below 26, so the byte taken back to a number names it.
  if (select_drive_no(uint8_t((want & mask) - base))) return true;
  chain_flag = 1;
  return false;
}

bool select_drive_no(uint16_t drive_no) {
  // Start-up claims the letters one after the other from first_drive.
  uint16_t i = uint16_t(drive_no - first_drive);
  if (i >= drive_count) return false;
  cur_drive = i;
  return true;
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
