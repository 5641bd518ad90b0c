// Writes ISO 9660 and High Sierra images from a tree in memory.
//
// Layout, in 2048-byte blocks: the system area (16 blocks), the primary
// descriptor, any extra descriptors, the set terminator, the type L path
// table, the type M path table, the directories in path-table order, then
// the files in the same order. Directory records never cross a block
// boundary; a directory takes as many blocks as its records need.
//
// The two formats differ in the primary descriptor (ISO 9660: "CD001" at 1,
// block size 128, path table size 132, type L table 140, type M 148, root
// record 156; High Sierra: the descriptor's own block number at 0, "CDROM"
// at 9, block size 136, path table size 140, type L 148, type M 164, root
// record 180), in directory records (ISO 9660: 7-byte date at 18, flags at
// 25; High Sierra: 6-byte date at 18, flags at 24) and in path table records
// (ISO 9660: name length, extended-attribute length, extent, parent, name;
// High Sierra: extent, extended-attribute length, name length, parent, name).
#include "rig/images/builder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace rig {

// Turns a tree of nodes into the bytes of a disc image. The static makers build the tree, and
// build_iso hands it to a writer whose constructor flattens it into a numbered directory list.
// build then gives every table, directory and file its block address before any byte is written,
// because path tables and directory records must name addresses of things that come later. The
// writer keeps plain pointers into the caller's tree, which must stay unchanged until build
// returns. At the end, to_raw_mode1 can wrap finished 2048-byte sectors into raw ones.
iso_node iso_node::file(std::string name, std::string contents, iso_date d) {
  return file(std::move(name), std::vector<uint8_t>(contents.begin(), contents.end()), d);
}

iso_node iso_node::file(std::string name, std::vector<uint8_t> contents, iso_date d) {
  iso_node n;
  n.name = std::move(name);
  n.data = std::move(contents);
  n.date = d;
  return n;
}

iso_node iso_node::directory(std::string name, std::vector<iso_node> children, iso_date d) {
  iso_node n;
  n.name = std::move(name);
  n.dir = true;
  n.children = std::move(children);
  n.date = d;
  return n;
}

namespace {

constexpr uint32_t block = 2048;

void le16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void be16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
// Writes the low half first, then the high half; the casts in le16 drop whatever lies above 16
// bits, so v needs no masking.
void le32(uint8_t* p, uint32_t v) { le16(p, v), le16(p + 2, v >> 16); }
void be32(uint8_t* p, uint32_t v) { be16(p, v >> 16), be16(p + 2, v); }
void both16(uint8_t* p, uint32_t v) { le16(p, v), be16(p + 2, v); }
// The little-endian copy comes first, the big-endian copy after it, eight bytes in all: 16 becomes
// 10 00 00 00 00 00 00 10 in hex.
void both32(uint8_t* p, uint32_t v) { le32(p, v), be32(p + 4, v); }

// Fills the whole field: a short string is padded with blanks, and a long one is cut at width
// without notice, so neighbouring fields are never overwritten.
void text(uint8_t* p, size_t width, const std::string& s) {
  for (size_t i = 0; i < width; ++i) p[i] = uint8_t(i < s.size() ? s[i] : ' ');
}

// "YYYYMMDDHHMMSScc" and, for ISO 9660, the GMT offset byte.
void long_date(uint8_t* p, const iso_date& d, bool iso) {
  char buf[20];
  // The remainders bound each number to its digit count, so the text is always 16 characters and
  // fits buf. 21 March 1996, 10:15:00 gives "1996032110150000"; the last two digits, hundredths of
  // a second, are fixed at zero.
  std::snprintf(buf, sizeof buf, "%04u%02u%02u%02u%02u%02u00", d.year % 10000u, d.month % 100u, d.day % 100u,
                d.hour % 100u, d.minute % 100u, d.second % 100u);
  std::memcpy(p, buf, 16);
  if (iso) p[16] = uint8_t(d.gmt_offset);
}

// An unspecified date is sixteen '0' characters, not zero bytes; only the offset byte of ISO 9660
// is a binary zero.
void blank_date(uint8_t* p, bool iso) {
  std::memset(p, '0', 16);
  if (iso) p[16] = 0;
}

// One directory in path table order. Its index in dirs_ plus one is its directory number on the
// disc, so the order must not change after collect.
struct dir_info {
  const iso_node* node;
  size_t parent;  // index in dirs (the root is its own parent)
  std::string path;
  std::vector<const iso_node*> entries;  // in record order
  // Both stay zero until build has laid the directories out. lba is the first block of the extent,
  // which is the extended-attribute record when there is one.
  uint32_t blocks = 0, lba = 0;
};

class writer {
 public:
  writer(const iso_node& root, const iso_options& o) : opt_(o), hs_(o.format == iso_format::high_sierra) {
    if (!root.dir) throw std::invalid_argument("the root of an image must be a directory");
    collect(root);
  }

