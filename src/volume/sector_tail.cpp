// The spare sector buffers of /M:n. Start-up copies this code behind the
// claimed drive records only when /M asks for more than one buffer, so it
// must run wherever it lies: it reaches everything through the block it is
// given, calls nothing and uses no constant tables (the build fails on a
// relocation in it).
#include "volume/volume.h"

extern "C" bool sector_tail_entry(sector_tail* t, uint32_t abs) {
  uint8_t drive = uint8_t(*t->cur_drive);
  spare_buf* spares = t->spares;
  uint16_t emptied = *t->cached_drive;
  if (emptied & forget_mark) {
    // A mount (or a read that failed twice) emptied sector_buf for the
    // drive below the mark: its sectors in the spares go too.
    for (uint8_t i = 0; i < t->spare_used; ++i)
      if (spares[i].drive == uint8_t(emptied & ~forget_mark)) spares[i].drive = no_drive;
    *t->cached_drive = no_drive;
  }
  // The spare that holds abs, else the least recently used one.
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
  if (!hit) {
    if (*t->cached_drive == no_drive) return false;  // sector_buf holds nothing to keep
    if (t->spare_used < t->spare_count) s = &spares[t->spare_used++];
  }
  // Swap data and keys: on a miss the spare takes over the sector that
  // sector_buf held, whatever it held itself.
  auto* a = reinterpret_cast<uint32_t*>(t->buf);
  auto* b = reinterpret_cast<uint32_t*>(s->data);
  for (uint16_t i = 0; i < cd_sector / 4; ++i) {
    uint32_t w = a[i];
    a[i] = b[i];
    b[i] = w;
  }
  uint32_t sector = s->sector;
  uint8_t from = s->drive;
  s->sector = *t->cached_sector;
  s->drive = uint8_t(*t->cached_drive);
  s->used = ++t->clock;
  if (!hit) return false;
  *t->cached_sector = sector;
  *t->cached_drive = from;
  return true;
}
