// Change directory, get attributes and qualify path: questions about a path
// on a claimed drive that open nothing.
#include "redir/path.h"
#include "redir/redir.h"
#include "resident/drive_select.h"

namespace {

// The entry the path names, after the drive's media check; null with the
// error set in caller_regs, or with chain_flag set for another drive. dir:
// only a directory will do.
dir_entry* named_entry(bool dir) {
  if (!find_drive(drive_key::name)) return nullptr;
  if (uint16_t code = checked_path(dir)) {
    set_result_error(code);
    return nullptr;
  }
  return path_entry;
}

// "D:NUL": a device's name right behind the drive, with no directory. A
// kernel that qualifies such a name itself takes it for the device on our
// drive, and one of them then goes on to read the drive's parameter block,
// which a redirected drive does not have, and stops at the critical-error
// prompt for drive A: (CD D:NUL). Qualified here to the name in the root
// ("D:\NUL") instead, it comes back to this program as a name like any
// other: CD then answers "path not found", and find first finds the device
// there as it does on a FAT drive. The name is its first 8 characters up
// to a dot, blank-padded as a device header holds it.
__attribute__((noinline)) void qualify_device(uint8_t letter) {
  char out[12];
  uint8_t n = 0;
  for (uint8_t k = 3; k < 11; ++k) out[k] = ' ';
  for (char c; n < 8 && (c = char(far_rd8(mkfar(caller_regs.ds, uint16_t(caller_regs.si + 2 + n))))) != 0 && c != '.';
       ++n) {
    if (c == '\\' || c == '/' || c == ':') return;
    out[3 + n] = fold_case(c);
  }
  if (!n || !device_name(out + 3)) return;
  out[0] = char(letter), out[1] = ':', out[2] = '\\', out[3 + n] = 0;
  far_copy_to(mkfar(caller_regs.es, caller_regs.di), out, uint16_t(n + 4));
  caller_regs.flags &= ~flag_cf;
}

}  // namespace

// 1105h: DOS records the new directory itself; this only says whether the
// path names a directory. Whatever is missing, it answers "path not found",
// as DOS does on its own drives.
void redir_chdir() {
  dir_entry* e = named_entry(true);
  if (!e) {
    if (!chain_flag && caller_regs.ax == 2) caller_regs.ax = 3;
    return;
  }
  if (!(e->attr & 0x10)) return set_result_error(3);
  caller_regs.ax = 0;
  set_result_ok();
}

// 110Fh: the attribute: 10h for a directory, 01h (read-only) for a file.
void redir_get_attr() {
  dir_entry* e = named_entry(false);
  if (!e) return;
  caller_regs.ax = e->attr;
  set_result_ok();
}

// 1123h: a name on a claimed drive is left to DOS's own rules (carry set);
// the decision is made by the name DOS is asking about (DS:SI, as the caller
// gave it), not by the first filename buffer, which still holds the previous
// request's name. Every other name goes on to the next redirector.
void redir_qualify() {
  farptr name = mkfar(caller_regs.ds, caller_regs.si);
  uint8_t letter = far_rd8(name);
  if (letter >= 'a' && letter <= 'z') letter = uint8_t(letter - 32);
  // A drive number is below 26, so the byte taken back to a number names it.
  if (far_rd8(far_add(name, 1)) == ':' && select_drive_no(uint8_t(letter - 'A'))) {
    caller_regs.flags |= flag_cf;
    qualify_device(letter);
    return;
  }
  chain_flag = 1;
}
