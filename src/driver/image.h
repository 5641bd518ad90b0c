// Image drives (/I:path): an ISO 9660 or High Sierra image file on a FAT
// disk served as a CD-ROM unit. Start-up finds where the file's clusters lie
// (the FAT through INT 25h, or INT 21h 7305h on FAT32) and keeps them as
// runs of consecutive disk sectors; a small CD-ROM device in the resident
// part then answers IOCTL input and READ LONG by sending READ requests
// straight to the disk's block device driver, named by the drive's DPB.
// DOS is never called to serve a request.
//
// The device is a real CD-ROM device header with strategy and interrupt
// entries, so every path that reaches a CD-ROM driver (the mount and media
// check, the sector reader, 1510h from an application, a program that
// calls the header that 1501h lists) reaches it unchanged. Its code is
// copied behind the claimed drive records only when /I is given; it reaches
// everything through its block (image_dev), like the sector tail.
#pragma once
#include <stdint.h>

#include "platform/platform.h"

constexpr uint8_t max_images = 10;        // one unit each, up to the drive table
constexpr uint16_t max_image_runs = 255;  // pieces of one file the table may hold
constexpr uint16_t min_image_runs = 16;   // room kept per unit for a later disc change
// Room kept in the image for the block and its runs' table in front of the
// device's code (cmake/dos.ld), so that laying them out at start-up never
// overwrites the code still to be copied.
constexpr uint16_t image_block_max = 3072;

// One piece of the file: count disk sectors from sector, consecutive.
struct __attribute__((packed)) image_run {
  uint32_t sector;
  uint16_t count;
};

// What a unit serves.
struct __attribute__((packed)) image_unit {
  farptr strategy;  // the disk's block device driver
  farptr interrupt;
  uint8_t disk_unit;  // its unit (DPB +1)
  uint8_t media;      // its media descriptor
  uint8_t shift;      // disk sectors per 2048-byte sector, as a power of 2
  uint8_t most;       // disk sectors one READ request may ask for (60 KiB)
  uint16_t bytes;     // bytes per disk sector
  uint16_t run_at;    // its runs in the table: byte offsets in the block of
  uint16_t run_end;   // the first and of the end of the last
  uint16_t run_room;  // runs the table holds for this unit
  // The answers to IOCTL input that differ from unit to unit, as the
  // control block takes them: device status (code 6), volume size (8),
  // media changed (9), first and last track and the lead-out (10).
  uint32_t status;      // 0202h, 0A02h with no disc
  uint32_t cd_sectors;  // 2048-byte sectors of the image; 0: no disc ("not ready")
  uint8_t changed;      // FFh after a disc change, until a media-changed query: then 1
  uint8_t tracks[2];    // 1, 1
  uint32_t leadout;     // the lead-out's Red Book address: frame, second, minute, 0
};

// Bytes of the DOS build's entry stubs, written at start-up.
constexpr uint16_t image_strategy_stub_bytes = 11, image_interrupt_stub_bytes = 74;

// The READ request (04h) sent to the block driver.
struct __attribute__((packed)) image_disk_req {
  uint8_t length;  // 30
  uint8_t unit;
  uint8_t command;  // 04h
  uint16_t status;
  uint8_t reserved[8];
  uint8_t media;
  farptr buffer;
  uint16_t count;
  uint16_t start16;  // FFFFh: the sector is in start32
  farptr volume;
  uint32_t start32;
};
static_assert(sizeof(image_disk_req) == 30);

// Where the answer to IOCTL input code c comes from: len bytes, copied to
// the control block's byte at (its low bits) from the block's byte from,
// or the unit's (in_unit); with needs_disc, no disc answers "not ready".
// len 0: the code is not served.
struct __attribute__((packed)) image_answer {
  uint8_t at;
  uint8_t len;
  uint8_t from;
};
constexpr uint8_t image_answer_in_unit = 0x40, image_answer_needs_disc = 0x80;
constexpr uint8_t image_ioctl_codes = 12;

struct __attribute__((packed)) image_dev {
  // The CD-ROM device header: next, attributes (C800h: character device,
  // IOCTL, open/close), strategy and interrupt offsets, name, reserved, the
  // drive letter byte, the number of units.
  uint8_t header[22];
  // What the device's code reads and writes comes first, each field within
  // a byte's displacement of the block's start.
  farptr request;  // ES:BX of the last strategy call
  farptr self;     // the header's address (IOCTL input 0), set at each IOCTL input
  image_disk_req disk_req;
  image_answer answers[image_ioctl_codes];
  // The answers that are the same for every unit: the read mode's sector
  // size, 2048 (code 7); the head at sector 0 (1); track 1 from 00:02:00,
  // a data track (11): 00 08, 00 00 00 00, 02 00 00 41 (the last zero of
  // the head's sector being the first byte of the track's address).
  uint8_t fixed[10];
  uint8_t unit_count;
  uint8_t strategy_stub[image_strategy_stub_bytes];
  uint8_t interrupt_stub[image_interrupt_stub_bytes];
  image_unit units[];  // unit_count of them, then the runs' table: the
                       // run_room runs of each unit, one after the other
};
static_assert(sizeof(image_unit) == 35 && __builtin_offsetof(image_dev, units) == 192);
inline image_run* image_runs(image_dev* d) { return reinterpret_cast<image_run*>(d->units + d->unit_count); }

// The resident device: serves the request in dev->request.
extern "C" void image_interrupt(image_dev* dev);

// Start-up (image_init.cpp).
// Takes an /I value; false when there are already max_images.
bool image_option(const char* value, uint16_t length);
uint8_t image_count();
// With the program resident, /I:path /L:x puts the file into the image
// letter x of the resident copy (a disc change its next media check sees),
// /I: /L:x takes the disc out; the file is resolved here and handed over,
// and a file that cannot be served changes nothing (the refusal ends the
// run). Returns when x is no image letter of a resident copy, or more than
// one /I was given.
void image_change(uint16_t drive, farptr cds, uint8_t cds_size);
// An empty /I: was given (only a change of a resident letter takes one).
bool image_change_wanted();
// The line that tells where image i is served.
void image_announce(uint8_t i, uint16_t drive_no);
// Resolves every /I file; prints the one-line refusal and ends with exit
// code 1 when one cannot be served. Changes nothing in DOS.
void image_resolve_all(farptr cds, uint8_t cds_size);
// Bytes the device takes behind the drive records.
uint16_t image_bytes();
// Lays the device out at `at` and makes it driver idx; returns its bytes.
uint16_t image_place(uint16_t at, uint8_t idx);
