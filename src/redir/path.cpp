// Path resolution: the qualified name DOS left in the first filename buffer,
// walked component by component from the root through the path table, the
// drive's cache of recently found entries and the directory sectors.
#include "redir/path.h"

#include "driver/driver.h"
#include "redir/names.h"
#include "volume/records.h"
#include "volume/volume.h"

namespace {

constexpr uint8_t fn1_size = 128;

RESIDENT char lookup_pattern[11];

bool same_name(const char* a, const char* b) {
  for (uint8_t i = 0; i < 11; ++i)
    if (a[i] != b[i]) return false;
  return true;
}
// The directory sector of the last name found by bisection, and its drive:
// a copy of a whole directory looks its names up in order, so the next one
// mostly stands there too, or near.
RESIDENT uint32_t last_found;
RESIDENT uint8_t last_found_drive = 0xFF;
// The name found last was the last record of its sector: last_found is the
// sector after it.
RESIDENT uint8_t last_found_next;

// Takes the least recently used cache record for the entry of the record r
// in the directory parent; returns its link.
uint8_t fill_lru(const char* name, const uint8_t* r, const dir_entry& parent) {
  drive_rec& d = cur_rec();
  uint8_t link = d.root.prev;
  dir_entry& e = entry_at(d, link);
  copy_name(e.name, name);
  e.attr = rec_is_dir(r) ? 0x10 : 0x01;
  take_record(e, r);
  e.extent = rec_extent(r);
  e.parent_extent = parent.extent;
  e.dir_no = 0;
  return link;
}

// A directory named by the path table is taken into the cache at once, but
// its own first record (size, date and time) is read only when something
// wants them: on the way through it to a subdirectory the table names too,
// nothing of it is read.
constexpr uint8_t attr_unread = 0x80;

uint16_t read_dir_record(dir_entry& e) {
  if (!(e.attr & attr_unread)) return 0;
  if (uint16_t err = status_result(read_drive_sector(e.extent))) return err;
  e.attr = 0x10;
  // A first sector with no record in front is taken for one sector of
  // records with no date; its walk ends at the first damaged record.
  if (sector_buf[0] >= rec_fixed) {
    take_record(e, sector_buf);
  } else {
    e.size = cd_sector;
    e.time = e.date = 0;
  }
  return 0;
}

}  // namespace

__attribute__((noinline)) void copy_name(char* dest, const char* src) {
  for (char* end = dest + 11; dest != end;) *dest++ = *src++;
}

bool device_name(const char* fcb) {
  struct __attribute__((packed)) {
    farptr next;
    uint16_t attr, strategy, interrupt;
    char name[8];
  } dev;
  dev.next = nul_device;
  // The chain ends at offset FFFFh; a damaged one is not followed for ever.
  for (uint8_t n = 0; n < 64 && dev.next.off != 0xFFFF; ++n) {
    far_copy_from(&dev, dev.next, sizeof dev);
    uint8_t i = 0;
    while (i < 8 && dev.name[i] == fcb[i]) ++i;
    if (i == 8 && (dev.attr & 0x8000)) return true;
  }
  return false;
}

uint16_t media_check() {
  if (mount_volume(0) == 1) return 21;
  return status_result(mount_error);  // 0, or a status with its error bit set
}

uint16_t checked_path(bool dir) {
  uint16_t code = media_check();
  return code ? code : resolve_path(dir);
}

uint16_t dir_sectors(uint32_t size) {
  uint32_t n = (size >> 11) + ((size & (cd_sector - 1)) != 0);
  return n > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(n);
}

namespace {

// The offset behind the record at offset at of the sector in sector_buf, or
// 0 when no record stands there: a zero length ends the sector (the rest is
// padding); so does a damaged record that is too short or would run past
// the data.
uint16_t record_after(uint16_t at) {
  if (at >= cd_sector - rec_fixed) return 0;
  int len = sector_buf[at];
  return len >= rec_fixed && at + len <= cd_sector ? uint16_t(at + len) : 0;
}

}  // namespace

const uint8_t* record_at(uint16_t at) { return record_after(at) ? sector_buf + at : nullptr; }

RESIDENT uint16_t walk_err;

