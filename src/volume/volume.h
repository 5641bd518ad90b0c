// Volume access: logical sectors of the current drive, mounting ISO 9660 and
// High Sierra volumes with the media check, and the path table.
#pragma once
#include <stdint.h>

#include "resident/state.h"

constexpr uint16_t cd_sector = 2048;

// Sector buffer: 2048 data bytes and four bytes that stay zero, so a scan
// running past the data meets zeros.
extern uint8_t sector_buf[cd_sector + 4];
extern uint8_t* sector_ptr;

// One sector of the current drive into sector_buf, through the one-sector
// cache; tries twice (once when the drive answers 02h, not ready, which
// read_long has already tried again, or 0Fh, invalid disk change). Returns
// the driver status (bit 15 set: failed).
uint16_t read_sector(uint32_t sector, uint32_t base);
// read_sector of a logical sector of the current drive's track.
uint16_t read_drive_sector(uint32_t sector);
// Whole sectors of the current drive's track straight into a caller's
// buffer, one request, one try; returns the driver status. Leaves sector_buf
// and its cache alone.
uint16_t read_sectors(farptr dest, uint32_t sector, uint16_t count);
// The logical sector of the current drive that sector_buf holds, or
// FFFFFFFFh when it holds none of this drive.
uint32_t cached_drive_sector();
// Forgets the cached sector, and the current drive's sectors in the spares
// (before the next lookup in them). A mount calls it.
void sector_cache_clear();

// /M:n keeps n - 1 spare sector buffers besides sector_buf. They, and the
// code that serves them, stay resident only when asked for: start-up lays
// out a sector tail behind the claimed drive records (its block, the code
// copied from sector_tail.cpp, the spares, the XMS cache's index) and
// routes read_sector's first READ LONG to it (plat_route_fetch); with an
// XMS cache, removal's release of memory frees the block first
// (plat_route_release). Without a tail nothing of it is resident. The tail
// code runs wherever it is copied: it reaches everything through its block
// and calls only through it.
constexpr int max_sector_bufs = 16;    // /M:1 to /M:16; sector_buf is the first
constexpr uint8_t no_drive = 0xFF;     // the drive index of a buffer that holds nothing
constexpr uint8_t forget_mark = 0x80;  // cached_drive: emptied for the drive below it

// One spare: a sector's data and its key.
struct __attribute__((packed)) spare_buf {
  uint32_t sector;  // absolute sector
  uint8_t drive;    // drive_table index; no_drive: holds nothing
  uint16_t used;    // the tail's clock when it was last used
  uint8_t data[cd_sector];
};

// One slot of the XMS cache (/X), 2 bytes: the slot of a sector is its
// number (plus a drive's offset) modulo the slots, so the quotient (12 bits)
// and the drive index (4 bits) name it exactly; a sector whose quotient does
// not fit is not cached. xms_empty: the slot holds nothing.
struct __attribute__((packed)) xms_key {
  uint16_t key;
};
constexpr uint16_t xms_empty = 0xFFFF;

