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
// cache; tries twice. Returns the driver status (bit 15 set: failed).
uint16_t read_sector(uint32_t sector, uint32_t base);
// Whole sectors straight into a caller's buffer, one request, one try;
// returns the driver status. Leaves sector_buf and its cache alone.
uint16_t read_sectors(farptr dest, uint32_t sector, uint16_t count, uint32_t base);
// Forgets the cached sector.
void sector_cache_clear();

// Media check and mount of drive_table[cur_drive]. force: mount even when the
// driver reports the medium unchanged. Returns 0 unchanged, 1 no disc, 2 a
// single-track disc mounted, else the highest track number.
uint16_t mount_volume(uint16_t force);
uint32_t msf_to_lba(const uint8_t* frame_second_minute);

// Bytes 702 to 812 of the volume descriptor read last (the copyright,
// abstract and bibliographic file identifiers).
constexpr uint16_t vol_desc_first = 702;
constexpr uint16_t vol_desc_len = 111;
extern uint8_t vol_desc[vol_desc_len];
void record_vol_desc(const uint8_t* descriptor);

// Directory-record field offsets; the flags offset is per drive (fmt_flags).
struct fmt_offsets {
  uint8_t extent, data_length, rec_date, name_len, name;
};
constexpr fmt_offsets fmt_params = {2, 10, 18, 32, 33};

// Path table: the extent of the directory named by the 11-byte pattern below
// directory number parent, or 0.
uint32_t pt_lookup(const char* pattern, uint16_t parent);