const uint8_t* walk_next(dir_walk& w) {
  walk_err = 0;
  while (w.remaining) {
    uint16_t status = read_drive_sector(w.sector);
    if (status & status_error) {
      walk_err = driver_error(status);
      return nullptr;
    }
    uint16_t at = w.offset;
    if (uint16_t next = record_after(at)) {
      w.offset = next;
      return sector_buf + at;
    }
    ++w.sector;
    --w.remaining;
    w.offset = 0;
  }
  return nullptr;
}

dir_entry& cache_touch(uint8_t link) {
  drive_rec& d = cur_rec();
  dir_entry& e = entry_at(d, link);
  entry_at(d, e.next).prev = e.prev;
  entry_at(d, e.prev).next = e.next;
  e.next = d.root.next;
  e.prev = link_root;
  entry_at(d, e.next).prev = link;
  d.root.next = link;
  return e;
}

namespace {

constexpr uint8_t no_link = 0xFF;

// Where ISO 9660 puts the record r relative to the FCB-form name: the name
// parts compared, then the extension parts, each as if padded with blanks;
// negative when the record comes first, 0 when both are the same. "." and
// ".." come before every name.
int8_t disc_order(const uint8_t* r, const char* fcb) {
  int n = rec_name_len(r), i = 0;
  const char* id = rec_name(r);
  if (n == 1 && uint8_t(id[0]) <= 1) return -1;
  // k runs over the name's positions 0-7 (room 8), then 8-10 (room 11);
  // the identifier's part may be longer than its room, compared then
  // against blanks. Each round takes a character of the identifier or a
  // place of the name, so the loop ends.
  for (uint8_t k = 0, room = 8; room <= 11; k = 8, room = uint8_t(room + 3)) {
    for (;;) {
      bool more = i < n && id[i] != ';' && (room == 11 || id[i] != '.');
      if (!more && k >= room) break;
      uint8_t a = more ? uint8_t(id[i++]) : ' ';
      uint8_t b = k < room ? uint8_t(fcb[k++]) : ' ';
      if (a != b) return a < b ? -1 : 1;
    }
    if (i < n && id[i] == '.') ++i;
  }
  return 0;
}

// Bisection over the sectors of a directory recorded in name order for the
// record of lookup_pattern: each probe reads one sector and keeps to the
// side of it that must hold the name, so no sector is read twice and n
// sectors take at most about log2(n) + 1 reads. The first probe is the
// sector the buffer holds when it is one of the directory's (the last
// lookup there, as a copy of a whole directory makes them, read nothing).
// The record with order_walk standing behind it; null when the order puts the name
// nowhere (walk_err set when a sector could not be read).
// Its state is resident (one bisection runs at a time), reached by address
// instead of through the stack.
RESIDENT uint32_t extent;
RESIDENT uint16_t total, lo, back, mid;
RESIDENT uint8_t near, after_last, stepped;

const uint8_t* bisect() {
  lo = 0, back = 0, stepped = false, after_last = false;
  uint16_t hi = uint16_t(total - 1);
  uint32_t held = cached_drive_sector() - extent;
  if (held >= total && last_found_drive == cur_drive) held = last_found - extent, after_last = last_found_next;
  near = held < total;
  mid = near ? uint16_t(held) : uint16_t(hi / 2);
  for (uint8_t probes = 0; probes < 18; ++probes) {
    // One sector alone: its first and last records tell which side the name
    // is on; only a sector whose range holds it is compared record by record.
    uint16_t status = read_drive_sector(extent + mid);
    if (status & status_error) {
      walk_err = driver_error(status);
      return nullptr;
    }
    uint16_t last = 0, at = 0, next;
    if (!record_after(0)) return nullptr;  // no record to steer by
    while ((next = record_after(at)) != 0) last = at, at = next;
    if (disc_order(sector_buf, lookup_pattern) > 0 && mid > lo) {
      hi = uint16_t(mid - 1);
    } else if (disc_order(sector_buf + last, lookup_pattern) < 0 && mid < hi) {
      lo = uint16_t(mid + 1);
      // Beyond the sector held: a copy of a whole directory goes on into
      // the next one, so that is probed before the bisection of the rest.
      if (near) {
        near = false;
        mid = lo;
        continue;
      }
    } else {
      for (at = 0; (next = record_after(at)) != 0; at = next) {
        const uint8_t* r = sector_buf + at;
        if (!disc_order(r, lookup_pattern) && !rec_is_associated(r)) {
          // The versions of a name stand together, the highest first: when
          // the name opens the sector, the sector before may end with a
          // higher version of it, and that one is the file: it is probed
          // next, and this sector again when it does not. Below lo it
          // cannot (the last name of sector lo - 1 came before this one),
          // nor when the first probe was the sector after the name found
          // last, which ended the sector before (the copy of a whole
          // directory goes on there).
          if (!at && mid > lo && !(near && after_last)) {
            back = mid--;
            hi = mid;
            stepped = true;
            break;
          }
          order_walk = dir_walk{next, extent + mid, uint16_t(total - mid)};
          // After the last record of a sector, a copy of the whole directory
          // asks next for a name in the sector after it.
          last_found_next = !record_after(next) && mid + 1 < total;
          last_found = extent + mid + last_found_next;
          last_found_drive = uint8_t(cur_drive);
          return r;
        }
      }
      if (stepped) {  // the sector before is probed next
        stepped = false;
        continue;
      }
      if (back) {
        // No higher version there: the name opening the sector probed
        // before is the file.
        lo = hi = mid = back;
        back = 0;
        continue;
      }
      return nullptr;
    }
    near = false;
    mid = uint16_t((lo + hi) / 2);
  }
  return nullptr;
}

}  // namespace

