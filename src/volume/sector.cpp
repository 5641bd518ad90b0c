// Logical sectors of the current drive, read through the driver's READ LONG.
// One sector buffer with a one-sector cache serves the directory and path
// table walks; whole sectors of file data go straight to the caller.
#include "driver/driver.h"
#include "volume/volume.h"

// The four bytes after the sector data are never written and stay zero.
RESIDENT uint8_t sector_buf[cd_sector + 4];
RESIDENT uint8_t* sector_ptr;

// The cache pair: absolute sector held in sector_buf and the drive it came
// from. No drive has the index FFh, so the empty cache matches no read, not
// even one of sector FFFFFFFFh.
constexpr uint8_t no_drive = 0xFF;
RESIDENT static uint32_t cached_sector = 0xFFFFFFFFu;
RESIDENT static uint8_t cached_drive = no_drive;

void sector_cache_clear() {
  cached_sector = 0xFFFFFFFFu;
  cached_drive = no_drive;
}

uint16_t read_sector(uint32_t sector, uint32_t base) {
  uint32_t abs = sector + base;
  sector_ptr = sector_buf;
  if (cached_sector == abs && cached_drive == cur_drive) return 0;
  // The buffer is about to be overwritten: whatever happens, it no longer
  // holds the sector the pair names until a read succeeds.
  sector_cache_clear();
  uint16_t status = 0;
  for (int tries = 0; tries < 2; ++tries) {
    status = read_long(near_far(sector_buf), abs, 1);
    if (!(status & status_error)) {
      cached_sector = abs;
      cached_drive = uint8_t(cur_drive);
      break;
    }
  }
  return status;
}

uint32_t cached_drive_sector() {
  return cached_drive == cur_drive ? cached_sector - cur_rec().base_sector : 0xFFFFFFFFu;
}

uint16_t read_sectors(farptr dest, uint32_t sector, uint16_t count) {
  return read_long(dest, sector + cur_rec().base_sector, count);
}

uint16_t read_drive_sector(uint32_t sector) { return read_sector(sector, cur_rec().base_sector); }
