// Start-up of the image drives (/I:path): each file is opened through DOS
// while DOS is not busy, its clusters are found on its disk (the boot
// sector, the directories and the FAT read by INT 25h, or INT 21h 7305h on
// FAT32), and kept as runs of consecutive disk sectors; the block device
// driver that reads them comes from the drive's DPB. A file that cannot be
// served is refused with one line naming it and why, before anything in
// DOS is changed.
#include "driver/driver.h"
#include "driver/image.h"
#include "install/install.h"
#include "resident/dos_records.h"
#include "resident/state.h"

namespace {

constexpr uint16_t path_max = 80;
constexpr uint16_t pool_runs =
    (image_block_max - sizeof(image_dev) - max_images * sizeof(image_unit)) / sizeof(image_run);

TRANSIENT char paths[max_images][path_max];
TRANSIENT uint8_t count;
TRANSIENT image_unit units[max_images];
TRANSIENT image_run pool[pool_runs];
TRANSIENT uint16_t pool_used;

// The disk being read: its drive, geometry, and the sector buffers.
TRANSIENT uint8_t disk_drive;
TRANSIENT bool disk_large;  // more than 65535 sectors: INT 25h takes a packet
TRANSIENT bool disk_fat32;
TRANSIENT uint8_t fat_bits;
TRANSIENT uint16_t bps;
TRANSIENT uint8_t spc;
TRANSIENT uint32_t fat_start, root_start, root_sectors, data_start, clusters, root_cluster;
TRANSIENT uint8_t sec[2048];
TRANSIENT uint8_t fat_buf[2 * 2048];
TRANSIENT uint32_t fat_loaded;
TRANSIENT char truename[128];
TRANSIENT uint8_t head[16];
TRANSIENT uint8_t block_req[30];
struct __attribute__((packed)) abs_packet {
  uint32_t sector;
  uint16_t count;
  farptr buffer;
};
TRANSIENT abs_packet packet;

const char* const reason_missing = "file not found";

[[noreturn]] void refuse(const char* path, const char* why) {
  print_str(path);
  print_str(": ");
  print_str(why);
  print_str("\r\n");
  plat_exit(1);
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | uint32_t(le16(p + 2)) << 16; }

int_regs dos(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
  int_regs r;
  r.eax = ax, r.ebx = bx, r.ecx = cx, r.edx = dx;
  plat_int(0x21, r);
  return r;
}

// One absolute read of n sectors into buf: INT 21h 7305h on FAT32, else
// INT 25h, with a packet on a disk of more than 65535 sectors. Before the
// boot sector is known all three are tried in turn.
bool abs_read(uint32_t sector, uint16_t n, uint8_t* buf, int how) {
  packet.sector = sector;
  packet.count = n;
  packet.buffer = near_far(buf);
  int_regs r;
  if (how == 2) {
    r.eax = 0x7305;
    r.ecx = 0xFFFF;
    r.edx = uint8_t(disk_drive + 1);
    r.esi = 0;
    r.ebx = near_far(&packet).off;
    plat_int(0x21, r);
    return !r.cf() && uint8_t(r.eax) != 0;  // a DOS without 7305h answers AL = 0
  }
  r.eax = disk_drive;
  if (how == 1) {
    r.ecx = 0xFFFF;
    r.ebx = near_far(&packet).off;
  } else {
    r.ecx = n;
    r.edx = sector;
    r.ebx = near_far(buf).off;
  }
  plat_int25(&r);
  return !r.cf();
}

bool disk_read(uint32_t sector, uint16_t n, uint8_t* buf) {
  return abs_read(sector, n, buf, disk_fat32 ? 2 : disk_large ? 1 : 0);
}

// The FAT entry of cluster c; 0 when the FAT cannot be read.
uint32_t fat_entry(uint32_t c) {
  uint32_t at = fat_bits == 12 ? c + c / 2 : fat_bits == 16 ? c * 2 : c * 4;
  uint32_t s = fat_start + at / bps;
  uint16_t in = uint16_t(at % bps);
  if (fat_loaded != s) {
    // Two sectors: a FAT12 entry may straddle them.
    if (!disk_read(s, 1, fat_buf) || !disk_read(s + 1, 1, fat_buf + bps)) return 0;
    fat_loaded = s;
  }
  if (fat_bits == 12) {
    uint16_t v = le16(fat_buf + in);
    v = c & 1 ? uint16_t(v >> 4) : uint16_t(v & 0x0FFF);
    return v >= 0xFF8 ? 0x0FFFFFFF : v;
  }
  if (fat_bits == 16) {
    uint16_t v = le16(fat_buf + in);
    return v >= 0xFFF8 ? 0x0FFFFFFF : v;
  }
  return le32(fat_buf + in) & 0x0FFFFFFF;
}

bool cluster_ok(uint32_t c) { return c >= 2 && c < clusters + 2; }
uint32_t cluster_sector(uint32_t c) { return data_start + (c - 2) * spc; }

// The 11-byte directory form of a name component ("DISC.ISO" -> "DISC    ISO").
bool fcb_form(const char* p, uint16_t n, uint8_t* out) {
  for (int i = 0; i < 11; ++i) out[i] = ' ';
  uint16_t i = 0, k = 0;
  for (; i < n && p[i] != '.'; ++i)
    if (k < 8) out[k++] = uint8_t(p[i]);
  if (i < n) ++i;
  for (k = 8; i < n; ++i)
    if (k < 11) out[k++] = uint8_t(p[i]);
  if (out[0] == 0xE5) out[0] = 0x05;
  return n > 0;
}

// Looks for name in the directory starting at cluster dir (0: the root);
// fills the entry's first cluster, attribute and size.
bool find_in_dir(uint32_t dir, const uint8_t* name, uint32_t* first, uint8_t* attr, uint32_t* size) {
  uint32_t c = dir;
  if (dir == 0 && disk_fat32) c = root_cluster;
  for (uint32_t walked = 0; walked <= clusters; ++walked) {
    uint32_t from, n;
    if (c == 0) {
      from = root_start, n = root_sectors;
    } else {
      if (!cluster_ok(c)) return false;
      from = cluster_sector(c), n = spc;
    }
    for (uint32_t s = 0; s < n; ++s) {
      if (!disk_read(from + s, 1, sec)) return false;
      for (uint16_t at = 0; at + 32 <= bps; at = uint16_t(at + 32)) {
        const uint8_t* e = sec + at;
        if (e[0] == 0) return false;
        if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08)) continue;
        bool same = true;
        for (int i = 0; i < 11; ++i) same = same && e[i] == name[i];
        if (!same) continue;
        *first = le16(e + 26) | (disk_fat32 ? uint32_t(le16(e + 20)) << 16 : 0);
        *attr = e[11];
        *size = le32(e + 28);
        return true;
      }
    }
    if (c == 0) return false;
    c = fat_entry(c);
  }
  return false;
}