RESIDENT dir_walk order_walk;

const uint8_t* find_in_order(const char* fcb, uint32_t dir_extent, uint16_t sectors) {
  walk_err = 0;
  extent = dir_extent, total = sectors;
  bool plain = total > 2 && fcb[0] != '.' && alias_place(fcb) == no_place;
  for (uint8_t i = 0; i < 11; ++i) {
    plain = plain && fcb[i] != '?';
    lookup_pattern[i] = fcb[i];
  }
  return plain ? bisect() : nullptr;
}

namespace {

// The cache link of the entry named lookup_pattern in the directory parent,
// taken into the cache if it was not there; no_link with walk_err set when
// there is none. more: the path goes on below it, so it must be a directory.
// The walk's settings, resident: reached by address instead of through the
// stack.
RESIDENT uint16_t left, sectors;
RESIDENT uint8_t pass, any_alias, prefix;

uint8_t find_link(dir_entry& parent, bool more) {
  drive_rec& d = cur_rec();

  // Seen before: the same name in the same directory.
  uint8_t link = d.root.next;
  for (uint8_t n = 0; n < cache_records && link != link_root; ++n) {
    dir_entry& e = entry_at(d, link);
    if (e.parent_extent == parent.extent && same_name(e.name, lookup_pattern)) return link;
    link = e.next;
  }

  // A directory the path table names: every directory found there keeps its
  // number, so the path goes on through the table from level to level. The
  // table is searched for a name the path goes on below, which must be a
  // directory, and for any name in the root, whose subdirectories stand at
  // the table's start; a last name deeper down is mostly a file, found in
  // its directory. The table's identifiers are compared in their cut form,
  // as they always were; an alias is never found there: it is left to the
  // directory, and not looked for in the table.
  uint32_t place = alias_place(lookup_pattern);
  if (parent.dir_no && (more || parent.dir_no == 1) && place == no_place && d.vol_format == 1) {
    if (uint32_t extent = pt_lookup(lookup_pattern, parent.dir_no)) {
      // What fill_lru takes from the record is read later in its place.
      link = fill_lru(lookup_pattern, sector_buf, parent);
      dir_entry& e = entry_at(d, link);
      e.attr = 0x10 | attr_unread;
      e.extent = extent;
      e.dir_no = pt_num;
      return link;
    }
  }

  // What follows reads the parent's records.
  if ((walk_err = read_dir_record(parent)) != 0) return no_link;

  // Pass 0 reads only the sector an alias names: the record at its place
  // must still give that alias (a real name there wins as well). Pass 1
  // walks the directory's records in disc order: a real name wins at once;
  // failing one, the first record whose alias matches a pattern with "?",
  // or whose name cut as it was before aliases existed (up to a blank, a
  // dot or a semicolon, or after 11 characters) matches, so that a name a
  // program kept from those days still opens what it opened then. That
  // first record goes into the least recently used cache record at once,
  // which a real name found later takes over again.
  sectors = dir_sectors(parent.size);
  char name[11], cut[11];
  // What the bisection does not find (a disc out of order, a name in its
  // cut form) the walk below still finds.
  {
    if (const uint8_t* r = find_in_order(lookup_pattern, parent.extent, sectors)) {
      record_name(name, r, order_walk);
      return fill_lru(name, r, parent);
    }
    if (walk_err) return no_link;
  }
  left = uint16_t((place >> 6) + 1);
  uint8_t other = no_link;
  // Past pass 0 only a pattern with a "?" can match an alias (an alias
  // names one place, and pass 0 has looked there); for any other the walk
  // compares the cut names first and makes the DOS name of a record only
  // when its cut name matches.
  any_alias = 0;
  for (uint8_t i = 0; i < 8; ++i) any_alias |= lookup_pattern[i] == '?';
  prefix = plain_prefix(lookup_pattern);
  for (pass = (place >> 6) < sectors ? 0 : 1; pass < 2; ++pass) {
    dir_walk w{0, parent.extent, sectors};
    if (!pass) w = dir_walk{0, parent.extent + uint16_t(sectors - left), left};
    while (const uint8_t* r = walk_next(w)) {
      if (!pass && w.remaining != left) break;
      uint8_t n = rec_name_len(r);
      if (!n || rec_is_associated(r)) continue;
      if (pass && !any_alias && prefix && !may_match(rec_name(r), n, lookup_pattern, prefix)) continue;
      to_fcb_name(cut, n, rec_name(r));
      if (pass && !any_alias && !match_fcb_name(cut, lookup_pattern)) continue;
      bool alias = record_name(name, r, w);
      bool hit = match_fcb_name(name, lookup_pattern);
      if (hit && (!alias || !pass)) return fill_lru(name, r, parent);
      if (pass && alias && other == no_link && (hit || match_fcb_name(cut, lookup_pattern)))
        other = fill_lru(name, r, parent);
    }
    if (walk_err) return no_link;
  }
  if (other == no_link) walk_err = 2;
  return other;
}

}  // namespace

