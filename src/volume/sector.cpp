// Logical sectors of the current drive, read through the driver's READ LONG.
// One sector buffer with a one-sector cache serves the directory and path
// table walks; whole sectors of file data go straight to the caller. The
// spare buffers of /M are the sector tail's (sector_tail.cpp).
#include "driver/driver.h"
#include "volume/volume.h"

// The four bytes after the sector data are never written and stay zero.
RESIDENT uint8_t sector_buf[cd_sector + 4];
// sector_buf is the one buffer a walk reads; the spares swap their sectors
// into it.
RESIDENT uint8_t* sector_ptr = sector_buf;

// The cache pair: absolute sector held in sector_buf and the drive it came
// from. No drive has an index of 80h or more, so the empty cache matches no
// read, not even one of sector FFFFFFFFh; emptied, it names the drive with
// forget_mark added, which tells the spares to forget that drive.
RESIDENT uint32_t cached_sector = 0xFFFFFFFFu;
RESIDENT uint16_t cached_drive = no_drive;

void sector_cache_clear() {
  cached_sector = 0xFFFFFFFFu;
  cached_drive = uint16_t(cur_drive | forget_mark);
}

uint16_t read_sector(uint32_t sector, uint32_t base) {
  uint32_t abs = sector + base;
  if (cached_sector == abs && cached_drive == cur_drive) return 0;
  farptr buf = near_far(sector_buf);
  // The first try goes through the sector tail when there is one: the pair
  // still names what sector_buf holds, so the tail can keep that sector and
  // may serve abs from a spare or the XMS cache.
  uint16_t status = plat_sector_fetch(buf, abs);
  if (status & status_error) {
    // The failed read may have overwritten part of the buffer: it holds no
    // sector until a read succeeds (and after a final failure the spares
    // forget this drive too).
    sector_cache_clear();
    // Not ready has been tried enough by read_long; after an invalid disk
    // change the sector would come from another disc than the one the
    // caller's walk stands on (call_driver has marked the change). Any
    // other failure gets a second try.
    uint8_t code = uint8_t(status);
    if (code != err_not_ready && code != err_disk_change) status = read_long(buf, abs, 1);
    if (status & status_error) return status;
  }
  cached_sector = abs;
  cached_drive = cur_drive;
  return status;
}

uint32_t cached_drive_sector() {
  return cached_drive == cur_drive ? cached_sector - cur_rec().base_sector : 0xFFFFFFFFu;
}

uint16_t read_sectors(farptr dest, uint32_t sector, uint16_t count) {
  return read_long(dest, sector + cur_rec().base_sector, count);
}

uint16_t read_drive_sector(uint32_t sector) { return read_sector(sector, cur_rec().base_sector); }