  // Works once per writer, since it moves the results out. For the sample disc the descriptors
  // take blocks 16 and 17, the path tables 18 and 19, the six directories 20 to 25, and the files
  // start at 26.
  built_iso build() {
    // Descriptors.
    uint32_t next = opt_.lead_in_sectors;
    pvd_ = next++;
    for (size_t i = 0; i < opt_.extra_descriptors.size(); ++i) ++next;
    if (opt_.terminator) ++next;
    // Path tables: sizes first (they depend only on the names).
    uint32_t pt_size = 0;
    for (const auto& d : dirs_) pt_size += path_record_size(d);
    out_.path_table_size = pt_size;
    // The gap counts towards the blocks needed but not towards path_table_size. Both tables hold
    // records of the same sizes, so one block count serves for both.
    uint32_t pt_blocks = std::max<uint32_t>(1, (opt_.path_table_gap + pt_size + block - 1) / block);
    out_.path_table_l = next;
    next += pt_blocks;
    out_.path_table_m = next;
    next += pt_blocks;
    // Directories.
    for (auto& d : dirs_) {
      d.blocks = dir_blocks(d);
      d.lba = next;
      // Extended-attribute blocks come before the directory's own records and are only reserved
      // here; they stay zero.
      next += d.node->ext_attr + d.blocks;
    }
    // Files.
    for (const auto& d : dirs_)
      for (const iso_node* e : d.entries) {
        if (e->dir) continue;
        // An empty file without extended attributes takes no blocks, so it gets the same address
        // as whatever follows it.
        files_.push_back({e, next});
        next += e->ext_attr + uint32_t((e->data.size() + block - 1) / block);
      }
    // min_sectors can only lengthen the image, never cut it short.
    uint32_t total = std::max(next, opt_.min_sectors);
    // The zero fill matters: the writers below skip pad bytes, unused fields and the ends of
    // blocks, and rely on them being zero already. It must also come before any call to at().
    img_.assign(size_t(total) * block, 0);

    write_descriptors(total);
    write_path_table(out_.path_table_l, false);
    write_path_table(out_.path_table_m, true);
    for (size_t i = 0; i < dirs_.size(); ++i) write_directory(i);
    for (const auto& f : files_) {
      // The address of an empty file may equal the end of the image, where indexing img_ would be
      // out of range, so it is skipped.
      if (!f.node->data.empty())
        std::memcpy(&img_[(size_t(f.lba) + f.node->ext_attr) * block], f.node->data.data(), f.node->data.size());
    }
    out_.bytes = std::move(img_);
    return std::move(out_);
  }

 private:
  struct file_info {
    const iso_node* node;
    uint32_t lba;
  };

  // The identifier as recorded on the disc. Sorting, size calculation and writing must all go
  // through it, or the records would not fit the space reserved for them. Directories never get a
  // version.
  std::string id_of(const iso_node& n) const {
    if (!n.dir && opt_.file_versions && n.name.find(';') == std::string::npos) return n.name + ";1";
    return n.name;
  }

