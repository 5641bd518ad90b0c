// INT 2Fh AX=1104h: give the vector, the drive letters and the memory back,
// but only while this copy is still first in the multiplex chain.
#include "install/install.h"
#include "resident/dos_records.h"
#include "resident/state.h"
#include "volume/volume.h"

void redir_uninstall() {
  // The multiplex vector is read in the vector table itself, where INT 21h
  // 35h would read it, and put back with 25h.
  if (__builtin_bit_cast(uint32_t, far_rd_ptr(mkfar(0, 0x2F * 4))) !=
      __builtin_bit_cast(uint32_t, plat_int2f_entry())) {
    print_str("cdrom driver can't deinstall.\r\n");
    set_result_error(0xFFFF);
    return;
  }
  // One register block serves both calls: each sets the registers its
  // function reads (AL and DS:DX for 25h, ES for 49h).
  int_regs r;
  r.eax = 0x252F;
  r.ds = prev_int2f.seg;
  r.edx = prev_int2f.off;
  plat_int(0x21, r);
  // Each letter's CDS entry as start-up found it: path, flags, backslash
  // offset and, under the DOS 4 records, the header pointer.
  for (const drive_rec* d = drive_table; d != drive_table + drive_count; ++d) {
    farptr cds = d->cds_ptr;
    far_copy_to(cds, d->saved_cds_path, saved_cds_head);
    far_wr16(far_add(cds, cds_backslash), d->saved_cds_backslash);
    if (!far_null(sda_ext_action)) far_wr_ptr(far_add(cds, cds_ifs), d->saved_cds_ifs);
  }
  // DOS frees a block on behalf of the current process: make that us.
  farptr cur_psp = sda_psp;
  uint16_t psp = far_rd16(cur_psp);
  far_wr16(cur_psp, own_psp);
  r.eax = 0x4900;
  r.es = own_psp;
  // With an XMS cache, start-up has this call free the cache's
  // extended-memory block first.
  plat_release(r);
  far_wr16(cur_psp, psp);
  print_str("cdrom redirector uninstalled.\r\n");
  caller_regs.ax = 0;
  set_result_ok();
}
