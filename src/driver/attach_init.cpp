// Start-up only: find a CD-ROM driver by its device name through DOS and
// take its entry points from its device header. Nothing is trusted: the
// name must open a character device whose IOCTL read hands back a header.
#include "driver/driver.h"

TRANSIENT static char dev_name[9];
TRANSIENT static uint8_t ctl_header[5];

static void close_handle(uint16_t h) {
  int_regs r;
  r.eax = 0x3E00;
  r.ebx = h;
  plat_int(0x21, r);
}

bool attach_driver(const char* name, uint8_t idx) {
  uint8_t n = 0;
  for (; n < 8 && name[n]; ++n) dev_name[n] = name[n];
  dev_name[n] = 0;

  int_regs r;
  r.eax = 0x3D02;
  r.edx = near_far(dev_name).off;
  plat_int(0x21, r);
  if (r.cf()) return false;
  uint16_t handle = uint16_t(r.eax);

  r = int_regs{};
  r.eax = 0x4400;
  r.ebx = handle;
  plat_int(0x21, r);
  bool ok = !r.cf() && (r.edx & 0x80);
  if (ok) {
    ctl_header[0] = ioc_header_addr;
    for (int i = 1; i < 5; ++i) ctl_header[i] = 0;
    r = int_regs{};
    r.eax = 0x4402;
    r.ebx = handle;
    r.ecx = sizeof ctl_header;
    r.edx = near_far(ctl_header).off;
    plat_int(0x21, r);
    ok = !r.cf() && uint16_t(r.eax) >= sizeof ctl_header;
  }
  close_handle(handle);
  if (!ok) return false;

  farptr hdr = farptr{uint16_t(ctl_header[1] | ctl_header[2] << 8), uint16_t(ctl_header[3] | ctl_header[4] << 8)};
  if (far_null(hdr)) return false;
  driver_rec& d = driver_table[idx];
  d.strategy_entry = farptr{far_rd16(far_add(hdr, 6)), hdr.seg};
  d.interrupt_entry = farptr{far_rd16(far_add(hdr, 8)), hdr.seg};
  d.unit_count = far_rd8(far_add(hdr, 21));
  d.dev_header = hdr;
  return true;
}