// One READ request straight to the block driver, as the resident device
// sends it.
uint16_t driver_read(const image_unit& u, uint32_t sector, uint8_t* buf) {
  for (auto& b : block_req) b = 0;
  block_req[0] = 30;
  block_req[1] = u.disk_unit;
  block_req[2] = 4;
  block_req[13] = u.media;
  farptr to = near_far(buf);
  block_req[14] = uint8_t(to.off), block_req[15] = uint8_t(to.off >> 8);
  block_req[16] = uint8_t(to.seg), block_req[17] = uint8_t(to.seg >> 8);
  block_req[18] = 1;
  uint16_t w = sector < 0xFFFF ? uint16_t(sector) : uint16_t(0xFFFF);
  block_req[20] = uint8_t(w), block_req[21] = uint8_t(w >> 8);
  for (int i = 0; i < 4; ++i) block_req[26 + i] = uint8_t(sector >> (8 * i));
  plat_call_far(u.strategy, near_far(block_req));
  plat_call_far(u.interrupt, near_far(block_req));
  return uint16_t(block_req[3] | block_req[4] << 8);
}

// Where run i of the table lies in a block of `units` units.
uint16_t run_offset(uint8_t units, uint16_t i) {
  return uint16_t(__builtin_offsetof(image_dev, units) + units * sizeof(image_unit) + i * sizeof(image_run));
}