struct __attribute__((packed)) sector_tail {
  uint8_t* buf;  // sector_buf and its cache pair
  uint32_t* cached_sector;
  uint16_t* cached_drive;
  const uint16_t* cur_drive;
  spare_buf* spares;
  uint8_t spare_count;  // /M value - 1
  uint8_t spare_used;   // spares taken into use so far, from the first
  uint16_t clock;
  farptr xms_entry;     // the XMS driver's entry
  uint16_t xms_handle;  // its extended-memory block of the cache
  uint16_t xms_slots;   // 2048-byte slots in it; 0: no XMS cache
  uint8_t xms_ready;    // the index has been emptied (done at first use)
  xms_key* xms_index;   // xms_slots keys
  // The call the tail stands in for, which it makes itself on a miss.
  uint16_t (*read_long)(farptr dest, uint32_t abs_sector, uint16_t count);
  uint8_t fetch_stub[fetch_stub_bytes];  // the DOS build's stubs of the routed calls
  uint8_t release_stub[release_stub_bytes];
};
constexpr uint16_t sector_tail_block_max = 80;  // room kept for the block in the image
// Where the rig finds the XMS cache's slot count and index in the DOS build.
constexpr uint16_t tail_dos_slots_at = 30, tail_dos_index_at = 33;
#if defined(VTX_DOS)
static_assert(sizeof(sector_tail) <= sector_tail_block_max);
static_assert(__builtin_offsetof(sector_tail, xms_slots) == tail_dos_slots_at);
static_assert(__builtin_offsetof(sector_tail, xms_index) == tail_dos_index_at);
#endif
// The cache pair of sector_buf: the absolute sector it holds and the drive
// it came from (no_drive: none).
extern uint32_t cached_sector;
extern uint16_t cached_drive;
// The tail's entry, reached through the routed call with the block as its
// fourth argument. It stands in for read_sector's first READ LONG of abs
// into sector_buf, while the cache pair still names what sector_buf holds:
// it first forgets the spares of a drive whose buffer was emptied
// (forget_mark), then keeps the sector that sector_buf holds in the least
// recently used spare, or swaps it with the spare that holds abs. With the
// XMS cache it also stores what sector_buf holds there (when it is not
// there yet) and, on a miss in the spares, copies abs from there. Only then
// does it read from the drive.
extern "C" uint16_t sector_tail_read(farptr buf, uint32_t abs, uint16_t count, sector_tail* t);

// Media check and mount of drive_table[cur_drive]. force (low byte 1): mount
// even when the driver reports the medium unchanged; a record marked for
// remount is mounted too. Returns 0 unchanged, 1 no disc, 2 a single-track
// disc mounted, else the highest track number. The volume's format, block
// size and root go into the drive's record; vol_format 0 when the
// descriptor is not recognised or cannot be read.
uint16_t mount_volume(uint16_t force);
// The driver status of a mount whose volume descriptor could not be read
// (0 after any other media check); the drive is mounted again at its next.
extern uint16_t mount_error;
// Mounts made so far, of any drive: what was learnt of a volume at an
// earlier count (where its path table lies) may belong to another disc.
extern uint32_t mount_count;
uint32_t msf_to_lba(const uint8_t* frame_second_minute);

// Directory-record field offsets; the flags offset is per drive (fmt_flags).
struct fmt_offsets {
  uint8_t extent, data_length, rec_date, name_len, name;
};
constexpr fmt_offsets fmt_params = {2, 10, 18, 32, 33};

// Path table (type L) of the current drive's ISO 9660 volume, read as a
// stream through sector_buf. Nothing else may read a sector between pt_open
// and the last pt_next.
// The first 8 bytes are laid out as the record has them.
struct __attribute__((packed)) pt_record {
  uint8_t ident_len;     // as recorded; bytes beyond the buffer are skipped
  uint8_t ext_attr_len;  // as recorded
  uint32_t extent;       // first sector of the records (behind any extended-attribute record)
  uint16_t parent;       // number of the parent directory's record (from 1)
  // Identifier and padding, zero filled: as much as its FCB form takes (11
  // characters of the name part, the dot and 3 of the extension).
  char ident[15];
};
static_assert(__builtin_offsetof(pt_record, ident) == 8);
extern pt_record pt_rec;
extern uint16_t pt_num;  // the number of the record in pt_rec (from 1)
// 0: positioned at the first record that can belong to directory number
// parent (the table's first, or behind the last record found when that is
// no later); FFh: no usable path table (High Sierra, not recognised, size 0,
// or a sector that cannot be read). The descriptor is read at the first
// open after a mount only (mount_count tells).
uint8_t pt_open(uint16_t parent);
// 0: the next record is in pt_rec; 1: end of the table.
uint8_t pt_next();
// Copies the next count table bytes (dest null: skips them). False when a
// table sector cannot be read.
bool pt_read(void* dest, uint16_t count);
// The first record in table order matching the pattern and the parent, looked
// for only among the records up to the last of that parent.
bool pt_find(const char* pattern, uint16_t parent);
// The extent of the directory named by the 11-byte pattern below directory
// number parent (its own number then in pt_num), or 0 when there is none or
// the table cannot be used; a caller then looks in the parent directory
// itself, which reports a driver error on its own read.
uint32_t pt_lookup(const char* pattern, uint16_t parent);
