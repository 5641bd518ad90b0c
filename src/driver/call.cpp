#include "driver/driver.h"

// One request header serves every IOCTL input and READ LONG call (one
// request is out at a time); it is all zero between two requests.
RESIDENT static io_request req;
RESIDENT uint8_t ctl_block[7];

RESIDENT uint8_t disc_changed;

namespace {

// The unit a letter reads: its driver index and sub-unit, two bytes side by
// side. A driver named twice on the command line has two driver records
// of one device header; start-up gives all its letters the first.
uint16_t unit_of(const drive_rec& d) {
  static_assert(__builtin_offsetof(drive_rec, unit) == __builtin_offsetof(drive_rec, driver_idx) + 1);
  uint16_t v;
  __builtin_memcpy(&v, &d.driver_idx, 2);
  return v;
}

}  // namespace

uint16_t next_unit_record(uint16_t k) {
  // The records in use; during start-up the record being mounted may lie
  // beyond drive_count, which is set once all letters are claimed. Neither
  // passes max_drives.
  uint16_t in_use = drive_count > cur_drive ? drive_count : uint16_t(cur_drive + 1);
  uint16_t unit = unit_of(cur_rec());
  while (uint16_t(++k) < in_use)
    if (unit_of(drive_table[k]) == unit) return k;
  return max_drives;
}

void mark_unit_changed() {
  for (uint16_t k = next_unit_record(0xFFFF); k < max_drives; k = next_unit_record(k)) drive_table[k].remount = 1;
}

void call_driver(farptr request) {
  const driver_rec& d = driver_table[cur_rec().driver_idx];
  plat_call_far(d.strategy_entry, request);
  plat_call_far(d.interrupt_entry, request);
  uint16_t status = far_rd16(far_add(request, 3));
  if (!(status & status_error)) return;
  // A drive that fails a request may have lost its disc: its next media
  // check asks the driver again, whatever the clock says.
  cur_rec().media_tick = 0;
  // Invalid disk change: the unit holds another disc than the one its
  // letters have mounted, whatever the media check said.
  if (uint8_t(status) == err_disk_change) {
    mark_unit_changed();
    disc_changed = 1;
  }
}

namespace {

// Sends req, for count bytes (IOCTL) or sectors (READ LONG) at transfer, to
// the current drive; the request's length is the low byte of
// length_command, its command the high byte. The caller has set whatever
// else the command reads; every other byte is zero, as send leaves the whole
// header after each request. Returns the status.
uint16_t send(uint16_t length_command, farptr transfer, uint16_t count) {
  req.length = uint8_t(length_command);
  req.command = uint8_t(length_command >> 8);
  req.unit = cur_rec().unit;
  req.transfer = transfer;
  req.count = count;
  call_driver(near_far(&req));
  uint16_t status = req.status;
  req = io_request{};
  return status;
}

}  // namespace

uint8_t ioctl_ask(uint16_t length, uint16_t code_arg) {
  for (uint16_t i = 2; i < sizeof ctl_block; ++i) ctl_block[i] = 0;
  __builtin_memcpy(ctl_block, &code_arg, 2);
  send(26 | cmd_ioctl_input << 8, near_far(ctl_block), length);
  return ctl_block[1];
}

bool drive_empty() {
  ioctl_query(5, ioc_dev_status);
  return ctl_block[2] & (devstat_no_disc >> 8);
}

uint16_t read_long(farptr dest, uint32_t abs_sector, uint16_t count) {
  // A drive that has just been given a disc answers a request or two with
  // 02h (not ready) while it spins up and reads the disc's table of
  // contents. A driver waits for its drive within each request, so the
  // request is simply sent again: four tries in all take those answers
  // with room to spare, and keep a driver that answers 02h for good (one
  // that lost its drive) to four requests a read.
  // Once a request has met a disc change, the service's reads stop until
  // the disc is mounted again: what they would read belongs to the new
  // disc, not to the one the service stands on.
  if (disc_changed) return status_error | err_disk_change;
  for (int tries = not_ready_tries;;) {
    req.start = abs_sector;
    uint16_t status = send(27 | cmd_read_long << 8, dest, count);
    if ((status & (status_error | 0xFF)) != (status_error | err_not_ready) || !--tries) return status;
  }
}

// Out of line, so the services that fail with a driver's error share it.
uint16_t driver_error(uint16_t status) {
  uint8_t code = uint8_t(status);
  return code <= 0x0F ? uint16_t(19 + code) : uint16_t(31);
}

uint16_t status_result(uint16_t status) { return status & status_error ? driver_error(status) : 0; }
