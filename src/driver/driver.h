// CD-ROM device driver interface: attaching by device name at start-up, and
// request headers sent straight to the driver's strategy and interrupt
// entries afterwards.
#pragma once
#include <stdint.h>

#include "resident/state.h"

// Request header, common part (13 bytes) and the two commands we send.
struct __attribute__((packed)) io_request {
  uint8_t length;  // 26 IOCTL input, 27 READ LONG
  uint8_t unit;
  uint8_t command;  // 3 IOCTL input, 128 READ LONG
  uint16_t status;  // bit 15 error, low byte the error code
  uint8_t reserved[8];
  uint8_t mode;       // IOCTL: media descriptor; READ LONG: addressing mode
  farptr transfer;    // 14
  uint16_t count;     // 18: bytes (IOCTL) or sectors (READ LONG)
  uint32_t start;     // 20: IOCTL: starting sector word then the low word of the volume id pointer
  uint8_t data_mode;  // 24 (READ LONG); IOCTL: high part of the volume id pointer
  uint8_t interleave_size;
  uint8_t interleave_skip;
};
static_assert(sizeof(io_request) == 27);

constexpr uint8_t cmd_ioctl_input = 3;
constexpr uint8_t cmd_read_long = 128;
constexpr uint16_t status_error = 0x8000;
// Error codes in the status's low byte that the program acts on.
constexpr uint8_t err_not_ready = 0x02;
constexpr uint8_t err_disk_change = 0x0F;
constexpr int not_ready_tries = 4;

// IOCTL input control codes
constexpr uint8_t ioc_header_addr = 0;
constexpr uint8_t ioc_dev_status = 6;
constexpr uint8_t ioc_media_changed = 9;
constexpr uint8_t ioc_disc_info = 10;
constexpr uint8_t ioc_track_info = 11;
constexpr uint32_t devstat_no_disc = 1u << 11;

// The control block of the IOCTL input requests: the answer to the last,
// read at once by the one who asked.
extern uint8_t ctl_block[7];

// Hands a request header to the driver of drive_table[cur_drive]: strategy
// entry with ES:BX = request, then interrupt entry. A failed request makes
// the drive's next media check ask the driver again; one answered 0Fh
// (invalid disk change) also marks every letter of the unit to be mounted
// again and sets disc_changed.
void call_driver(farptr request);
// Set when a request was answered 0Fh; the multiplex dispatch clears it
// before each service and makes a failed service whose request met it again
// on the new disc.
extern uint8_t disc_changed;

// The first record after record k (FFFFh: from the first on) on the current
// drive's driver and unit, or max_drives when there is none.
uint16_t next_unit_record(uint16_t k);
// A new disc in the current drive's unit: every letter on it is mounted
// again at its next media check.
void mark_unit_changed();

// Sends an IOCTL input request of length bytes for a control code in
// ctl_block: the block is cleared first (so a driver that fails without
// answering leaves zeros, never an earlier answer), byte 1 set to arg.
// Returns byte 1 of the answer. ioctl_ask takes the code and arg as the
// block's first word, so that the call passes every argument in a register.
uint8_t ioctl_ask(uint16_t length, uint16_t code_arg);
inline uint8_t ioctl_query(uint16_t length, uint8_t code, uint8_t arg = 0) {
  return ioctl_ask(length, uint16_t(code | arg << 8));
}
// True when the current drive reports no disc (device status bit 11).
bool drive_empty();

// Sends one READ LONG of count cooked sectors starting at the absolute
// sector to the current drive, again while it answers 02h (not ready), up
// to not_ready_tries in all; returns the status.
uint16_t read_long(farptr dest, uint32_t abs_sector, uint16_t count);

// The DOS error for a failed driver status: 19 + the driver's code for the
// codes DOS knows (up to 0Fh), 31 (general failure) otherwise.
uint16_t driver_error(uint16_t status);
// 0 for a driver status without error, else driver_error of it.
uint16_t status_result(uint16_t status);

// Start-up only: opens the device by name, asks it for its header and fills
// driver_table[idx]. False when the name is not a usable CD-ROM driver.
bool attach_driver(const char* name, uint8_t idx);
