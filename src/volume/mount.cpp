// The media check and the mount of an ISO 9660 or High Sierra volume: the
// drive's root entry and directory-record format from the volume descriptor
// at logical sector 16, and one data track of the disc per drive letter.
#include "driver/driver.h"
#include "volume/records.h"
#include "volume/volume.h"

uint32_t msf_to_lba(const uint8_t* frame_second_minute) {
  const uint8_t* a = frame_second_minute;
  return (uint32_t(a[2]) * 60 + a[1]) * 75 + a[0] - 150;
}

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | uint32_t(le16(p + 2)) << 16; }

// Gives record k the base sector of its track; another record whose track
// moved must be mounted again at its next media check.
void set_base(uint16_t k, uint32_t base) {
  drive_rec& r = drive_table[k];
  if (r.base_sector == base) return;
  if (k != cur_drive) r.remount = 1;
  r.base_sector = base;
}

// The data tracks of the disc, in track order, to the records of this
// drive's driver and unit, in record order. Other units keep their bases.
void data_track_pass(uint8_t highest) {
  uint16_t k = next_unit_record(0xFFFF);
  for (uint16_t t = 1; t <= highest && k < max_drives; ++t) {
    ioctl_query(7, ioc_track_info, uint8_t(t));
    if (!(ctl_block[6] & 0x40)) continue;  // an audio track
    set_base(k, msf_to_lba(ctl_block + 2));
    k = next_unit_record(k);
  }
  for (; k < max_drives; k = next_unit_record(k)) set_base(k, 0);
}

// Nothing found on the previous disc may be found on this one.
void forget_entries(drive_rec& d) {
  // Everything but the list links, which are the last two bytes.
  static_assert(__builtin_offsetof(dir_entry, next) == sizeof(dir_entry) - 2);
  for (dir_entry& e : d.cache) {
    uint8_t* b = reinterpret_cast<uint8_t*>(&e);
    for (uint16_t i = 0; i < sizeof(dir_entry) - 2; ++i) b[i] = 0;
  }
}

// The disc's mark: a checksum of the volume descriptor in sector_buf.
uint16_t disc_mark() {
  uint16_t tag = 0;
  for (uint16_t i = 0; i < cd_sector; ++i) tag = uint16_t((tag << 1 | tag >> 15) ^ sector_buf[i]);
  return tag;
}

// For a driver that cannot tell whether the medium changed: the disc in
// the drive is the one mounted when its volume descriptor, read from the
// drive (not from the sector cache), has the same mark.
bool same_disc(const drive_rec& d) {
  if (!d.vol_format) return false;  // nothing mounted to compare with
  sector_cache_clear();
  if (read_drive_sector(16) & status_error) return false;
  return disc_mark() == d.disc_tag;
}

// The root's record is taken as any other directory record, but its extent
// as recorded, without the extended-attribute length.
void set_root(dir_entry& root, const uint8_t* rec) {
  take_record(root, rec);
  root.extent = le32(rec + fmt_params.extent);
  root.parent_extent = root.extent;
}

// Recognises the descriptor in sector_buf and sets up the drive from it.
void set_up_volume(drive_rec& d) {
  const uint8_t* v = sector_buf;
  bool iso = desc_is_iso(v);
  if (!iso && !desc_is_high_sierra(v)) return;
  uint16_t block = le16(v + (iso ? 128 : 136));
  // Every byte and sector computation assumes 2048-byte blocks, which is
  // what a CD carries; any other value is a damaged descriptor.
  if (block != cd_sector) return;
  d.vol_format = iso ? 1 : 2;
  d.fmt_flags = iso ? 25 : 24;
  d.sector_size = block;
  d.root.attr = 0x10;
  set_root(d.root, v + (iso ? 156 : 180));
}

}  // namespace

RESIDENT uint16_t mount_error;
RESIDENT uint32_t mount_count;

uint16_t mount_volume(uint16_t force) {
  drive_rec& d = cur_rec();
  mount_error = 0;
  // Every driver request is a round trip to the drive: within one BIOS
  // tick an "unchanged" answer stands. A failed request (call_driver), a
  // disc found missing, changed or not known to be the same ends it.
  uint32_t tick = far_rd32(mkfar(0x40, 0x6C)) + 1;
  bool keep = uint8_t(force) != 1 && !d.remount;
  if (keep && d.media_tick == tick) return 0;
  d.media_tick = tick;
  if (drive_empty()) {
    d.media_tick = 0;
    return 1;
  }
  uint8_t answer = ioctl_query(2, ioc_media_changed);
  bool changed = answer != 1;
  if (changed) d.media_tick = 0;
  if (keep && (!changed || (answer == 0 && same_disc(d)))) return 0;
  if (changed) mark_unit_changed();
  d.remount = 0;
  disc_changed = 0;  // what follows is read from the disc in the drive now

  // The tracks first, so that the descriptor and the root are read from the
  // track this letter stands for.
  uint8_t lowest = ioctl_query(7, ioc_disc_info);
  uint8_t highest = ctl_block[2];
  uint16_t result = 2;
  if (lowest >= highest) {  // one track (or no usable track list)
    d.base_sector = 0;
  } else {
    data_track_pass(highest);
    result = highest;
  }

  sector_cache_clear();
  ++mount_count;
  forget_entries(d);
  d.vol_format = 0;
  d.root.attr = 0;
  // The root's name: an ISO 9660 volume's identifier, as a string of at
  // most ten characters; any other volume's is "ROOT-CDROM ".
  static constexpr char unknown[] = "ROOT-CDROM ";
  const char* label = unknown;
  uint16_t room = 11;
  // A descriptor that cannot be read leaves the volume unrecognised, as on
  // an audio disc.
  uint16_t status = read_drive_sector(16);
  d.disc_tag = 0;
  if (!(status & status_error)) {
    set_up_volume(d);
    if (d.vol_format == 1) label = reinterpret_cast<const char*>(sector_buf + 40), room = 10;
    // Files opened on another disc are not read from this one, while the
    // same disc seen again (a driver that cannot tell whether the medium
    // changed) keeps its files readable.
    d.disc_tag = disc_mark();
  } else {
    // Try again at the next media check; this request fails with the error.
    d.remount = 1;
    mount_error = status;
  }
  uint16_t i = 0;
  for (; i < room && label[i]; ++i) d.root.name[i] = label[i];
  for (; i < 11; ++i) d.root.name[i] = 0;
  return result;
}
