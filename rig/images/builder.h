// A small image builder: writes ISO 9660 and High Sierra images of 2048-byte
// sectors from a tree in memory, with knobs that produce the odd and the
// damaged discs the tests need.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rig {

struct iso_date {
  uint16_t year = 1996;
  uint8_t month = 7, day = 14, hour = 12, minute = 30, second = 0;
  int8_t gmt_offset = 0;  // 15-minute units (ISO 9660 only)
};

// A file or a directory of the tree. Names are written as given (the builder
// appends ";1" to file names without a version when the options say so).
struct iso_node {
  std::string name;
  bool dir = false;
  std::vector<uint8_t> data;       // a file's contents
  std::vector<iso_node> children;  // a directory's entries
  iso_date date;
  uint8_t flags = 0;     // extra file flags (01h hidden, 04h associated, ...)
  uint8_t ext_attr = 0;  // extended-attribute record length, in blocks, before the data

  static iso_node file(std::string name, std::string contents, iso_date d = {});
  static iso_node file(std::string name, std::vector<uint8_t> contents, iso_date d = {});
  static iso_node directory(std::string name, std::vector<iso_node> children = {}, iso_date d = {});
};

enum class iso_format { iso9660, high_sierra };

struct iso_options {
  iso_format format = iso_format::iso9660;
  std::string volume_id = "VANTORIX";
  std::string system_id, volume_set_id, publisher, preparer, application;
  // ISO 9660 only: file identifiers at offsets 702, 739 and 776 of the
  // primary descriptor (37 bytes each). High Sierra has copyright and
  // abstract only, at 726 and 758 (32 bytes each).
  std::string copyright_file, abstract_file, bibliographic_file;
  // The logical block size field of the descriptor; the layout always uses
  // 2048-byte blocks, so any other value (0 too) makes a damaged disc.
  uint16_t block_size_field = 2048;
  bool file_versions = true;  // append ";1" to file names without a ';'
  bool sort_entries = true;   // directory records (and path table siblings) in name order, as ISO 9660 wants
  iso_date volume_date;

  // Path tables.
  std::optional<uint32_t> path_table_size_field;  // written instead of the true size
  bool pad_odd_identifiers = true;                // pad byte after an odd-length identifier
  uint32_t path_table_gap = 0;  // zero bytes at the start of the table's first sector (moves every record)

  // Volume descriptors after the primary, in this order: type 2 writes a
  // supplementary descriptor (a copy of the primary with type 2), type 0 a
  // boot record, other types an empty descriptor of that type. The set
  // terminator follows them unless terminator is false.
  std::vector<uint8_t> extra_descriptors;
  bool terminator = true;
  uint32_t lead_in_sectors = 16;  // system area before the first descriptor (keep 16 for a readable disc)

  // Pads the image with zero sectors up to at least this many sectors.
  uint32_t min_sectors = 0;
};

struct iso_extent {
  uint32_t lba = 0;     // first block (of the extended-attribute record when there is one)
  uint32_t size = 0;    // data length in bytes
  uint32_t record = 0;  // byte offset in the image of the directory record that names it (0 for the root)
};

struct built_iso {
  std::vector<uint8_t> bytes;
  uint32_t path_table_l = 0, path_table_m = 0;  // blocks
  uint32_t path_table_size = 0;                 // true size in bytes
  std::vector<uint32_t> path_records;           // offset of each record within the type L table, in table order
  // Every node by its path: "/" for the root, "/DIR", "/DIR/FILE.TXT;1".
  std::map<std::string, iso_extent> where;
  uint32_t sectors() const { return uint32_t(bytes.size() / 2048); }
};

built_iso build_iso(const iso_node& root, const iso_options& opt = {});

// The disc the simulator's demo mounts: a README and a few directories of
// text files, label "VANTORIX_SAMPLE". sample_tree is its tree (file names
// without the ";1" the builder appends), for comparing what was copied off it.
iso_node sample_tree();
std::vector<uint8_t> build_sample_disc();

// Raw 2352-byte Mode 1 sectors (sync, header with the address of each
// sector, 2048 user bytes at offset 16, EDC/ECC left zero) from an image of
// 2048-byte sectors whose first sector lies at logical sector first_lba.
std::vector<uint8_t> to_raw_mode1(const std::vector<uint8_t>& cooked, uint32_t first_lba = 0);

}  // namespace rig