  // Walks the tree breadth first by appending to dirs_ while stepping through it. Path tables need
  // this order: parents come before children, and the children of one directory stand together in
  // entry order.
  void collect(const iso_node& root) {
    dirs_.push_back({&root, 0, "/", {}});
    for (size_t i = 0; i < dirs_.size(); ++i) {
      std::vector<const iso_node*> es;
      // The limit comes from the one-byte record length: 221 characters give 33 + 221 = 254, while
      // 222 would need a pad byte as well and reach 256.
      for (const auto& c : dirs_[i].node->children) {
        if (c.name.empty() || id_of(c).size() > 221)
          throw std::invalid_argument("name of 1 to 221 characters (with its version) needed: '" + c.name + "'");
        es.push_back(&c);
      }
      // By name, and the versions of one name from the highest down.
      auto before = [&](const iso_node* a, const iso_node* b) {
        std::string x = id_of(*a), y = id_of(*b);
        size_t i = x.find(';'), j = y.find(';');
        // Without a ';' the position is npos and substr yields the whole name. The version is
        // compared only when the names are equal, so "A.TXT;2" comes before "A.TXT;1".
        if (x.substr(0, i) != y.substr(0, j)) return x.substr(0, i) < y.substr(0, j);
        auto version = [](const std::string& s, size_t at) {
          return at == std::string::npos ? 0L : std::strtol(s.c_str() + at + 1, nullptr, 10);
        };
        return version(x, i) > version(y, j);
      };
      // The stable sort keeps entries that compare equal in the order the caller gave them. With
      // sorting off, the caller's order carries through to the records and the path tables.
      if (opt_.sort_entries) std::stable_sort(es.begin(), es.end(), before);
      dirs_[i].entries = es;
      // Copied out before the loop because push_back may move the elements of dirs_, which would
      // leave a reference into dirs_[i] dangling.
      std::string base = dirs_[i].path == "/" ? "/" : dirs_[i].path + "/";
      for (const iso_node* e : es)
        if (e->dir) dirs_.push_back({e, i, base + e->name, {}});
      // Parent numbers are 16-bit fields in the path table, and numbering starts at 1.
      if (dirs_.size() > 65535) throw std::invalid_argument("too many directories for a path table");
    }
  }

  // 33 fixed bytes plus the name, with a pad byte after an even-length name so that the record
  // length is even: "README.TXT;1" has 12 characters and needs 33 + 12 + 1 = 46 bytes.
  static uint32_t record_size(size_t name_len) { return uint32_t(33 + name_len + (name_len % 2 == 0 ? 1 : 0)); }

  // The root's identifier is a single zero byte, whatever its node is called. Padding here follows
  // odd lengths, unlike in directory records: the root takes 8 + 1 + 1 = 10 bytes, "DOCS" takes
  // 12.
  uint32_t path_record_size(const dir_info& d) const {
    size_t len = d.node == dirs_[0].node ? 1 : d.node->name.size();
    return uint32_t(8 + len + (len % 2 == 1 && opt_.pad_odd_identifiers ? 1 : 0));
  }

  uint32_t dir_blocks(const dir_info& d) const {
    // Starts after the two records for the directory itself and its parent, 34 bytes each. This
    // loop must place records exactly as put does in write_directory, or the directory would
    // outgrow its blocks.
    uint32_t pos = 2 * record_size(1);
    for (const iso_node* e : d.entries) {
      uint32_t n = record_size(id_of(*e).size());
      // A record that would cross the boundary moves to the next block: at 2030, a 46-byte record
      // goes to 2048. At 2002 it ends exactly on the boundary and stays.
      if (pos % block + n > block) pos = (pos / block + 1) * block;
      pos += n;
    }
    return (pos + block - 1) / block;
  }

  uint8_t* at(uint32_t lba) { return &img_[size_t(lba) * block]; }

  // Shared by directories and by the root record inside the descriptors. It does not write the pad
  // byte, though the length in the first byte includes it.
  void write_record(uint8_t* p, uint32_t extent, uint32_t size, const iso_date& d, uint8_t flags, uint8_t ext_attr,
                    const std::string& name) {
    uint32_t len = record_size(name.size());
    p[0] = uint8_t(len);
    p[1] = ext_attr;
    both32(p + 2, extent);
    both32(p + 10, size);
    // The year is stored as an offset from 1900 in one byte, so 1996 becomes 96.
    p[18] = uint8_t(d.year - 1900), p[19] = d.month, p[20] = d.day, p[21] = d.hour, p[22] = d.minute, p[23] = d.second;
    if (hs_) {
      p[24] = flags;
    } else {
      p[24] = uint8_t(d.gmt_offset);
      p[25] = flags;
    }
    // The volume sequence number: this is volume 1 of its set.
    both16(p + 28, 1);
    p[32] = uint8_t(name.size());
    std::memcpy(p + 33, name.data(), name.size());
  }

