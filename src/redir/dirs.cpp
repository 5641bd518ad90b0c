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
  uint16_t code = media_check();
  dir_entry* e = nullptr;
  if (!code) code = resolve_path(e, 128, dir);
  if (code) {
    set_result_error(code);
    return nullptr;
  }
  return e;
}

}  // namespace

// 1105h: DOS records the new directory itself; this only says whether the
// path names a directory.
void redir_chdir() {
  dir_entry* e = named_entry(true);
  if (!e) return;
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
    return;
  }
  chain_flag = 1;
}
