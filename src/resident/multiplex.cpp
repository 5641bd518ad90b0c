#include "resident/multiplex.h"

#include "driver/driver.h"
#include "extapi/extapi.h"
#include "install/install.h"
#include "redir/redir.h"
#include "resident/state.h"

namespace {

__attribute__((noinline)) void redir_service() {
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

}  // namespace

extern "C" void int2f_dispatch() {
  // A service that failed because the drive answered 0Fh (invalid disk
  // change) is made again from its start: its media check mounts the disc
  // that is in the drive now, so a lookup, a search, an open, a chdir, a
  // read or a CD-ROM function meets the new disc (where a read of a file of
  // the old disc fails with 34, invalid disk change). Find next is not made
  // again: its search stands on the old disc's records. Two more runs at
  // most: the mount of the first may meet the change once more. A failed
  // service has changed no register of the caller's but AX and the flags.
  uint16_t ax = caller_regs.ax, flags = caller_regs.flags;
  for (int again = 2;; --again) {
    disc_changed = 0;
    if (ax >> 8 == 0x15)
      ext_api();
    else
      redir_service();
    if (!again || !disc_changed || !(caller_regs.flags & flag_cf) || ax == 0x111C) break;
    caller_regs.ax = ax;
    caller_regs.flags = flags;
  }
}
