// INT 2Fh AX=1104h: give the vector, the drive letters and the memory back,
// but only while this copy is still first in the multiplex chain.
#include "install/install.h"
#include "resident/dos_records.h"
#include "resident/state.h"
#include "volume/volume.h"

void redir_uninstall() {
  // One register block serves the three calls: each sets the registers
  // its function reads (AL and DS:DX for 25h, ES for 49h); whatever the
  // previous call left in the others means nothing to it.
  int_regs r;
  r.eax = 0x352F;
  plat_int(0x21, r);
  farptr mine = plat_int2f_entry();
  if (uint16_t(r.ebx) != mine.off || r.es != mine.seg) {
    print_str("cdrom driver can't deinstall.\r\n");
    set_result_error(0xFFFF);
    return;
  }
  r.eax = 0x252F;
  r.ds = prev_int2f.seg;
  r.edx = prev_int2f.off;
  plat_int(0x21, r);
  // Each letter's CDS entry as start-up found it: path, flags, backslash
  // offset and, under the DOS 4 records, the header pointer.
  for (int k = 0; k < drive_count; ++k) {
    const drive_rec& d = drive_table[k];
    far_copy_to(d.cds_ptr, d.saved_cds_path, sizeof d.saved_cds_path);
    far_wr16(far_add(d.cds_ptr, cds_flags), d.saved_cds_flags);
    far_wr16(far_add(d.cds_ptr, cds_backslash), d.saved_cds_backslash);
    if (!far_null(sda_ext_action)) far_wr_ptr(far_add(d.cds_ptr, cds_ifs), d.saved_cds_ifs);
  }
  // DOS frees a block on behalf of the current process: make that us.
  uint16_t psp = far_rd16(sda_psp);
  far_wr16(sda_psp, own_psp);
  r.eax = 0x4900;
  r.es = own_psp;
  // With an XMS cache, start-up has this call free the cache's
  // extended-memory block first.
  plat_release(r);
  far_wr16(sda_psp, psp);
  print_str("cdrom redirector uninstalled.\r\n");
  caller_regs.ax = 0;
  set_result_ok();
}
