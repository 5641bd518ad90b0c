// The spare sector buffers of /M:n and the XMS sector cache of /X:k.
// Start-up copies this code behind the claimed drive records only when one
// of them is asked for, so it must run wherever it lies: it reaches
// everything through the block it is given, calls only the XMS driver and
// the READ LONG it stands in for (through the block), and uses no constant
// tables (the build fails on a relocation in it).
#include "volume/volume.h"

namespace {

// The slot of the XMS cache for a sector of a drive, and the key it has
// there; null when the sector cannot be cached (far beyond any CD).
inline __attribute__((always_inline)) xms_key* xms_slot(sector_tail* t, uint32_t abs, uint8_t drive, uint16_t* key) {
  if (abs >= 0x01000000u || drive > 14) return nullptr;
  uint32_t v = abs + uint32_t(drive) * 40503u;
  uint32_t q = v / t->xms_slots;
  if (q >= 4096) return nullptr;
  *key = uint16_t(q << 4 | drive);
  return &t->xms_index[v % t->xms_slots];
}

// One XMS move of sector_buf to (to_xms) or from the slot; false when the
// driver refuses it, and then the data is not to be trusted. (A call within
// the tail is relative, so it stays right wherever the code is copied.)
__attribute__((noinline)) bool xms_move(sector_tail* t, xms_key* slot, bool to_xms) {
  struct __attribute__((packed)) {
    uint32_t length;
    uint16_t src_handle;
    uint32_t src_offset;
    uint16_t dst_handle;
    uint32_t dst_offset;
  } m;
  uint32_t ext = uint32_t(slot - t->xms_index) * cd_sector;
  farptr buf = near_far(t->buf);
  uint32_t conv = uint32_t(buf.seg) << 16 | buf.off;
  m.length = cd_sector;  // even, as the driver wants
  m.src_handle = to_xms ? 0 : t->xms_handle;
  m.src_offset = to_xms ? conv : ext;
  m.dst_handle = to_xms ? t->xms_handle : 0;
  m.dst_offset = to_xms ? ext : conv;
  uint16_t bx, dx = 0;
  return plat_xms_call(t->xms_entry, 0x0B00, &bx, &dx, &m) == 1;
}

// The spares (/M): keeps the sector that sector_buf holds in the least
// recently used one, or swaps it with the one that holds abs; true on a
// hit. Placed last: start-up copies it only when there are spares.
__attribute__((noinline)) bool spare_lookup(sector_tail* t, uint32_t abs, uint8_t drive) {
  spare_buf* spares = t->spares;
  spare_buf* s = nullptr;
  bool hit = false;
  for (uint8_t i = 0; i < t->spare_used; ++i) {
    spare_buf* c = &spares[i];
    if (c->drive == drive && c->sector == abs) {
      s = c, hit = true;
      break;
    }
    if (!s || uint16_t(t->clock - c->used) > uint16_t(t->clock - s->used)) s = c;
  }
  if (!hit && *t->cached_drive == no_drive) return false;  // nothing to keep
  if (!hit && t->spare_used < t->spare_count) {
    s = &spares[t->spare_used++];
    s->drive = no_drive;  // a spare taken into use holds nothing yet
  }
  // Swap data and keys: on a miss the spare takes over the sector that
  // sector_buf held, whatever it held itself.
  // Four bytes at a time; neither buffer need lie on a 4-byte boundary.
  struct __attribute__((packed, may_alias)) word4 {
    uint32_t v;
  };
  auto* a = reinterpret_cast<word4*>(t->buf);
  auto* b = reinterpret_cast<word4*>(s->data);
  for (uint16_t i = 0; i < cd_sector / 4; ++i) {
    uint32_t w = a[i].v;
    a[i].v = b[i].v;
    b[i].v = w;
  }
  uint32_t sector = s->sector;
  uint8_t from = s->drive;
  s->sector = *t->cached_sector;
  s->drive = uint8_t(*t->cached_drive);
  s->used = ++t->clock;
  *t->cached_sector = sector;
  *t->cached_drive = from;
  return hit;
}

// What sector_tail_read does before it reads: true when sector_buf now
// holds abs (from a spare or the XMS cache) and the pair names it.
inline __attribute__((always_inline)) bool tail_lookup(sector_tail* t, uint32_t abs) {
  uint8_t drive = uint8_t(*t->cur_drive);
  uint16_t emptied = *t->cached_drive;
  uint16_t key;
  if (t->xms_slots && !t->xms_ready) {
    for (uint16_t i = 0; i < t->xms_slots; ++i) t->xms_index[i].key = xms_empty;
    t->xms_ready = 1;
  }
  if (emptied & forget_mark) {
    // A mount (or a read that failed twice) emptied sector_buf for the
    // drive below the mark: its sectors in the spares and the XMS cache go
    // too.
    uint8_t gone = uint8_t(emptied & ~forget_mark);
    for (uint8_t i = 0; i < t->spare_used; ++i)
      if (t->spares[i].drive == gone) t->spares[i].drive = no_drive;
    for (uint16_t i = 0; i < t->xms_slots; ++i)
      if ((t->xms_index[i].key & 15) == gone) t->xms_index[i].key = xms_empty;
    *t->cached_drive = no_drive;
  } else if (t->xms_slots) {
    // Keep what sector_buf holds in the XMS cache, unless it is there.
    xms_key* k = xms_slot(t, *t->cached_sector, uint8_t(emptied), &key);
    if (k && k->key != key) {
      k->key = xms_empty;
      if (xms_move(t, k, true)) k->key = key;
    }
  }
  if (t->spare_count && spare_lookup(t, abs, drive)) return true;
  if (t->xms_slots) {
    xms_key* k = xms_slot(t, abs, drive, &key);
    if (k && k->key == key) {
      if (xms_move(t, k, false)) {
        *t->cached_sector = abs;
        *t->cached_drive = drive;
        return true;
      }
      k->key = xms_empty;  // a failed move is a miss, and the slot is not trusted again
    }
  }
  return false;
}

}  // namespace

extern "C" uint16_t sector_tail_read(farptr buf, uint32_t abs, uint16_t count, sector_tail* t) {
  // On a miss the pair may name what a spare held before: the read either
  // succeeds, and read_sector sets the pair, or fails, and it empties it.
  if (tail_lookup(t, abs)) return 0;
  return t->read_long(buf, abs, count);
}