  void write_descriptor(uint32_t lba, uint8_t type, uint32_t total) {
    uint8_t* p = at(lba);
    if (hs_) {
      both32(p, lba);
      p[8] = type;
      std::memcpy(p + 9, "CDROM", 5);
      p[14] = 1;
    } else {
      p[0] = type;
      std::memcpy(p + 1, "CD001", 5);
      p[6] = 1;
    }
    // Other types, such as the terminator, end after the type, identifier and version; the rest of
    // their block stays zero.
    if (type != 1 && type != 2) return;
    const dir_info& root = dirs_[0];
    // The override changes only this field. The tables themselves are still written at their true
    // size.
    uint32_t pt_size = opt_.path_table_size_field.value_or(out_.path_table_size);
    if (hs_) {
      text(p + 16, 32, opt_.system_id);
      text(p + 48, 32, opt_.volume_id);
      both32(p + 88, total);
      both16(p + 128, 1);
      both16(p + 132, 1);
      both16(p + 136, opt_.block_size_field);
      both32(p + 140, pt_size);
      le32(p + 148, out_.path_table_l);
      be32(p + 164, out_.path_table_m);
      // The root's size is its whole blocks, not the bytes its records use. Its block address must
      // already be set by build.
      write_record(p + 180, root.lba, root.blocks * block, root.node->date, 0x02 | root.node->flags,
                   root.node->ext_attr, std::string(1, '\0'));
      text(p + 214, 128, opt_.volume_set_id);
      text(p + 342, 128, opt_.publisher);
      text(p + 470, 128, opt_.preparer);
      text(p + 598, 128, opt_.application);
      text(p + 726, 32, opt_.copyright_file);
      text(p + 758, 32, opt_.abstract_file);
      long_date(p + 790, opt_.volume_date, false);
      long_date(p + 806, opt_.volume_date, false);
      blank_date(p + 822, false);
      blank_date(p + 838, false);
      p[854] = 1;
    } else {
      text(p + 8, 32, opt_.system_id);
      text(p + 40, 32, opt_.volume_id);
      both32(p + 80, total);
      both16(p + 120, 1);
      both16(p + 124, 1);
      both16(p + 128, opt_.block_size_field);
      both32(p + 132, pt_size);
      le32(p + 140, out_.path_table_l);
      be32(p + 148, out_.path_table_m);
      write_record(p + 156, root.lba, root.blocks * block, root.node->date, 0x02 | root.node->flags,
                   root.node->ext_attr, std::string(1, '\0'));
      text(p + 190, 128, opt_.volume_set_id);
      text(p + 318, 128, opt_.publisher);
      text(p + 446, 128, opt_.preparer);
      text(p + 574, 128, opt_.application);
      text(p + 702, 37, opt_.copyright_file);
      text(p + 739, 37, opt_.abstract_file);
      text(p + 776, 37, opt_.bibliographic_file);
      long_date(p + 813, opt_.volume_date, true);
      long_date(p + 830, opt_.volume_date, true);
      blank_date(p + 847, true);
      blank_date(p + 864, true);
      p[881] = 1;
    }
  }

  void write_descriptors(uint32_t total) {
    uint32_t lba = pvd_;
    write_descriptor(lba++, 1, total);
    for (uint8_t t : opt_.extra_descriptors) write_descriptor(lba++, t, total);
    if (opt_.terminator) write_descriptor(lba, 255, total);
    // The root has no parent to name it, so its record is the one inside the primary descriptor:
    // with 16 lead-in sectors, 16 * 2048 + 156 = 32924 for ISO 9660.
    uint32_t root_rec = pvd_ * block + (hs_ ? 180 : 156);
    out_.where["/"] = {dirs_[0].lba, dirs_[0].blocks * block, root_rec};
  }

