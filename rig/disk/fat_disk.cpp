// The FAT disk of the simulated PC and its block device driver.
#include "rig/disk/fat_disk.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace rig {

namespace {

std::string hex_addr(uint32_t a) {
  char t[12];
  std::snprintf(t, sizeof t, "%05X", unsigned(a));
  return t;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | uint32_t(le16(p + 2)) << 16; }

constexpr uint8_t cmd_media_check = 0x01, cmd_read = 0x04;
constexpr uint16_t st_done = 0x0100, st_error = 0x8000;

// "NAME    EXT" of a directory entry as DOS shows it: "NAME.EXT".
std::string shown_name(const uint8_t* d) {
  std::string base(reinterpret_cast<const char*>(d), 8), ext(reinterpret_cast<const char*>(d + 8), 3);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  if (!base.empty() && base[0] == 0x05) base[0] = char(0xE5);
  return ext.empty() ? base : base + "." + ext;
}
}  // namespace

// Fields are read up to offset 511, hence the size test first. An image that fails a check throws
// before the object exists.
fat_disk::fat_disk(std::vector<uint8_t> image) : image_(std::move(image)) {
  if (image_.size() < 512) throw std::runtime_error("not a FAT disk image: shorter than one sector");
  const uint8_t* b = image_.data();
  g_.bytes_per_sector = le16(b + 11);
  g_.sectors_per_cluster = b[13];
  g_.reserved = le16(b + 14);
  g_.fats = b[16];
  g_.root_entries = le16(b + 17);
  g_.total_sectors = le16(b + 19) ? le16(b + 19) : le32(b + 32);
  g_.media = b[21];
  g_.fat_sectors = le16(b + 22) ? le16(b + 22) : le32(b + 36);
  uint16_t bps = g_.bytes_per_sector;
  uint8_t spc = g_.sectors_per_cluster;
  if ((bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) || !spc || (spc & (spc - 1)) || !g_.reserved ||
      !g_.fats || !g_.fat_sectors || le16(b + 510) != 0xAA55)
    throw std::runtime_error("not a FAT disk image: no boot sector with a BIOS parameter block");
  // Rounds up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes, and FAT32's
  // 0 entries give 0.
  uint32_t root_sectors = (uint32_t(g_.root_entries) * 32 + bps - 1) / bps;
  g_.root_sector = g_.reserved + g_.fats * g_.fat_sectors;
  g_.data_sector = g_.root_sector + root_sectors;
  if (g_.total_sectors <= g_.data_sector || uint64_t(g_.total_sectors) * bps > image_.size())
    throw std::runtime_error("not a FAT disk image: the file is shorter than its file system");
  g_.clusters = (g_.total_sectors - g_.data_sector) / spc;
  // The cluster count alone decides the FAT type: 4084 clusters is FAT12, 4085 is FAT16, 65525 is
  // FAT32.
  g_.bits = g_.clusters < 4085 ? 12 : g_.clusters < 65525 ? 16 : 32;
  if (g_.bits == 32) {
    if (g_.root_entries) throw std::runtime_error("not a FAT disk image: FAT32 with a fixed root directory");
    g_.root_cluster = le32(b + 44);
  }
}

fat_disk fat_disk::from_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return fat_disk(std::move(bytes));
}