// Finds the file at path and fills u and its runs (from pool[first], at
// most room of them, run `first` of the table of a block of `units` units);
// refuses it otherwise.
void resolve(const char* path, image_unit& u, uint16_t first, uint16_t room, uint8_t units, farptr cds,
             uint8_t cds_size) {
  // Through DOS: it exists, it is a file, on a local drive, large enough,
  // and sector 16 holds a volume descriptor.
  int_regs r = dos(0x3D00, 0, 0, near_far(path).off);
  if (r.cf()) {
    uint16_t e = uint16_t(r.eax);
    refuse(path, e == 2 || e == 3 ? reason_missing : "cannot be opened");
  }
  uint16_t h = uint16_t(r.eax);
  r = dos(0x4400, h);
  uint16_t info = uint16_t(r.edx);
  const char* why = nullptr;
  uint32_t size = 0;
  bool head_read = false;
  if (info & 0x0080) {
    why = "is a device, not a file";
  } else if (info & 0x8000) {
    why = "is on a network or CD-ROM drive";
  } else {
    r = dos(0x4202, h);
    size = uint32_t(r.eax & 0xFFFF) | (r.edx & 0xFFFF) << 16;
    dos(0x4200, h, 0, 0x8000);
    r = dos(0x3F00, h, sizeof head, near_far(head).off);
    head_read = !r.cf() && uint16_t(r.eax) == sizeof head;
  }
  dos(0x3E00, h);
  if (why) refuse(path, why);
  bool iso = head[0] == 1 && head[1] == 'C' && head[2] == 'D' && head[3] == '0' && head[4] == '0' && head[5] == '1';
  bool hs = head[8] == 1 && head[9] == 'C' && head[10] == 'D' && head[11] == 'R' && head[12] == 'O' && head[13] == 'M';
  if (!head_read || size < 17u * 2048 || !(iso || hs)) refuse(path, "is not an ISO 9660 or High Sierra image");
  disk_drive = uint8_t(info & 0x3F);

  // The drive's DPB names its block device driver.
  farptr e = far_add(cds, uint16_t(disk_drive * cds_size));
  if (far_rd16(far_add(e, cds_flags)) & cds_network) refuse(path, "is on a network or CD-ROM drive");
  farptr dpb = far_rd_ptr(far_add(e, 0x45));
  if (far_null(dpb) || far_rd8(dpb) != disk_drive) refuse(path, "is on a drive without a block device");
  uint16_t k = cds_size == 88 ? 1 : 0;  // the DOS 4 DPB has a word for the FAT's size
  farptr dev = far_rd_ptr(far_add(dpb, uint16_t(0x12 + k)));
  if (far_null(dev) || (far_rd16(far_add(dev, 4)) & 0x8000)) refuse(path, "is on a drive without a block device");
  u.strategy = farptr{far_rd16(far_add(dev, 6)), dev.seg};
  u.interrupt = farptr{far_rd16(far_add(dev, 8)), dev.seg};
  u.disk_unit = far_rd8(far_add(dpb, 1));
  u.media = far_rd8(far_add(dpb, uint16_t(0x16 + k)));
  bps = far_rd16(far_add(dpb, 2));
  if (bps != 512 && bps != 1024 && bps != 2048) refuse(path, "is on a disk whose sectors are not 512 to 2048 bytes");
  u.bytes = bps;
  u.shift = bps == 512 ? 2 : bps == 1024 ? 1 : 0;

  // Where it lies: DOS's buffers written out first, then the boot sector,
  // the directories and the FAT read as DOS left them on the disk.
  r = int_regs{};
  r.eax = 0x6000;
  r.esi = near_far(path).off;
  r.edi = near_far(truename).off;
  r.es = near_far(truename).seg;
  plat_int(0x21, r);
  if (r.cf() || truename[0] != 'A' + disk_drive || truename[1] != ':' || truename[2] != '\\')
    refuse(path, "cannot be found on its disk");
  dos(0x0D00);
  disk_fat32 = disk_large = false;
  fat_loaded = 0xFFFFFFFF;
  int how = 0;
  while (how < 3 && !(abs_read(0, 1, sec, how) && le16(sec + 11) == bps)) ++how;
  if (how == 3) refuse(path, "cannot be read from its disk");
  spc = sec[13];
  uint32_t reserved = le16(sec + 14), fats = sec[16], roots = le16(sec + 17);
  uint32_t total = le16(sec + 19) ? le16(sec + 19) : le32(sec + 32);
  uint32_t fat_size = le16(sec + 22) ? le16(sec + 22) : le32(sec + 36);
  if (!spc || (spc & (spc - 1)) || !reserved || !fats || !fat_size) refuse(path, "is on a disk that is not FAT");
  fat_start = reserved;
  root_start = reserved + fats * fat_size;
  root_sectors = (roots * 32 + bps - 1) / bps;
  data_start = root_start + root_sectors;
  if (total <= data_start) refuse(path, "is on a disk that is not FAT");
  clusters = (total - data_start) / spc;
  fat_bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  disk_fat32 = fat_bits == 32;
  disk_large = total > 0xFFFF;
  root_cluster = disk_fat32 ? le32(sec + 44) : 0;
  if (disk_fat32 && how != 2 && !abs_read(0, 1, sec, 2)) disk_fat32 = false, disk_large = true;

  // The path, component by component from the root.
  uint32_t cluster = 0, found_size = 0;
  uint8_t attr = 0x10;
  const char* p = truename + 3;
  while (*p) {
    const char* q = p;
    while (*q && *q != '\\') ++q;
    uint8_t name[11];
    if (!(attr & 0x10) || !fcb_form(p, uint16_t(q - p), name) ||
        !find_in_dir(cluster, name, &cluster, &attr, &found_size))
      refuse(path, "cannot be found on its disk");
    p = *q ? q + 1 : q;
  }
  if ((attr & 0x10) || found_size != size) refuse(path, "cannot be found on its disk");

  // The clusters, as runs of consecutive sectors.
  u.cd_sectors = size / 2048;
  u.most = uint8_t(0xF000u / bps);
  uint32_t lead = u.cd_sectors + 150;
  u.leadout = lead % 75 | (lead / 75 % 60) << 8 | (lead / 4500) << 16;
  uint32_t need = u.cd_sectors << u.shift;
  uint16_t runs = 0;
  uint32_t have = 0;
  uint32_t c = cluster;
  while (have < need) {
    if (!cluster_ok(c)) refuse(path, "has damaged clusters on its disk");
    uint32_t s = cluster_sector(c);
    uint32_t n = need - have < spc ? need - have : spc;
    image_run* last = runs ? &pool[first + runs - 1] : nullptr;
    if (last && last->sector + last->count == s && last->count + n <= 0xFFFF) {
      last->count = uint16_t(last->count + n);
    } else {
      if (runs >= room || first + runs >= pool_runs) refuse(path, "is in too many pieces on its disk");
      pool[first + runs++] = image_run{s, uint16_t(n)};
    }
    have += n;
    if (have < need) c = fat_entry(c);
  }

  // The sectors must read the same through the disk's driver as through
  // DOS (not so on a drive that DOS reads through another layer).
  uint32_t at = 16u << u.shift, base = 0;
  uint16_t i = 0;
  while (at - base >= pool[first + i].count) base += pool[first + i++].count;
  uint16_t st = driver_read(u, pool[first + i].sector + (at - base), sec);
  bool same = !(st & status_error);
  for (int j = 0; j < 16 && same; ++j) same = sec[j] == head[j];
  if (!same) refuse(path, "does not read through its disk's driver as through DOS");
  u.run_at = run_offset(units, first);
  u.run_end = run_offset(units, uint16_t(first + runs));
  u.status = 0x0202;  // door closed, unlocked; sector numbers and Red Book addresses
  u.changed = 1;      // not changed
  u.tracks[0] = u.tracks[1] = 1;
}

}  // namespace