  // Called once per byte order. Only the type L pass fills path_records; the offsets, which
  // include the gap, are the same in both tables.
  void write_path_table(uint32_t lba, bool msb) {
    std::vector<uint8_t> t(out_.path_table_size + opt_.path_table_gap + 8, 0);
    uint32_t pos = opt_.path_table_gap;
    if (!msb) out_.path_records.clear();
    for (const auto& d : dirs_) {
      bool is_root = d.node == dirs_[0].node;
      std::string id = is_root ? std::string(1, '\0') : d.node->name;
      uint8_t* p = &t[pos];
      // Turns the index in dirs_ into a directory number, which starts at 1. The root is its own
      // parent and so gets 1.
      uint32_t parent = uint32_t(d.parent + 1);
      if (hs_) {
        msb ? be32(p, d.lba) : le32(p, d.lba);
        p[4] = d.node->ext_attr;
        p[5] = uint8_t(id.size());
      } else {
        p[0] = uint8_t(id.size());
        p[1] = d.node->ext_attr;
        msb ? be32(p + 2, d.lba) : le32(p + 2, d.lba);
      }
      msb ? be16(p + 6, parent) : le16(p + 6, parent);
      std::memcpy(p + 8, id.data(), id.size());
      if (!msb) out_.path_records.push_back(pos);
      pos += path_record_size(d);
    }
    // pos now equals the gap plus the table size, which is within the blocks build reserved.
    std::memcpy(at(lba), t.data(), pos);
  }

  void write_directory(size_t i) {
    const dir_info& d = dirs_[i];
    const dir_info& parent = dirs_[d.parent];
    uint32_t base = (d.lba + d.node->ext_attr) * block;
    uint32_t size = d.blocks * block;
    uint32_t pos = 0;
    // Places one record and returns its byte offset in the image, which ends up in out_.where.
    // Bytes skipped at the end of a block stay zero, and a zero length byte there tells a reader
    // to go on to the next block.
    auto put = [&](uint32_t extent, uint32_t len, const iso_date& date, uint8_t flags, uint8_t ea,
                   const std::string& name) {
      uint32_t n = record_size(name.size());
      if (pos % block + n > block) pos = (pos / block + 1) * block;
      write_record(&img_[base + pos], extent, len, date, flags, ea, name);
      uint32_t where = base + pos;
      pos += n;
      return where;
    };
    // The first two records stand for the directory itself and its parent, named by the single
    // bytes 0 and 1. For the root both describe the root.
    put(d.lba, size, d.node->date, uint8_t(0x02 | d.node->flags), d.node->ext_attr, std::string(1, '\0'));
    put(parent.lba, parent.blocks * block, parent.node->date, uint8_t(0x02 | parent.node->flags), parent.node->ext_attr,
        std::string(1, '\1'));
    std::string prefix = d.path == "/" ? "/" : d.path + "/";
    for (const iso_node* e : d.entries) {
      if (e->dir) {
        const dir_info* sub = nullptr;
        // Nodes are matched by address, not by name, so equal names in different directories
        // cannot be confused. collect has entered every subdirectory, so one is always found.
        for (const auto& x : dirs_)
          if (x.node == e) sub = &x;
        uint32_t r = put(sub->lba, sub->blocks * block, e->date, uint8_t(0x02 | e->flags), e->ext_attr, e->name);
        out_.where[prefix + e->name] = {sub->lba, sub->blocks * block, r};
      } else {
        uint32_t lba = 0;
        for (const auto& f : files_)
          if (f.node == e) lba = f.lba;
        std::string id = id_of(*e);
        uint32_t r = put(lba, uint32_t(e->data.size()), e->date, e->flags, e->ext_attr, id);
        // The key uses the identifier with its version, so a test looks up "/README.TXT;1" when
        // versions are appended.
        out_.where[prefix + id] = {lba, uint32_t(e->data.size()), r};
      }
    }
  }

  const iso_options& opt_;
  bool hs_;
  std::vector<dir_info> dirs_;
  std::vector<file_info> files_;
  std::vector<uint8_t> img_;
  built_iso out_;
  uint32_t pvd_ = 16;
};

}  // namespace

