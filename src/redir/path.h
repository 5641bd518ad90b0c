// Path resolution, the directory-entry cache and the directory walk that
// every service looking at the disc's directories shares.
#pragma once
#include <stdint.h>

#include "resident/state.h"
#include "volume/records.h"

// Copies the 11 bytes of an FCB-form name.
void copy_name(char* dest, const char* src);

// True when the name part (the first 8 characters) of the FCB-form name is
// that of a character device in DOS's device chain: DOS takes "NUL" and
// "NUL.TXT" for the same device.
bool device_name(const char* fcb);

// The media check of a service: 0 to go on, else the DOS error to fail
// with (21 when the drive holds no disc).
uint16_t media_check();

// The entry the last resolve_path, checked_path or lookup_component found.
extern dir_entry* path_entry;
// Resolves the qualified path in the first filename buffer from the root of
// the current drive. 0 with path_entry set; else 2 (a component not found),
// 3 (a component below a file) or the DOS error of a sector that could not
// be read. dir: only a directory will do (its last name is looked for in
// the path table too). name_part (a search): the last name is not looked
// up but put there in FCB form, path_entry is the directory that holds it,
// and a path without one ("D:\DOCS\") or below a file answers 3.
uint16_t resolve_path(bool dir = false, char* name_part = nullptr);
// The drive's media check, then resolve_path: 0 with path_entry set, else
// the DOS error of either.
uint16_t checked_path(bool dir = false);
// Finds one name (NUL-terminated, at most 12 characters) in the directory
// parent; same results as resolve_path, but a directory found through the
// path table may still lack its size, date and time. more: the path goes on
// below the name.
uint16_t lookup_component(dir_entry& parent, const char* component, bool more);
// Makes a cache record of the current drive the most recently used; returns
// it.
dir_entry& cache_touch(uint8_t link);

// A walk over the records of a directory, sector by sector: the byte offset
// of the next record in the sector it stands in, that sector, and the whole
// sectors still to walk (that one included).
// Laid out as the redirector's bytes of DOS's search block keep it.
struct __attribute__((packed)) dir_walk {
  uint16_t offset;
  uint32_t sector;
  uint16_t remaining;
};
// Sectors that hold a directory of this size (the last one partly).
uint16_t dir_sectors(uint32_t size);
// The DOS error of the last walk_next or find_in_order: 0, or that of a
// sector that could not be read.
extern uint16_t walk_err;
// The next record of the walk, in sector_buf; null at the end of the
// directory (walk_err 0) or when a sector cannot be read (walk_err the DOS
// error). Damaged records end their sector: a length below the fixed part,
// or one that runs past the sector's data.
const uint8_t* walk_next(dir_walk& w);
// The record at offset at of the sector in sector_buf, or null when none
// stands there (the end of the sector's records, or a damaged one).
const uint8_t* record_at(uint16_t at);
// A real 8.3 name (no "?", not an alias, not "." or "..") in a directory
// of more than two sectors (total; its first at extent), found by bisection
// in the order ISO 9660 records names: the record, with order_walk
// standing behind it. Null when the order puts the name nowhere, for any
// other name, or with walk_err set when a sector could not be read; a disc
// out of order or a name in its cut form then needs the walk over the
// records.
extern dir_walk order_walk;
const uint8_t* find_in_order(const char* fcb, uint32_t extent, uint16_t total);
// The name DOS sees for the record r that walk_next has just given from w:
// the identifier when it fits 8.3, else its alias, made from the record's
// place alone so that nothing else of the directory is read. True for an
// alias.
bool record_name(char* name, const uint8_t* r, const dir_walk& w);
