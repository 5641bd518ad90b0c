// The CD-ROM device of the image drives: IOCTL input and READ LONG served
// from the image file's sectors, which it reads by READ requests to the
// block device driver of the disk the file lies on. Start-up copies this
// code behind the claimed drive records only when /I is given, so it must
// run wherever it lies: it reaches everything through the block it is
// given, calls the drivers with a far call of its own, and uses no
// constant tables (no switch: its jump table would be one; the build fails
// on a relocation in it). Every function is flattened: a helper from a
// header left out of line could be the one copy the whole program links.
#include "driver/image.h"

namespace {

constexpr uint16_t st_done = 0x0100, st_error = 0x8000;
constexpr uint8_t err_unknown_unit = 0x01, err_not_ready = 0x02, err_unknown_command = 0x03,
                  err_sector_not_found = 0x08;

inline __attribute__((always_inline)) uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline __attribute__((always_inline)) uint32_t get32(const uint8_t* p) {
  return get16(p) | uint32_t(get16(p + 2)) << 16;
}
__attribute__((noinline)) void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
__attribute__((noinline)) void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v));
  put16(p + 2, uint16_t(v >> 16));
}

// One request to the disk's block driver: its strategy, then its interrupt
// (the unit begins with those two entries).
__attribute__((noinline)) void block_request(const image_unit* u, farptr rq) { plat_call_entries_here(u, rq); }

// Reads count 2048-byte sectors of the image from start to dest: one READ
// request per piece of consecutive disk sectors (at most 60 KiB each, so a
// transfer never wraps its segment). 0 or a failed status.
__attribute__((noinline, flatten)) uint16_t image_read(image_dev* d, image_unit* u, farptr dest, uint32_t start,
                                                       uint16_t count) {
  if (!u->cd_sectors) return st_error | err_not_ready;
  if (start >= u->cd_sectors || count > u->cd_sectors - start) return st_error | err_sector_not_found;
  uint32_t want = start << u->shift;  // the first disk sector, counted from the start of run[i]
  uint32_t left = uint32_t(count) << u->shift;
  image_run* run = image_runs(d) + u->run_first;  // walked by pointer: no index products
  image_run* end = run + u->run_count;
  uint8_t* q = d->disk_req;
  while (left) {
    if (run == end) return st_error | err_sector_not_found;
    if (want >= run->count) {
      want -= run++->count;
      continue;
    }
    uint32_t n = run->count - want;
    if (n > left) n = left;
    if (n > u->most) n = u->most;
    dest.seg = uint16_t(dest.seg + (dest.off >> 4));
    dest.off &= 15;
    uint32_t sector = run->sector + want;
    // Start-up wrote the constant fields (length 30, READ, the rest 0).
    q[1] = u->disk_unit;
    q[3] = q[4] = 0;
    q[13] = u->media;
    put16(q + 14, dest.off);
    put16(q + 16, dest.seg);
    q[18] = uint8_t(n);
    q[19] = uint8_t(n >> 8);
    // A sector above FFFEh goes in the 32-bit field, with FFFFh in the old.
    put16(q + 20, sector < 0xFFFF ? uint16_t(sector) : uint16_t(0xFFFF));
    put32(q + 26, sector);
    farptr rq = near_far(q);
    block_request(u, rq);
    uint16_t status = get16(q + 3);
    if (status & st_error) return uint16_t(st_error | (status & 0xFF));
    dest.off = uint16_t(dest.off + uint16_t(n) * u->bytes);
    want += n;
    left -= n;
  }
  return 0;
}

// IOCTL input: the control block's code in its byte 0. The answer, one
// number at the place the code has it, is built in a near copy, and only
// the block's own bytes go back to the caller.
inline __attribute__((always_inline)) uint16_t image_ioctl(image_dev* d, image_unit* u, const uint8_t* q) {
  farptr t = farptr{get16(q + 14), get16(q + 16)};
  uint8_t c[8];
  far_copy_from(c, t, 2);
  uint8_t code = c[0];
  bool empty = !u->cd_sectors;
  uint32_t v = 0;
  uint16_t at = 1, n = 5;
  if (code == 0) {  // the device header's address
    farptr h = near_far(d->header);
    v = uint32_t(h.seg) << 16 | h.off;
  } else if (code == 1) {  // where the head is: always at sector 0
    at = 2, n = 6;
  } else if (code == 6) {  // device status: door closed, unlocked, both addressing modes
    v = empty ? 0x0A02u : 0x0202u;
  } else if (code == 7) {  // sector size of the read mode in byte 1: cooked only
    at = 2, n = 4, v = 2048;
  } else if (code == 9) {  // media changed
    v = u->changed ? 0xFF : 1;
    u->changed = 0;
    n = 2;
  } else if (empty && (code == 8 || code == 10 || code == 11)) {
    return st_error | err_not_ready;
  } else if (code == 8) {  // volume size
    v = u->cd_sectors;
  } else if (code == 10) {  // disc: one data track, 1, then the lead-out as frame, second, minute
    c[1] = c[2] = 1;
    v = u->leadout;
    at = 3, n = 7;
  } else if (code == 11) {  // track 1 from 00:02:00, data
    if (c[1] != 1) return st_error | err_sector_not_found;
    c[6] = 0x41;
    v = 0x000200;
    at = 2, n = 7;
  } else {
    return st_error | err_unknown_command;
  }
  put32(c + at, v);
  far_copy_to(t, c, n);
  return 0;
}

}  // namespace

extern "C" __attribute__((flatten)) void image_interrupt(image_dev* d) {
  uint8_t q[27];  // the request (READ LONG's 27 bytes)
  far_copy_from(q, d->request, sizeof q);
  uint8_t unit = q[1];
  uint8_t command = q[2];
  uint16_t status = 0;
  image_unit* u = &d->units[unit < d->unit_count ? unit : 0];
  asm("" : "+r"(u));  // keep the unit's address: the compiler would multiply again at each use
  if (unit >= d->unit_count) {
    status = st_error | err_unknown_unit;
  } else if (command == 3) {
    status = image_ioctl(d, u, q);
  } else if (command == 128) {  // READ LONG, cooked; sector numbers or Red Book addresses
    uint32_t start = get32(q + 20);
    if (q[13] == 1) start = (uint32_t(q[22]) * 60 + q[21]) * 75 + q[20] - 150;  // minute, second, frame
    if (q[13] > 1 || q[24] != 0)
      status = st_error | err_unknown_command;
    else
      status = image_read(d, u, farptr{get16(q + 14), get16(q + 16)}, start, get16(q + 18));
  } else if (command != 13 && command != 14) {  // open and close: nothing to do
    status = st_error | err_unknown_command;
  }
  status |= st_done;
  put16(q + 3, status);
  far_copy_to(far_add(d->request, 3), q + 3, 2);
}
