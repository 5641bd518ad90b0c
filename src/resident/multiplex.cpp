#include "resident/multiplex.h"

#include "extapi/extapi.h"
#include "install/install.h"
#include "redir/redir.h"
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
