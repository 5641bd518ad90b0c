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

// The request as the device reads it: the header, then IOCTL input's or
// READ LONG's fields (27 bytes: READ LONG's).
struct __attribute__((packed)) cd_request {
  uint8_t length, unit, command;
  uint16_t status;
  uint8_t reserved[8];
  uint8_t mode;     // READ LONG: 0 sector numbers, 1 Red Book addresses
  farptr buffer;    // the control block of IOCTL input, or where the sectors go
  uint16_t count;   // READ LONG: sectors
  uint32_t start;   // READ LONG: the first sector
  uint8_t raw;      // READ LONG: 0 cooked
  uint8_t skip[2];  // interleave
};
static_assert(sizeof(cd_request) == 27);

// One request to the disk's block driver: its strategy, then its interrupt
// (the unit begins with those two entries).
inline __attribute__((always_inline)) void block_request(const image_unit* u, void* rq) {
  plat_call_entries_here(u, rq);
}

// Reads count 2048-byte sectors of the image from start to dest: one READ
// request per piece of consecutive disk sectors (at most 60 KiB each, so a
// transfer never wraps its segment). 0 or a failed status.
inline __attribute__((always_inline)) uint16_t image_read(image_dev* d, image_unit* u, farptr dest, uint32_t start,
                                                          uint16_t count) {
  if (!u->cd_sectors) return st_error | err_not_ready;
  if (start >= u->cd_sectors || count > u->cd_sectors - start) return st_error | err_sector_not_found;
  uint32_t want = start << u->shift;  // the first disk sector, counted from the start of run
  uint32_t left = uint32_t(count) << u->shift;
  auto* run = reinterpret_cast<image_run*>(reinterpret_cast<uint8_t*>(d) + u->run_at);
  auto* end = reinterpret_cast<image_run*>(reinterpret_cast<uint8_t*>(d) + u->run_end);
  image_disk_req* q = &d->disk_req;
  // Start-up wrote the constant fields (length 30, READ, the rest 0).
  q->unit = u->disk_unit;
  q->media = u->media;
  while (left) {
    if (run == end) return st_error | err_sector_not_found;
    if (want >= run->count) {
      want -= run++->count;
      continue;
    }
    uint16_t n = uint16_t(run->count - want);
    if (n > u->most) n = u->most;
    if (n > left) n = uint16_t(left);
    dest.seg = uint16_t(dest.seg + (dest.off >> 4));
    dest.off &= 15;
    uint32_t sector = run->sector + want;
    q->status = 0;
    q->buffer = dest;
    q->count = uint16_t(n);
    // A sector above FFFEh goes in the 32-bit field, with FFFFh in the old.
    q->start16 = sector < 0xFFFF ? uint16_t(sector) : uint16_t(0xFFFF);
    q->start32 = sector;
    block_request(u, q);
    uint16_t status = q->status;
    if (status & st_error) return uint16_t(st_error | (status & 0xFF));
    dest.off = uint16_t(dest.off + uint16_t(n) * u->bytes);
    want += n;
    left -= n;
  }
  return 0;
}

// IOCTL input: the control block's code in its byte 0. Start-up laid out
// where each answer lies (answers[code]); only those bytes go back to the
// caller.
inline __attribute__((always_inline)) uint16_t image_ioctl(image_dev* d, image_unit* u, farptr t) {
  uint16_t c = far_rd16(t);
  uint8_t code = uint8_t(c);
  if (code >= image_ioctl_codes) return st_error | err_unknown_command;
  image_answer a = d->answers[code];
  if (!a.len) return st_error | err_unknown_command;
  if ((a.at & image_answer_needs_disc) && !u->cd_sectors) return st_error | err_not_ready;
  if (code == 11 && c >> 8 != 1) return st_error | err_sector_not_found;  // one track
  d->self = near_far(d->header);
  const uint8_t* from = (a.at & image_answer_in_unit ? reinterpret_cast<uint8_t*>(u) : d->header) + a.from;
  far_copy_to(far_add(t, a.at & 3), from, a.len);
  if (code == 9) u->changed = 1;
  return 0;
}

}  // namespace

extern "C" __attribute__((flatten)) void image_interrupt(image_dev* d) {
  cd_request q;
  far_copy_from(&q, d->request, sizeof q);
  uint8_t unit = q.unit;
  uint8_t command = q.command;
  uint16_t status = 0;
  image_unit* u = &d->units[unit < d->unit_count ? unit : 0];
  asm("" : "+r"(u));  // keep the unit's address: the compiler would multiply again at each use
  if (unit >= d->unit_count) {
    status = st_error | err_unknown_unit;
  } else if (command == 3) {
    status = image_ioctl(d, u, q.buffer);
  } else if (command == 128) {  // READ LONG, cooked; sector numbers or Red Book addresses
    uint32_t start = q.start;
    if (q.mode == 1) {  // frame, second, minute
      auto* f = reinterpret_cast<const uint8_t*>(&q.start);
      start = uint32_t(uint16_t(f[2] * 60 + f[1])) * 75 + f[0] - 150;
    }
    if (q.mode > 1 || q.raw != 0)
      status = st_error | err_unknown_command;
    else
      status = image_read(d, u, q.buffer, start, q.count);
  } else if (command != 13 && command != 14) {  // open and close: nothing to do
    status = st_error | err_unknown_command;
  }
  far_wr16(far_add(d->request, 3), status | st_done);
}
