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
    case 0x01:  // remove directory
    case 0x03:  // make directory
    case 0x0E:  // set attributes
    case 0x11:  // rename
    case 0x13:  // delete
    case 0x17:  // create or truncate
    case 0x18:  // create without a CDS
      redir_refuse_write();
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
    case 0x09:
      redir_write();
      break;
    case 0x0C:
    case 0xA3:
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
  // the old disc fails with 34, invalid disk change, and so does a find
  // next, whose search stood on the old disc). Two more runs at
  // most: the mount of the first may meet the change once more. Only a
  // service that failed with 34 (a request hands 0Fh back as that) is made
  // again, so a driver request of a program's own (1510h), whose answer is
  // the program's to read, is never sent twice. A failed service has
  // changed no register of the caller's but AX and the carry, which the
  // service made again sets itself.
  uint16_t ax = caller_regs.ax;
  for (int again = 2;; --again) {
    disc_changed = 0;
    if (ax >> 8 == 0x15)
      ext_api();
    else
      redir_service();
    if (!disc_changed || !again || caller_regs.ax != 34 || !(caller_regs.flags & flag_cf)) break;
    caller_regs.ax = ax;
  }
}