built_iso build_iso(const iso_node& root, const iso_options& opt) { return writer(root, opt).build(); }

iso_node sample_tree() {
  iso_date d{1996, 3, 21, 10, 15, 0, 0};
  std::string readme =
      "VANTORIX SAMPLE DISC\r\n"
      "====================\r\n"
      "\r\n"
      "This disc is built by the test rig. It holds a few directories of\r\n"
      "text files so that the demo can list and read them:\r\n"
      "\r\n"
      "  DOCS\\      notes on the disc formats the extension reads\r\n"
      "  DATA\\      a table of numbers that spans several sectors\r\n"
      "  DEEP\\      nested directories, four levels down\r\n";
  std::string formats =
      "ISO 9660 volumes keep their primary volume descriptor in logical\r\n"
      "sector 16, with the standard identifier CD001 at offset 1.\r\n"
      "High Sierra volumes keep CDROM at offset 9 of the same sector.\r\n";
  std::string intro =
      "The extension presents each CD-ROM drive as a network drive of DOS\r\n"
      "and reads its files through the device driver's READ LONG request.\r\n";
  std::string numbers;
  for (int i = 1; i <= 1000; ++i) {
    char line[40];
    // Each line is 26 bytes with its line end, so 1000 lines make 26000 bytes, or 13 blocks. The
    // largest cube, 1000000000, still fits a 32-bit int and its ten-digit column.
    std::snprintf(line, sizeof line, "%4d %8d %10d\r\n", i, i * i, i * i * i);
    numbers += line;
  }
  iso_node root = iso_node::directory(
      "",
      {iso_node::file("README.TXT", readme, d),
       iso_node::directory("DOCS", {iso_node::file("INTRO.TXT", intro, d), iso_node::file("FORMATS.TXT", formats, d)},
                           d),
       iso_node::directory("DATA", {iso_node::file("NUMBERS.TXT", numbers, d)}, d),
       iso_node::directory(
           "DEEP",
           {iso_node::directory(
               "LEVEL2", {iso_node::directory("LEVEL3", {iso_node::file("BOTTOM.TXT", "The bottom.\r\n", d)}, d)}, d)},
           d)},
      d);
  return root;
}

std::vector<uint8_t> build_sample_disc() {
  iso_date d{1996, 3, 21, 10, 15, 0, 0};
  iso_options o;
  o.volume_id = "VANTORIX_SAMPLE";
  o.publisher = "VANTORIX";
  o.application = "VANTORIX TEST RIG";
  // The version is spelled out because these fields are written as given, while the file's own
  // record gets its ";1" from id_of.
  o.copyright_file = "README.TXT;1";
  o.abstract_file = "README.TXT;1";
  o.volume_date = d;
  return build_iso(sample_tree(), o).bytes;
}

// first_lba affects only the addresses in the headers, not which bytes are taken. Empty input
// gives an empty result.
std::vector<uint8_t> to_raw_mode1(const std::vector<uint8_t>& cooked, uint32_t first_lba) {
  size_t n = (cooked.size() + block - 1) / block;
  std::vector<uint8_t> raw(n * 2352, 0);
  // Packs two decimal digits into one byte, 59 becoming 0x59, so it holds values up to 99 only.
  auto bcd = [](uint32_t v) { return uint8_t((v / 10) << 4 | v % 10); };
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = &raw[i * 2352];
    p[0] = 0x00;
    std::memset(p + 1, 0xFF, 10);
    p[11] = 0x00;
    // Logical sector 0 lies at 00:02:00, which is 150 frames in. Sector 16 becomes 166, so its
    // header reads 00 02 16.
    uint32_t a = first_lba + uint32_t(i) + 150;
    p[12] = bcd(a / 4500), p[13] = bcd(a / 75 % 60), p[14] = bcd(a % 75), p[15] = 1;
    // The last sector may be short; the rest of its user bytes keep the zeros raw was filled with.
    size_t have = std::min<size_t>(block, cooked.size() - i * block);
    std::memcpy(p + 16, cooked.data() + i * block, have);
  }
  return raw;
}

}  // namespace rig