// Gives FFFFFFFFh for an end mark and for an entry past the end of the FAT. Free and bad marks
// come back as stored; chain() stops on them because they fall outside its cluster range.
uint32_t fat_disk::fat_next(uint32_t c) const {
  const uint8_t* fat = sector(g_.reserved);
  size_t fat_bytes = size_t(g_.fat_sectors) * g_.bytes_per_sector;
  if (g_.bits == 12) {
    // Two entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12 bits of the
    // word; cluster 3 starts at byte 4 and takes the high 12.
    size_t at = c + c / 2;
    if (at + 1 >= fat_bytes) return 0xFFFFFFFF;
    uint16_t v = le16(fat + at);
    v = c & 1 ? v >> 4 : v & 0x0FFF;
    return v >= 0xFF8 ? 0xFFFFFFFF : v;
  }
  if (g_.bits == 16) {
    if (size_t(c) * 2 + 1 >= fat_bytes) return 0xFFFFFFFF;
    uint16_t v = le16(fat + size_t(c) * 2);
    return v >= 0xFFF8 ? 0xFFFFFFFF : v;
  }
  if (size_t(c) * 4 + 3 >= fat_bytes) return 0xFFFFFFFF;
  uint32_t v = le32(fat + size_t(c) * 4) & 0x0FFFFFFF;
  return v >= 0x0FFFFFF8 ? 0xFFFFFFFF : v;
}

std::vector<uint32_t> fat_disk::chain(uint32_t first) const {
  std::vector<uint32_t> out;
  std::set<uint32_t> seen;
  // insert() fails on a cluster already visited, so a looped chain ends instead of running
  // forever. A first cluster of 0, as an empty file has, gives an empty chain.
  for (uint32_t c = first; c >= 2 && c < g_.clusters + 2 && seen.insert(c).second; c = fat_next(c)) out.push_back(c);
  return out;
}

// slots, when given, gets the image offset of each 32-byte entry, so that list() can record where
// an entry lies even when the directory spans scattered clusters.
std::vector<uint8_t> fat_disk::dir_bytes(uint32_t dir_cluster, std::vector<size_t>* slots) const {
  std::vector<uint8_t> out;
  auto add = [&](size_t from, size_t n) {
    out.insert(out.end(), image_.begin() + std::ptrdiff_t(from), image_.begin() + std::ptrdiff_t(from + n));
    if (slots)
      for (size_t i = 0; i < n; i += 32) slots->push_back(from + i);
  };
  if (dir_cluster == 0 && g_.bits != 32) {
    add(size_t(g_.root_sector) * g_.bytes_per_sector, size_t(g_.root_entries) * 32);
    return out;
  }
  size_t cluster_bytes = size_t(g_.sectors_per_cluster) * g_.bytes_per_sector;
  for (uint32_t c : chain(dir_cluster ? dir_cluster : g_.root_cluster))
    add(size_t(cluster_sector(c)) * g_.bytes_per_sector, cluster_bytes);
  return out;
}

std::vector<fat_entry> fat_disk::list(uint32_t dir_cluster) const {
  std::vector<fat_entry> out;
  std::vector<size_t> slots;
  std::vector<uint8_t> d = dir_bytes(dir_cluster, &slots);
  for (size_t i = 0; i + 32 <= d.size(); i += 32) {
    const uint8_t* e = d.data() + i;
    if (e[0] == 0) break;
    if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08)) continue;  // deleted, long name part, label
    fat_entry f;
    f.name = shown_name(e);
    f.attr = e[11];
    f.cluster = le16(e + 26) | (g_.bits == 32 ? uint32_t(le16(e + 20)) << 16 : 0);
    f.size = le32(e + 28);
    f.at = slots[i / 32];
    out.push_back(f);
  }
  return out;
}

// Walks down from a made-up root entry with cluster 0, so an empty path returns the root itself.
// Empty parts are skipped, and names must match exactly, case included.
std::optional<fat_entry> fat_disk::lookup(const std::string& path) const {
  fat_entry cur;
  cur.attr = 0x10;
  cur.cluster = 0;
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('\\', at);
    std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? path.size() : slash + 1;
    if (part.empty()) continue;
    if (!(cur.attr & 0x10)) return std::nullopt;
    bool found = false;
    for (const fat_entry& e : list(cur.cluster))
      if (e.name == part) {
        cur = e, found = true;
        break;
      }
    if (!found) return std::nullopt;
  }
  return cur;
}