namespace {

// 150Dh and 1501h of the resident copy: the letters and, in the same
// order, each one's sub-unit and device header.
TRANSIENT uint8_t letters[26];
TRANSIENT uint8_t units_list[26 * 5];

bool image_letter(uint16_t drive, farptr* dev, uint8_t* unit) {
  int_regs r;
  r.eax = 0x1500;
  r.ebx = 0;
  r.flags = 0;
  plat_int(0x2F, r);
  uint16_t n = uint16_t(r.ebx);
  if (n == 0 || n > 26) return false;
  r = int_regs{};
  r.eax = 0x150D;
  r.es = near_far(letters).seg;
  r.ebx = near_far(letters).off;
  plat_int(0x2F, r);
  r = int_regs{};
  r.eax = 0x1501;
  r.es = near_far(units_list).seg;
  r.ebx = near_far(units_list).off;
  plat_int(0x2F, r);
  for (uint16_t i = 0; i < n; ++i) {
    if (letters[i] != drive) continue;
    const uint8_t* e = units_list + i * 5;
    farptr h = farptr{le16(e + 1), le16(e + 3)};
    // The image device of a copy of this program: its name, and its
    // strategy entry where its block has it.
    const char name[] = "VTXIMG  ";
    bool same =
        !far_null(h) && far_rd16(far_add(h, 6)) == uint16_t(h.off + __builtin_offsetof(image_dev, strategy_stub));
    for (int k = 0; k < 8 && same; ++k) same = far_rd8(far_add(h, uint16_t(10 + k))) == uint8_t(name[k]);
    if (!same || e[0] >= far_rd8(far_add(h, __builtin_offsetof(image_dev, unit_count)))) return false;
    *dev = h;
    *unit = e[0];
    return true;
  }
  return false;
}

// The resident copy's drive record of the letter: its media check asks the
// driver at once, whatever the clock says (the copy is this program, its
// drive table where this one's is).
void ask_at_once(farptr dev, uint16_t drive) {
  for (uint16_t k = 0; k < max_drives; ++k) {
    farptr rec = mkfar(dev.seg, uint16_t(near_far(drive_table).off + k * sizeof(drive_rec)));
    if (far_rd16(far_add(rec, __builtin_offsetof(drive_rec, drive_no))) != drive) continue;
    far_wr32(far_add(rec, __builtin_offsetof(drive_rec, media_tick)), 0);
    return;
  }
}

}  // namespace

