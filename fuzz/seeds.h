// The discs the fuzzer starts from, made by the rig's image builder: ISO 9660
// and High Sierra volumes with nested directories, a directory of several
// sectors, odd-length records, lower-case names, associated-file records, a
// file in two extents, extended-attribute records and extra descriptors. Each
// fits the fuzz input (48 sectors after the system area).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "rig/images/builder.h"

namespace vtx_fuzz {

struct seed {
  std::string name;
  std::vector<uint8_t> image;  // the whole image, system area included
};

// Two files of the first seed, iso_tree: /README.TXT and /DEEP/L2/L3/BOTTOM.TXT.
inline const std::string seed_readme = "A disc for the fuzzer.\r\n";
inline const std::string seed_bottom = "end\r\n";

namespace seed_detail {

inline rig::iso_node tree(bool high_sierra) {
  using rig::iso_node;
  rig::iso_date d{1994, 11, 3, 8, 5, 30, 4};
  iso_node hidden = iso_node::file("HIDDEN.SYS", "hidden\r\n", d);
  hidden.flags = 0x01;
  iso_node assoc = iso_node::file("README.TXT", "the associated file\r\n", d);
  assoc.flags = 0x04;
  iso_node ea = iso_node::file("EXTATTR.DAT", std::string(700, 'E'), d);
  ea.ext_attr = 1;
  std::vector<iso_node> root = {
      iso_node::file("README.TXT", seed_readme, d),
      assoc,
      hidden,
      ea,
      iso_node::file("EMPTY.TXT", "", d),
      iso_node::file("NOEXT", "no extension\r\n", d),
      iso_node::file("TWOSECT.BIN", std::string(2048 + 300, 'T'), d),
      iso_node::directory("DOCS", {iso_node::file("A.TXT", "a\r\n", d), iso_node::file("B.TXT", "bb\r\n", d)}, d),
      iso_node::directory(
          "DEEP", {iso_node::directory("L2", {iso_node::directory("L3", {iso_node::file("BOTTOM.TXT", seed_bottom)})})},
          d),
  };
  if (!high_sierra) root.push_back(iso_node::directory("lower", {iso_node::file("mixed.Txt", "lower case\r\n", d)}, d));
  return iso_node::directory("", root, d);
}

}  // namespace seed_detail

inline std::vector<seed> seed_images() {
  using rig::iso_node;
  using rig::iso_options;
  std::vector<seed> out;

  {
    iso_options o;
    o.volume_id = "FUZZ_ISO";
    o.copyright_file = "README.TXT;1";
    o.abstract_file = "NOEXT;1";
    o.extra_descriptors = {2, 0};
    out.push_back({"iso_tree", rig::build_iso(seed_detail::tree(false), o).bytes});
  }
  {
    iso_options o;
    o.format = rig::iso_format::high_sierra;
    o.volume_id = "FUZZ_HSG";
    o.copyright_file = "README.TXT;1";
    out.push_back({"hsg_tree", rig::build_iso(seed_detail::tree(true), o).bytes});
  }
  {
    // A directory of three sectors: sixty empty files take no data blocks.
    std::vector<iso_node> many;
    for (int i = 0; i < 60; ++i) many.push_back(iso_node::file("FILE" + std::to_string(1000 + i) + ".DAT", ""));
    many.push_back(iso_node::file("LAST.TXT", "the last entry\r\n"));
    for (auto fmt : {rig::iso_format::iso9660, rig::iso_format::high_sierra}) {
      iso_options o;
      o.format = fmt;
      out.push_back({fmt == rig::iso_format::iso9660 ? "iso_bigdir" : "hsg_bigdir",
                     rig::build_iso(iso_node::directory("", {iso_node::directory("MANY", many)}), o).bytes});
    }
  }
  {
    // Path table records without their pad byte, names not in order, a gap
    // before the first record, and a file record one byte longer than its
    // identifier needs (so the next record would start at an odd offset).
    iso_options o;
    o.pad_odd_identifiers = false;
    o.sort_entries = false;
    o.path_table_gap = 6;
    o.file_versions = false;
    iso_node root = iso_node::directory(
        "", {iso_node::directory("ODD", {iso_node::file("X.TXT;1", "x\r\n")}), iso_node::directory("ABC"),
             iso_node::file("ZZ.TXT;1", "zz\r\n"), iso_node::file("AA.TXT;1", "aa\r\n"), iso_node::directory("B")});
    rig::built_iso b = rig::build_iso(root, o);
    b.bytes[b.where.at("/ODD/X.TXT;1").record] += 1;
    out.push_back({"iso_odd", b.bytes});
  }
  {
    // A file in two extents: the first record carries the multi-extent flag,
    // the second the same name.
    std::string one(2048, '1'), two = "second extent\r\n";
    iso_node root = iso_node::directory(
        "", {iso_node::file("PARTA.DAT", one), iso_node::file("PARTB.DAT", two), iso_node::file("Z.TXT", "z\r\n")});
    rig::built_iso b = rig::build_iso(root, {});
    size_t a = b.where.at("/PARTA.DAT;1").record, c = b.where.at("/PARTB.DAT;1").record;
    b.bytes[a + 25] |= 0x80;
    b.bytes[c + 33 + 4] = 'A';
    out.push_back({"iso_multiextent", b.bytes});
  }
  {
    // Damage the reader must refuse: a block size of 512 and a path table
    // size past the table's sector.
    iso_options o;
    o.block_size_field = 512;
    out.push_back({"iso_blocksize", rig::build_iso(seed_detail::tree(false), o).bytes});
    iso_options q;
    q.path_table_size_field = 70000;
    out.push_back({"iso_ptsize", rig::build_iso(seed_detail::tree(false), q).bytes});
  }
  return out;
}

}  // namespace vtx_fuzz