// Copies whole clusters and then trims to e.size: 3000 bytes in 2048-byte clusters copies 4096 and
// drops 1096. A chain too short for the size gives fewer bytes than e.size.
std::vector<uint8_t> fat_disk::read(const fat_entry& e) const {
  std::vector<uint8_t> out;
  size_t cluster_bytes = size_t(g_.sectors_per_cluster) * g_.bytes_per_sector;
  for (uint32_t c : chain(e.cluster)) {
    if (out.size() >= e.size) break;
    const uint8_t* p = sector(cluster_sector(c));
    out.insert(out.end(), p, p + cluster_bytes);
  }
  if (out.size() > e.size) out.resize(e.size);
  return out;
}

size_t fat_disk::fragments(const fat_entry& e) const {
  std::vector<uint32_t> c = chain(e.cluster);
  // Each step that does not go to the next cluster starts a new run: chain 5, 6, 9 gives 2.
  size_t n = c.empty() ? 0 : 1;
  for (size_t i = 1; i < c.size(); ++i)
    if (c[i] != c[i - 1] + 1) ++n;
  return n;
}

// Writes the entry in every FAT copy, so that they agree on it.
void fat_disk::set_fat(uint32_t c, uint32_t v) {
  for (uint8_t k = 0; k < g_.fats; ++k) {
    uint8_t* fat = image_.data() + (size_t(g_.reserved) + size_t(k) * g_.fat_sectors) * g_.bytes_per_sector;
    if (g_.bits == 12) {
      uint8_t* p = fat + c + c / 2;
      uint16_t old = uint16_t(p[0] | p[1] << 8);
      // The neighbour's 4 bits in the shared byte must survive: writing 123h for odd cluster 3
      // over the word ABCDh gives 123Dh.
      uint16_t w = c & 1 ? uint16_t((old & 0x000F) | (v & 0xFFF) << 4) : uint16_t((old & 0xF000) | (v & 0xFFF));
      p[0] = uint8_t(w), p[1] = uint8_t(w >> 8);
    } else if (g_.bits == 16) {
      fat[size_t(c) * 2] = uint8_t(v), fat[size_t(c) * 2 + 1] = uint8_t(v >> 8);
    } else {
      uint8_t* p = fat + size_t(c) * 4;
      uint32_t w = (uint32_t(p[3]) << 24 & 0xF0000000u) | (v & 0x0FFFFFFF);
      for (int i = 0; i < 4; ++i) p[i] = uint8_t(w >> (8 * i));
    }
  }
}

// Reverses the chain in place: a file in 5, 6, 7 ends up in 7, 6, 5, with its directory entry
// pointing at 7. e keeps the old first cluster, so look the file up again before passing it to
// read() or chain().
void fat_disk::scatter(const fat_entry& e) {
  std::vector<uint32_t> c = chain(e.cluster);
  if (c.size() < 2) return;
  size_t cb = size_t(g_.sectors_per_cluster) * g_.bytes_per_sector;
  // All data is copied out first, since the clusters written below are the same ones it is read
  // from.
  std::vector<uint8_t> data(c.size() * cb);
  for (size_t i = 0; i < c.size(); ++i) std::memcpy(data.data() + i * cb, sector(cluster_sector(c[i])), cb);
  std::vector<uint32_t> order(c.rbegin(), c.rend());  // file cluster i now lies in order[i]
  for (size_t i = 0; i < order.size(); ++i) {
    std::memcpy(image_.data() + size_t(cluster_sector(order[i])) * g_.bytes_per_sector, data.data() + i * cb, cb);
    set_fat(order[i], i + 1 < order.size() ? order[i + 1] : 0x0FFFFFFF);
  }
  uint8_t* d = image_.data() + e.at;
  d[26] = uint8_t(order[0]), d[27] = uint8_t(order[0] >> 8);
  if (g_.bits == 32) d[20] = uint8_t(order[0] >> 16), d[21] = uint8_t(order[0] >> 24);
}