RESIDENT dir_entry* path_entry;

uint16_t lookup_component(dir_entry& parent, const char* component, bool more) {
  if (!(parent.attr & 0x10)) return 3;
  to_fcb_name(lookup_pattern, 12, component);
  uint8_t link = find_link(parent, more);
  if (link == no_link) return walk_err;
  path_entry = &cache_touch(link);
  return 0;
}

namespace {
// resolve_path's arguments, resident: reached by address instead of
// through the stack.
RESIDENT bool path_dir, trailing;
RESIDENT char* path_name_part;
}  // namespace

uint16_t resolve_path(bool dir_arg, char* name_part_arg) {
  path_dir = dir_arg, path_name_part = name_part_arg;
  path_entry = &cur_rec().root;
  int i = 3;  // behind "X:\"
  char comp[14];
  trailing = false;
  while (i < fn1_size) {
    char c = char(far_rd8(far_add(sda_fn1, i)));
    if (!c) break;
    int n = 0;
    bool too_long = false;
    while (c && c != '\\') {
      if (n < 13)
        comp[n++] = c;
      else
        too_long = true;
      c = ++i < fn1_size ? char(far_rd8(far_add(sda_fn1, i))) : 0;
    }
    comp[n] = 0;
    trailing = c == '\\';
    // The last name of a search is the caller's.
    if (!trailing && path_name_part) {
      to_fcb_name(path_name_part, 12, comp);
      break;
    }
    // No name on a disc is longer than 8.3: such a component is not there.
    // A name missing with more of the path behind it is a directory missing
    // on the way: "path not found", as DOS answers on its own drives.
    uint16_t code = too_long ? uint16_t((path_entry->attr & 0x10) ? 2 : 3)
                             : lookup_component(*path_entry, comp, trailing || path_dir);
    if (code == 2 && trailing) code = 3;
    if (code) return code;
    i += trailing;
  }
  // A name with a backslash behind it ("D:\DOCS\") is no file and, but for
  // chdir, no path either, as DOS answers on its own drives; a search has
  // no name to find there.
  if (trailing && (!path_dir || path_name_part)) return 3;
  return read_dir_record(*path_entry);
}