bool image_change_wanted() {
  for (uint8_t i = 0; i < count; ++i)
    if (!paths[i][0]) return true;
  return false;
}

void image_change(uint16_t drive, farptr cds, uint8_t cds_size) {
  farptr dev;
  uint8_t unit;
  if (count != 1 || !image_letter(drive, &dev, &unit)) return;
  farptr at = far_add(dev, uint16_t(__builtin_offsetof(image_dev, units) + unit * sizeof(image_unit)));
  image_unit now;
  far_copy_from(&now, at, sizeof now);
  char letter[] = "drive ?:";
  letter[6] = char('A' + drive);
  if (!paths[0][0]) {
    // Out: the next media check sees the change, then no disc.
    now.cd_sectors = 0;
    now.status = 0x0A02;
    now.changed = 0xFF;
    far_copy_to(at, &now, sizeof now);
    ask_at_once(dev, drive);
    print_str("No disc in ");
    print_str(letter);
    print_str("\r\n");
    plat_exit(0);
  }
  image_unit u;
  uint8_t units_there = far_rd8(far_add(dev, __builtin_offsetof(image_dev, unit_count)));
  uint16_t first = uint16_t((now.run_at - run_offset(units_there, 0)) / sizeof(image_run));
  resolve(paths[0], u, 0, now.run_room, units_there, cds, cds_size);
  uint16_t run_bytes = uint16_t(u.run_end - u.run_at);
  u.run_at = run_offset(units_there, first);
  u.run_end = uint16_t(u.run_at + run_bytes);
  u.run_room = now.run_room;
  u.changed = 0xFF;
  // No disc while the runs change, then the new one.
  now.cd_sectors = 0;
  now.status = 0x0A02;
  far_copy_to(at, &now, sizeof now);
  far_copy_to(far_add(dev, u.run_at), pool, run_bytes);
  far_copy_to(at, &u, sizeof u);
  ask_at_once(dev, drive);
  image_announce(0, drive);
  plat_exit(0);
}

bool image_option(const char* value, uint16_t length) {
  if (count >= max_images || length >= path_max) return false;
  for (uint16_t i = 0; i < length; ++i) paths[count][i] = value[i];
  paths[count][length] = 0;
  ++count;
  return true;
}

uint8_t image_count() { return count; }

void image_announce(uint8_t i, uint16_t drive_no) {
  print_str("Image ");
  print_str(paths[i]);
  char on[] = " on drive ?:\r\n";
  on[10] = char('A' + drive_no);
  print_str(on);
}

