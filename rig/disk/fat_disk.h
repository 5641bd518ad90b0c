// A hard disk of the simulated PC: a FAT12, FAT16 or FAT32 file system in
// an image file (made with mkfs.fat and mtools), served by a block device
// driver "loaded from CONFIG.SYS" whose strategy and interrupt entries are
// host gates. DOS reads it for its own file calls, INT 25h and INT 21h
// 7305h; a program that sends READ requests to the driver itself (through
// the drive parameter block) reaches the same sectors. Every request to the
// driver is logged.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rig/core/machine.h"

namespace rig {

// The file system of an image, as its boot sector describes it.
struct fat_geometry {
  uint16_t bytes_per_sector = 0;
  uint8_t sectors_per_cluster = 0;
  uint16_t reserved = 0;  // sectors before the first FAT
  uint8_t fats = 0;
  uint16_t root_entries = 0;  // 0 on FAT32
  uint32_t total_sectors = 0;
  uint32_t fat_sectors = 0;
  uint32_t root_cluster = 0;  // FAT32 only
  uint8_t media = 0;
  uint32_t root_sector = 0;  // first sector of the fixed root directory (FAT12/16)
  uint32_t data_sector = 0;  // first sector of cluster 2
  uint32_t clusters = 0;     // data clusters
  int bits = 0;              // 12, 16 or 32
};

// A file or directory found on the disk.
struct fat_entry {
  std::string name;  // 8.3, as DOS shows it ("DISC.ISO")
  uint8_t attr = 0;
  uint32_t cluster = 0;
  uint32_t size = 0;
  size_t at = 0;  // byte offset of its directory entry in the image
};

// One logged request to the block device driver.
struct disk_request {
  uint8_t unit = 0;
  uint8_t command = 0;
  uint32_t start = 0;  // READ: the first sector (32-bit field when 14h holds FFFFh)
  uint16_t count = 0;  // READ: sectors asked for
  uint32_t transfer = 0;
  uint16_t status = 0;
  bool operator==(const disk_request&) const = default;
};

class fat_disk {
 public:
  // Reads the image; throws std::runtime_error with a one-line reason when
  // it holds no FAT file system this model reads.
  explicit fat_disk(std::vector<uint8_t> image);
  static fat_disk from_file(const std::string& path);

  const fat_geometry& geometry() const { return g_; }
  uint32_t sectors() const { return uint32_t(image_.size() / g_.bytes_per_sector); }
  const uint8_t* sector(uint32_t n) const { return image_.data() + size_t(n) * g_.bytes_per_sector; }

  // The FAT entry of a cluster; the cluster chain of a file from its first
  // cluster (stops at an end mark, a free or bad cluster, or a loop).
  uint32_t fat_next(uint32_t cluster) const;
  std::vector<uint32_t> chain(uint32_t first) const;
  uint32_t cluster_sector(uint32_t cluster) const { return g_.data_sector + (cluster - 2) * g_.sectors_per_cluster; }

  // Looks up a path below the root ("IMG\DISC.ISO", upper case, no drive);
  // nothing when a part is missing.
  std::optional<fat_entry> lookup(const std::string& path) const;
  std::vector<fat_entry> list(uint32_t dir_cluster) const;  // 0: the root
  std::vector<uint8_t> read(const fat_entry& e) const;
  // How many runs of consecutive clusters a file's data lies in.
  size_t fragments(const fat_entry& e) const;
  // Lays a file's data out backwards over the clusters it holds, so that no
  // two of them follow each other on the disk: as many pieces as clusters.
  void scatter(const fat_entry& e);

  // The block device driver: its header (attribute 0002h: a block device
  // that takes 32-bit sector numbers, one unit) at seg:0000, its gates
  // behind it. It serves READ (04h) from the image, answers media check
  // (01h) "unchanged" and every other command "unknown command" (8103h).
  void place_driver(machine& m, uint16_t seg);
  static constexpr uint16_t paras_needed = 4;
  uint16_t header_seg() const { return seg_; }
  std::vector<disk_request> log;
  size_t reads() const;
  // Every READ whose sectors reach this sector fails with 8100h |
  // fail_error and transfers nothing; -1: none.
  int64_t fail_sector = -1;
  uint8_t fail_error = 0x02;

 private:
  std::vector<uint8_t> dir_bytes(uint32_t dir_cluster, std::vector<size_t>* slots = nullptr) const;
  void set_fat(uint32_t cluster, uint32_t value);
  void interrupt();
  std::vector<uint8_t> image_;
  fat_geometry g_;
  machine* m_ = nullptr;
  uint16_t seg_ = 0;
  uint32_t request_ = 0;
};

}  // namespace rig
