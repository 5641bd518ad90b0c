#include "driver/driver.h"

// One request header serves every IOCTL input and READ LONG call; it is
// filled anew before each (one request is out at a time).
RESIDENT static io_request req;
RESIDENT uint8_t ctl_dev_status[5];
RESIDENT uint8_t ctl_media_changed[2];
RESIDENT uint8_t ctl_disc_info[7];
RESIDENT uint8_t ctl_track_info[7];

void call_driver(farptr request) {
  const driver_rec& d = driver_table[cur_rec().driver_idx];
  plat_call_far(d.strategy_entry, request);
  plat_call_far(d.interrupt_entry, request);
  // A drive that fails a request may have lost its disc: its next media
  // check asks the driver again, whatever the clock says.
  if (far_rd16(far_add(request, 3)) & status_error) cur_rec().media_tick = 0;
}

static void begin(io_request& q, uint8_t length, uint8_t command) {
  q = io_request{};
  q.length = length;
  q.unit = cur_rec().unit;
  q.command = command;
}

uint16_t ioctl_input(uint8_t* block, uint16_t length) {
  begin(req, 26, cmd_ioctl_input);
  req.transfer = near_far(block);
  req.count = length;
  call_driver(near_far(&req));
  return req.status;
}

uint8_t ioctl_ask(uint8_t* block, uint16_t length, uint16_t code_arg) {
  for (int i = 2; i < length; ++i) block[i] = 0;
  __builtin_memcpy(block, &code_arg, 2);
  ioctl_input(block, length);
  return block[1];
}

bool drive_empty() {
  ioctl_query(ctl_dev_status, sizeof ctl_dev_status, ioc_dev_status);
  return ctl_dev_status[2] & (devstat_no_disc >> 8);
}

uint16_t read_long(farptr dest, uint32_t abs_sector, uint16_t count) {
  begin(req, 27, cmd_read_long);
  req.transfer = dest;
  req.count = count;
  req.start = abs_sector;
  call_driver(near_far(&req));
  return req.status;
}

// Out of line, so the services that fail with a driver's error share it.
uint16_t driver_error(uint16_t status) {
  uint8_t code = uint8_t(status);
  return code <= 0x0F ? uint16_t(19 + code) : uint16_t(31);
}

uint16_t status_result(uint16_t status) { return status & status_error ? driver_error(status) : 0; }