void image_resolve_all(farptr cds, uint8_t cds_size) {
  pool_used = 0;
  for (uint8_t i = 0; i < count; ++i) {
    uint16_t room = uint16_t(pool_runs - pool_used);
    resolve(paths[i], units[i], pool_used, room, count, cds, cds_size);
    // Room for a later, more scattered disc in this unit.
    uint16_t runs = uint16_t((units[i].run_end - units[i].run_at) / sizeof(image_run));
    uint16_t keep = runs < min_image_runs ? min_image_runs : runs;
    if (keep > room) keep = room;
    units[i].run_room = keep;
    pool_used = uint16_t(pool_used + keep);
  }
}

uint16_t image_bytes() {
  return uint16_t(sizeof(image_dev) + count * sizeof(image_unit) + pool_used * sizeof(image_run) +
                  plat_image_code_size());
}

uint16_t image_place(uint16_t at, uint8_t idx) {
  uint16_t bytes = image_bytes();
  uint16_t block = uint16_t(bytes - plat_image_code_size());
  auto* d = static_cast<image_dev*>(plat_image_area(at, bytes));
  void* entry =
      plat_place_image_code(reinterpret_cast<uint8_t*>(d) + block, reinterpret_cast<const void*>(&image_interrupt));
  for (auto& b : d->header) b = 0;
  d->header[0] = d->header[1] = d->header[2] = d->header[3] = 0xFF;
  d->header[4] = 0x00, d->header[5] = 0xC8;  // character device, IOCTL, open/close
  uint16_t s = near_far(d->strategy_stub).off, n = near_far(d->interrupt_stub).off;
  d->header[6] = uint8_t(s), d->header[7] = uint8_t(s >> 8);
  d->header[8] = uint8_t(n), d->header[9] = uint8_t(n >> 8);
  const char name[] = "VTXIMG  ";
  for (int i = 0; i < 8; ++i) d->header[10 + i] = uint8_t(name[i]);
  d->header[21] = count;
  d->request = farptr{0, 0};
  d->self = farptr{0, 0};
  // The READ request's fields that never change: length 30, command 04h.
  d->disk_req = image_disk_req{};
  d->disk_req.length = 30;
  d->disk_req.command = 4;
  // Where the answers to IOCTL input lie: the control block's byte, its
  // bytes, and where they come from.
  constexpr uint8_t unit = image_answer_in_unit, disc = image_answer_needs_disc;
  constexpr uint8_t fixed = __builtin_offsetof(image_dev, fixed);
  for (auto& a : d->answers) a = image_answer{0, 0, 0};
  d->answers[0] = image_answer{1, 4, __builtin_offsetof(image_dev, self)};
  d->answers[1] = image_answer{2, 4, fixed + 2};
  d->answers[6] = image_answer{1 | unit, 4, __builtin_offsetof(image_unit, status)};
  d->answers[7] = image_answer{2, 2, fixed};
  d->answers[8] = image_answer{1 | unit | disc, 4, __builtin_offsetof(image_unit, cd_sectors)};
  d->answers[9] = image_answer{1 | unit, 1, __builtin_offsetof(image_unit, changed)};
  d->answers[10] = image_answer{1 | unit | disc, 6, __builtin_offsetof(image_unit, tracks)};
  d->answers[11] = image_answer{2 | disc, 5, fixed + 5};
  const uint8_t fixed_bytes[10] = {0x00, 0x08, 0, 0, 0, 0, 0x02, 0x00, 0x00, 0x41};
  for (int i = 0; i < 10; ++i) d->fixed[i] = fixed_bytes[i];
  d->unit_count = count;
  for (uint8_t i = 0; i < count; ++i) d->units[i] = units[i];
  image_run* runs = image_runs(d);
  for (uint16_t i = 0; i < pool_used; ++i) runs[i] = pool[i];
  plat_image_entries(d->strategy_stub, d->interrupt_stub, &d->request, d, entry, private_sp, &busy_flag);
  driver_rec& r = driver_table[idx];
  r.strategy_entry = near_far(d->strategy_stub);
  r.interrupt_entry = near_far(d->interrupt_stub);
  r.unit_count = count;
  r.dev_header = near_far(d->header);
  return bytes;
}