size_t fat_disk::reads() const {
  size_t n = 0;
  // Failed READs count too, because interrupt() logs them with their command.
  for (const disk_request& q : log) n += q.command == cmd_read;
  return n;
}

// The gates capture this, so the disk must not be moved or destroyed while the machine can still
// call them.
void fat_disk::place_driver(machine& m, uint16_t seg) {
  m_ = &m;
  seg_ = seg;
  uint32_t h = lin(seg, 0);
  for (uint32_t i = 0; i < paras_needed * 16u; ++i) m.wr8(h + i, 0);
  constexpr uint16_t strategy_off = 0x16;
  constexpr uint16_t interrupt_off = strategy_off + gate_stub_size;
  m.wr32(h + 0x00, 0xFFFFFFFFu);
  m.wr16(h + 0x04, 0x0002);
  m.wr16(h + 0x06, strategy_off);
  m.wr16(h + 0x08, interrupt_off);
  m.wr8(h + 0x0A, 1);  // one unit
  m.place_gate(
      seg, strategy_off, gate_kind::retf,
      [this](cpu_regs& r) {
        // Only the request's address is kept here; the interrupt entry does the work, so the
        // strategy entry has to be called first.
        request_ = lin(r.es, r.bx());
        return gate_result::ret;
      },
      "disk strategy");
  m.place_gate(
      seg, interrupt_off, gate_kind::retf,
      [this](cpu_regs&) {
        interrupt();
        return gate_result::ret;
      },
      "disk interrupt");
}

// Serves the one request saved by the strategy gate, then writes its status word and logs it,
// failed or not. A guest_fault from the write guard leaves before both.
void fat_disk::interrupt() {
  machine& m = *m_;
  const uint32_t rq = request_;
  disk_request q;
  q.unit = m.rd8(rq + 1);
  q.command = m.rd8(rq + 2);
  uint16_t status = 0;
  if (q.unit != 0) {
    status = st_error | 0x01;
  } else if (q.command == cmd_media_check) {
    m.wr8(rq + 14, 1);  // unchanged: a hard disk
  } else if (q.command == cmd_read) {
    q.transfer = m.rd_far(rq + 14);
    q.count = m.rd16(rq + 18);
    q.start = m.rd16(rq + 20);
    if (q.start == 0xFFFF) q.start = m.rd32(rq + 26);
    // One past the last sector, in 64 bits so that a start near the 32-bit limit cannot wrap.
    // Start 100 with count 4 gives 104, so a fail_sector of 103 is hit and 104 is not.
    uint64_t end = uint64_t(q.start) + q.count;
    size_t bytes = size_t(q.count) * g_.bytes_per_sector;
    if (end > sectors()) {
      status = st_error | 0x08;
    } else if (fail_sector >= 0 && int64_t(q.start) <= fail_sector && fail_sector < int64_t(end)) {
      status = st_error | fail_error;
    } else if ((q.transfer & 0xF) + bytes > 0x10000 + 0xF) {
      // As bytes is a multiple of the sector size, the limit comes to 64 KiB at any alignment: 128
      // sectors of 512 bytes pass, 129 fail.
      status = st_error | 0x0C;  // more than one segment
    } else {
      // The host makes this copy, so the CPU backend's write hook does not see it; the guard has
      // to be asked here.
      if (m.guard_enabled && bytes && !m.write_allowed(q.transfer, uint32_t(bytes)))
        throw guest_fault("disk: READ of " + std::to_string(q.count) + " sectors to " + hex_addr(q.transfer) +
                          " would write outside the allowed ranges");
      m.write(q.transfer, sector(q.start), bytes);
    }
    if (status & st_error) m.wr16(rq + 18, 0);
  } else {
    status = st_error | 0x03;
  }
  // The done bit is set on errors too, which turns an unknown command into 8000h | 0100h | 03h =
  // 8103h.
  status |= st_done;
  m.wr16(rq + 3, status);
  q.status = status;
  log.push_back(q);
}

}  // namespace rig
