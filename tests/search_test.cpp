// Find first and find next (4Eh/4Fh, and the FCB searches 11h/12h) on the
// claimed drive D:, as a DOS application sees them, on both backends, under
// both record layouts, both kernel flavours and with CF set or clear on
// entry to every call.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dos_scenario.h"
#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "rig/images/disc.h"

namespace {

using namespace vtx_test;
using rig::iso_node;
using rig::iso_options;
using rig::kernel_flavour;

std::vector<std::string> names(const std::vector<rig::found_file>& v) {
  std::vector<std::string> n;
  for (const auto& f : v) n.push_back(f.name);
  return n;
}

iso_node with_flags(iso_node n, uint8_t flags) {
  n.flags |= flags;
  return n;
}

void put32_both(std::vector<uint8_t>& img, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    img[at + size_t(i)] = uint8_t(v >> (8 * i)), img[at + 7 - size_t(i)] = uint8_t(v >> (8 * i));
}

// Makes the directory record at byte off of the image new_len bytes long
// with system-use data behind its name, moving the records behind it in the
// sector (the sector's padding must have room).
void grow_record(std::vector<uint8_t>& img, size_t off, uint8_t new_len) {
  const size_t end = (off / 2048 + 1) * 2048, len = img[off], delta = new_len - len;
  for (size_t i = end - delta; i < end; ++i) ASSERT_EQ(img[i], 0) << "no room in the sector";
  std::memmove(&img[off + new_len], &img[off + len], end - off - new_len);
  for (size_t i = off + len; i < off + new_len; ++i) img[i] = uint8_t(0x40 + i % 26);  // looks like names
  img[off] = new_len;
}

// n files Fnn.DAT (a 42-byte record each), in name order.
std::vector<iso_node> numbered(int n, const char* fmt = "F%02d.DAT") {
  std::vector<iso_node> v;
  for (int i = 0; i < n; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, fmt, i);
    v.push_back(iso_node::file(b, "f"));
  }
  return v;
}

// A root in disc order (not name order): files, a hidden file, directories.
rig::built_iso unsorted_disc(rig::iso_format f = rig::iso_format::iso9660) {
  iso_options o;
  o.format = f;
  o.sort_entries = false;
  o.volume_id = "ABCDEFGHIJKLMNOP";
  return rig::build_iso(
      iso_node::directory(
          "", {iso_node::file("ZETA.TXT", "zeta"), iso_node::directory("MID", {iso_node::file("IN.TXT", "in")}),
               with_flags(iso_node::file("HID.SYS", "hidden"), 0x01), iso_node::file("BIG.DAT", std::string(5000, 'b')),
               iso_node::file("0A.TXT", "0"), iso_node::directory("ALPHA")}),
      o);
}

class Search : public on_both {};
VTX_ON_BOTH(Search);

// All-wildcard searches of the root by attribute: "." and ".." first, then
// the entries in disc order, then 18, and 18 again after that. Directories
// only when bit 10h is asked for; files whatever their hidden bit.
TEST_P(Search, RootByAttribute) {
  const std::vector<std::string> all = {".", "..", "ZETA.TXT", "MID", "HID.SYS", "BIG.DAT", "0A.TXT", "ALPHA"};
  const std::vector<std::string> files = {"ZETA.TXT", "HID.SYS", "BIG.DAT", "0A.TXT"};
  struct attr_case {
    uint16_t attr;
    const std::vector<std::string>* want;
  };
  const attr_case cases[] = {{0x16, &all},   {0x10, &all},   {0x3F, &all},   {0x12, &all},   {0x00, &files},
                             {0x02, &files}, {0x04, &files}, {0x06, &files}, {0x0A, &files}, {0x01, &files}};
  for (auto format : {rig::iso_format::iso9660, rig::iso_format::high_sierra}) {
    rig::built_iso img = unsorted_disc(format);
    for (const auto& k : kernels) {
      cd_pc x(config(k.dos), img.bytes, k.carry);
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(k.name) + (format == rig::iso_format::iso9660 ? ", ISO 9660" : ", High Sierra") +
                     ", attribute " + std::to_string(c.attr));
        auto got = x.dos.list("D:\\*.*", c.attr);
        EXPECT_EQ(names(got), *c.want);
        for (const auto& f : got) {
          bool dir = f.name == "." || f.name == ".." || f.name == "MID" || f.name == "ALPHA";
          EXPECT_EQ(f.attr, dir ? 0x10 : 0x01) << f.name;
          if (f.name == "BIG.DAT") {
            EXPECT_EQ(f.size, 5000u);
          }
          if (f.name == "ZETA.TXT") {
            EXPECT_EQ(f.size, 4u);
            EXPECT_EQ(f.date, (16 << 9) | (7 << 5) | 14);
            EXPECT_EQ(f.time, (12 << 11) | (30 << 5));
          }
        }
        // The search that ended answers 18 again, through the redirector.
        auto again = x.dos.find_next();
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.error, 18);
        EXPECT_EQ(x.last_redir().ax_in, 0x111C);
        EXPECT_EQ(x.last_redir().ax_out, 18);
        EXPECT_EQ(x.dos.find_next().error, 18);
      }
      SCOPED_TRACE(k.name);
      // Below the root, and the name part of the template.
      EXPECT_EQ(names(x.dos.list("D:\\MID\\*.*", 0x16)), (std::vector<std::string>{".", "..", "IN.TXT"}));
      EXPECT_EQ(names(x.dos.list("D:\\*.TXT", 0x16)), (std::vector<std::string>{"ZETA.TXT", "0A.TXT"}));
      EXPECT_EQ(names(x.dos.list("D:\\?ETA.*", 0)), (std::vector<std::string>{"ZETA.TXT"}));
      EXPECT_EQ(names(x.dos.list("D:\\0*.*", 0x0A)), (std::vector<std::string>{"0A.TXT"}));
    }
  }
}

// Templates that find nothing: 18 at once; a directory that is not there or
// is a file, or no name behind the last backslash, 3 ("path not found", as
// on a FAT drive).
TEST_P(Search, TemplatesThatFindNothing) {
  struct none_case {
    const char* tmpl;
    uint16_t code;
  };
  const none_case cases[] = {{"D:\\NOPE*.*", 18},        {"D:\\MID\\X.TXT", 18},   {"D:\\NODIR\\*.*", 3},
                             {"D:\\NODIR\\SUB\\*.*", 3}, {"D:\\ZETA.TXT\\*.*", 3}, {"D:\\ZETA.TXT\\SUB\\*.*", 3},
                             {"D:\\MID\\", 3},           {"D:\\ZETA.TXT\\", 3}};
  rig::built_iso img = unsorted_disc();
  for (const auto& k : kernels) {
    cd_pc x(config(k.dos), img.bytes, k.carry);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.tmpl);
      auto f = x.dos.find_first(c.tmpl, 0x16);
      EXPECT_FALSE(f.ok);
      EXPECT_EQ(f.error, c.code);
      EXPECT_EQ(x.last_redir().ax_in, 0x111B);
      EXPECT_EQ(x.last_redir().ax_out, c.code);
    }
  }
}

// The label search (attribute exactly 08h): the first 11 bytes of the volume
// identifier, every one of them; "HISIERRA   " on High Sierra; attribute
// 08h, no time, date or size. Find next after it answers 18 at once. The
// drive's volume stays as mounted.
TEST_P(Search, VolumeLabel) {
  struct label_case {
    const char* name;
    rig::iso_format format;
    const char* volume_id;
    const char* dta_name;  // as DOS repacks it
    const char* label;     // the 11 bytes
  };
  const label_case cases[] = {
      {"ISO 9660, 16 characters", rig::iso_format::iso9660, "ABCDEFGHIJKLMNOP", "ABCDEFGH.IJK", "ABCDEFGHIJK"},
      {"ISO 9660, 11 characters", rig::iso_format::iso9660, "DISC_2_OF_3", "DISC_2_O.F_3", "DISC_2_OF_3"},
      {"ISO 9660, short", rig::iso_format::iso9660, "CD", "CD", "CD         "},
      {"High Sierra", rig::iso_format::high_sierra, "ABCDEFGHIJKLMNOP", "HISIERRA", "HISIERRA   "},
  };
  for (const auto& c : cases) {
    iso_options o;
    o.format = c.format;
    o.volume_id = c.volume_id;
    rig::built_iso img = rig::build_iso(iso_node::directory("", {iso_node::file("A.TXT", "a")}), o);
    for (const auto& k : kernels) {
      SCOPED_TRACE(std::string(c.name) + ", " + k.name);
      cd_pc x(config(k.dos), img.bytes, k.carry);
      drive_rec before = drive(x.p, 0);
      auto f = x.dos.find_first("D:\\*.*", 0x08);
      ASSERT_TRUE(f.ok) << f.error;
      EXPECT_EQ(f.value.name, c.dta_name);
      EXPECT_EQ(f.value.attr, 0x08);
      EXPECT_EQ(f.value.time, 0);
      EXPECT_EQ(f.value.date, 0);
      EXPECT_EQ(f.value.size, 0u);
      drive_rec after = drive(x.p, 0);
      EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

      size_t calls = x.p.kernel().redir_log.size(), mark = x.drv.log.size();
      auto n = x.dos.find_next();
      EXPECT_FALSE(n.ok);
      EXPECT_EQ(n.error, 18);
      EXPECT_EQ(
          x.drv.reads() -
              [&] {
                size_t r = 0;
                for (size_t i = 0; i < mark; ++i) r += x.drv.log[i].command == 128;
                return r;
              }(),
          0u);
      if (k.dos.flavour == kernel_flavour::msdos) {
        ASSERT_EQ(x.p.kernel().redir_log.size(), calls + 1);
        EXPECT_EQ(x.last_redir().ax_in, 0x111C);
        EXPECT_TRUE(x.last_redir().cf_out);
        EXPECT_EQ(x.last_redir().ax_out, 18);
      } else {
        EXPECT_EQ(x.p.kernel().redir_log.size(), calls);  // FreeDOS answers itself
      }

      // The extended FCB search shows the 11 bytes as they are.
      auto e = x.dos.fcb_find_first(4, "???????????", 0x08);
      ASSERT_TRUE(e.ok);
      EXPECT_EQ(e.value.name, c.label);
      EXPECT_EQ(e.value.attr, 0x08);

      // Other attributes with bit 3 set are directory searches.
      EXPECT_EQ(names(x.dos.list("D:\\*.*", 0x3F)), (std::vector<std::string>{".", "..", "A.TXT"}));
      EXPECT_EQ(names(x.dos.list("D:\\*.*", 0x0A)), (std::vector<std::string>{"A.TXT"}));
    }
  }
  // A sector 16 of neither kind: no label.
  rig::built_iso img = rig::build_iso(iso_node::directory("", {iso_node::file("A.TXT", "a")}));
  std::memcpy(&img.bytes[16 * 2048 + 1], "XXXXX", 5);
  for (const auto& k : kernels) {
    SCOPED_TRACE(std::string("no descriptor, ") + k.name);
    cd_pc x(config(k.dos), img.bytes, k.carry);
    auto f = x.dos.find_first("D:\\*.*", 0x08);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.error, 18);
    EXPECT_EQ(x.last_redir().ax_out, 18);
  }
}

// A record of 200 bytes (long system-use data behind its name) is stepped
// over by its whole length.
TEST_P(Search, LongRecordIsSteppedOver) {
  rig::built_iso img = rig::build_iso(iso_node::directory(
      "", {iso_node::file("A.TXT", "a"), iso_node::file("B.TXT", "bb"), iso_node::file("C.TXT", "ccc"),
           iso_node::directory("D", {iso_node::file("E.TXT", "e")})}));
  grow_record(img.bytes, img.where.at("/B.TXT;1").record, 200);
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    cd_pc x(config(k.dos), img.bytes, k.carry);
    auto got = x.dos.list("D:\\*.*", 0x16);
    EXPECT_EQ(names(got), (std::vector<std::string>{".", "..", "A.TXT", "B.TXT", "C.TXT", "D"}));
    if (got.size() == 6) {
      EXPECT_EQ(got[4].size, 3u);
    }
    EXPECT_TRUE(x.dos.getattr("D:\\C.TXT").ok);
    EXPECT_TRUE(x.dos.getattr("D:\\D\\E.TXT").ok);
  }
}

// Two searches on the same drive, called in turn, each go on where they
// stood: everything lives in the caller's search block.
TEST_P(Search, InterleavedSearches) {
  std::vector<iso_node> root = numbered(60, "R%02d.TXT");
  root.push_back(iso_node::directory("SUB", numbered(60, "S%02d.TXT")));
  rig::built_iso img = rig::build_iso(iso_node::directory("", root));
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    cd_pc x(config(k.dos), img.bytes, k.carry);
    const uint16_t seg = x.p.kernel().caller_seg();
    const uint16_t dta_a = 0x6000, dta_b = 0x6100;
    std::vector<std::string> a, b;
    x.dos.set_dta(seg, dta_a);
    auto fa = x.dos.find_first("D:\\*.TXT", 0);
    x.dos.set_dta(seg, dta_b);
    auto fb = x.dos.find_first("D:\\SUB\\*.*", 0);
    while (fa.ok || fb.ok) {
      if (fa.ok) a.push_back(fa.value.name);
      if (fb.ok) b.push_back(fb.value.name);
      x.dos.set_dta(seg, dta_a);
      if (fa.ok) fa = x.dos.find_next();
      x.dos.set_dta(seg, dta_b);
      if (fb.ok) fb = x.dos.find_next();
      ASSERT_LT(a.size() + b.size(), 1000u);
    }
    EXPECT_EQ(fa.error, 18);
    EXPECT_EQ(fb.error, 18);
    ASSERT_EQ(a.size(), 60u);
    ASSERT_EQ(b.size(), 60u);
    for (int i = 0; i < 60; ++i) {
      char n[16];
      std::snprintf(n, sizeof n, "R%02d.TXT", i);
      EXPECT_EQ(a[size_t(i)], n);
      std::snprintf(n, sizeof n, "S%02d.TXT", i);
      EXPECT_EQ(b[size_t(i)], n);
    }
  }
}

// Directories of 64 KiB of records and more list every entry, in disc order.
TEST_P(Search, DirectoriesOfAnySize) {
  const kernel_case some[] = {kernels[1], kernels[2], kernels[4]};
  for (int count : {1450, 3000}) {
    std::vector<iso_node> files = numbered(count, "F%04d.DAT");
    for (size_t i = 0; i < files.size(); i += 7) std::swap(files[i], files[files.size() - 1 - i]);  // unsorted
    iso_options o;
    o.sort_entries = false;
    rig::built_iso img = rig::build_iso(iso_node::directory("", {iso_node::directory("BIG", files)}), o);
    const uint32_t size = img.where.at("/BIG").size;
    if (count == 1450) {
      ASSERT_EQ(size, 65536u);
    }
    if (count == 3000) {
      ASSERT_GT(size, 131072u);
    }
    for (const auto& k : some) {
      SCOPED_TRACE(std::to_string(count) + " files, " + k.name);
      cd_pc x(config(k.dos), img.bytes, k.carry);
      auto got = x.dos.list("D:\\BIG\\*.*", 0);
      ASSERT_EQ(got.size(), size_t(count));
      for (size_t i = 0; i < got.size(); ++i) {
        std::string want = files[i].name;
        if (got[i].name != want) {
          ADD_FAILURE() << "entry " << i << ": " << got[i].name << ", want " << want;
          break;
        }
      }
      auto last = x.dos.list("D:\\BIG\\" + files.back().name, 0);
      EXPECT_EQ(names(last), (std::vector<std::string>{files.back().name}));
    }
  }
}

// A damaged directory: a record too short to be one, or one whose length
// would carry the walk past the sector's data, ends that sector's records;
// the next sector is still listed. A name length beyond the record is
// clipped to it.
TEST_P(Search, DamagedRecordsEndTheirSector) {
  rig::built_iso img = rig::build_iso(iso_node::directory("", {iso_node::directory("DIR", numbered(60))}));
  const uint32_t dir = img.where.at("/DIR").lba;
  auto rec = [&](int i) {
    char n[16];
    std::snprintf(n, sizeof n, "/DIR/F%02d.DAT;1", i);
    return img.where.at(n).record;
  };
  ASSERT_EQ(rec(46) / 2048, dir);
  ASSERT_EQ(rec(47) / 2048, dir + 1);
  ASSERT_GT(rec(42) % 2048 + 255, 2048u);
  struct damage_case {
    const char* name;
    int record;
    size_t byte;
    uint8_t value;
    int first_lost, last_lost;  // -1: none lost
  };
  const damage_case cases[] = {
      {"length below the fixed part", 10, 0, 20, 10, 46},
      {"length past the sector", 42, 0, 255, 42, 46},
      {"length 1", 5, 0, 1, 5, 46},
      {"name length beyond the record", 7, 32, 0xC8, -1, -1},
      {"zero length in the second sector", 50, 0, 0, 50, 59},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = img.bytes;
    bytes[rec(c.record) + c.byte] = c.value;
    std::vector<std::string> want = {".", ".."};
    for (int i = 0; i < 60; ++i)
      if (i < c.first_lost || i > c.last_lost) {
        char n[16];
        std::snprintf(n, sizeof n, "F%02d.DAT", i);
        want.push_back(n);
      }
    for (const auto& k : kernels) {
      SCOPED_TRACE(std::string(c.name) + ", " + k.name);
      cd_pc x(config(k.dos), bytes, k.carry);
      EXPECT_EQ(names(x.dos.list("D:\\DIR\\*.*", 0x16)), want);
      // Lookups walk the same way.
      EXPECT_TRUE(x.dos.getattr(c.last_lost == 59 ? "D:\\DIR\\F00.DAT" : "D:\\DIR\\F59.DAT").ok);
      if (c.first_lost >= 0) {
        char n[24];
        std::snprintf(n, sizeof n, "D:\\DIR\\F%02d.DAT", c.first_lost);
        EXPECT_EQ(x.dos.getattr(n).error, 2);
      }
    }
  }
}

// A name length that runs past the end of its record (a damaged disc) is
// clipped to the record: names recorded without a version, so nothing but
// the record's end stops the name before the next record's bytes.
TEST_P(Search, ANameLengthPastItsRecordIsClipped) {
  iso_options o;
  o.file_versions = false;
  rig::built_iso img = rig::build_iso(
      iso_node::directory("", {iso_node::directory("DIR", {iso_node::file("AAA", "a"), iso_node::file("BBB", "b"),
                                                           iso_node::file("CCC", "c")})}),
      o);
  const uint32_t rec = img.where.at("/DIR/AAA").record;
  ASSERT_EQ(img.bytes[rec], 36);      // 33 bytes and the 3-character name, no pad byte
  ASSERT_EQ(img.bytes[rec + 32], 3);  // the name length
  for (uint8_t len : {4, 10, 0xC8, 0xFF}) {
    SCOPED_TRACE(int(len));
    std::vector<uint8_t> bytes = img.bytes;
    bytes[rec + 32] = len;
    const auto& k = kernels[0];
    cd_pc x(config(k.dos), bytes, k.carry);
    EXPECT_EQ(names(x.dos.list("D:\\DIR\\*.*", 0x16)), (std::vector<std::string>{".", "..", "AAA", "BBB", "CCC"}));
    auto f = x.dos.read_file("D:\\DIR\\AAA");
    EXPECT_TRUE(f.ok) << f.error;
    EXPECT_EQ(std::string(f.value.begin(), f.value.end()), "a");
  }
}

// Names recorded in lower case are listed in upper case and can be opened.
TEST_P(Search, LowerCaseNames) {
  rig::built_iso img = rig::build_iso(iso_node::directory(
      "", {iso_node::file("readme.txt", "lower"), iso_node::file("MixEd.Dat", "mixed"),
           iso_node::file("a_b-1.txt", "under"), iso_node::directory("lowdir", {iso_node::file("inner.txt", "in")})}));
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    cd_pc x(config(k.dos), img.bytes, k.carry);
    auto got = names(x.dos.list("D:\\*.*", 0x16));
    std::sort(got.begin() + 2, got.end());
    EXPECT_EQ(got, (std::vector<std::string>{".", "..", "A_B-1.TXT", "LOWDIR", "MIXED.DAT", "README.TXT"}));
    EXPECT_EQ(names(x.dos.list("D:\\LOWDIR\\*.TXT", 0)), (std::vector<std::string>{"INNER.TXT"}));
    for (auto [path, data] : {std::pair{"D:\\README.TXT", "lower"}, std::pair{"d:\\mixed.dat", "mixed"},
                              std::pair{"D:\\A_B-1.TXT", "under"}, std::pair{"D:\\LOWDIR\\INNER.TXT", "in"}}) {
      SCOPED_TRACE(path);
      auto f = x.dos.read_file(path);
      ASSERT_TRUE(f.ok) << f.error;
      EXPECT_EQ(std::string(f.value.begin(), f.value.end()), data);
    }
    EXPECT_TRUE(x.dos.chdir("D:\\lowdir").ok);
  }
}

// Associated-file records (flag 04h) stand before the main record of the
// same name: searches and lookups pass over them.
TEST_P(Search, AssociatedFilesAreSkipped) {
  rig::built_iso img = rig::build_iso(iso_node::directory(
      "", {with_flags(iso_node::file("A.TXT", "associated data"), 0x04), iso_node::file("A.TXT", "main"),
           iso_node::file("B.TXT", "b"),
           iso_node::directory("DIR",
                               {with_flags(iso_node::file("C.TXT", "assoc c"), 0x04), iso_node::file("C.TXT", "c")})}));
  ASSERT_LT(img.where.at("/A.TXT;1").lba, 1000u);
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    cd_pc x(config(k.dos), img.bytes, k.carry);
    auto got = x.dos.list("D:\\*.*", 0x16);
    EXPECT_EQ(names(got), (std::vector<std::string>{".", "..", "A.TXT", "B.TXT", "DIR"}));
    if (got.size() > 2) {
      EXPECT_EQ(got[2].size, 4u);
    }
    EXPECT_EQ(names(x.dos.list("D:\\DIR\\C.*", 0x16)), (std::vector<std::string>{"C.TXT"}));
    for (auto [path, data] : {std::pair{"D:\\A.TXT", "main"}, std::pair{"D:\\DIR\\C.TXT", "c"}}) {
      auto f = x.dos.read_file(path);
      ASSERT_TRUE(f.ok) << f.error;
      EXPECT_EQ(std::string(f.value.begin(), f.value.end()), data);
    }
  }
}

// A directory's last, partly used sector is walked: a directory recorded
// with 1500 bytes (less than one sector) or 2100 bytes (a little more than
// one) lists all its entries. The size is patched into the records that
// give it: the root's in the primary descriptor, a subdirectory's in its
// parent and in its own "." record.
TEST_P(Search, PartLastSectorIsWalked) {
  struct size_case {
    uint32_t recorded;
    int files;
  };
  for (auto format : {rig::iso_format::iso9660, rig::iso_format::high_sierra}) {
    for (const char* where : {"/", "/DIR"}) {
      for (auto c : {size_case{1500, 20}, size_case{2100, 60}}) {
        iso_options o;
        o.format = format;
        std::vector<iso_node> root = numbered(c.files);
        root.push_back(iso_node::directory("DIR", numbered(c.files)));
        rig::built_iso img = rig::build_iso(iso_node::directory("", root), o);
        const auto& d = img.where.at(where);
        ASSERT_EQ(d.size, c.recorded < 2048 ? 2048u : 4096u);
        if (std::string(where) == "/")
          put32_both(img.bytes, 16 * 2048 + (format == rig::iso_format::iso9660 ? 156 : 180) + 10, c.recorded);
        else
          put32_both(img.bytes, d.record + 10, c.recorded);
        put32_both(img.bytes, size_t(d.lba) * 2048 + 10, c.recorded);
        const std::string tmpl = std::string("D:") + (std::string(where) == "/" ? "\\" : "\\DIR\\") + "*.DAT";
        for (const auto& k : kernels) {
          SCOPED_TRACE(std::string(where) + " recorded with " + std::to_string(c.recorded) + " bytes, " + k.name);
          cd_pc x(config(k.dos), img.bytes, k.carry);
          auto got = x.dos.list(tmpl, 0);
          EXPECT_EQ(got.size(), size_t(c.files));
          char last[24];
          std::snprintf(last, sizeof last, "F%02d.DAT", c.files - 1);
          if (!got.empty()) {
            EXPECT_EQ(got.back().name, last);
          }
          EXPECT_TRUE(x.dos.getattr(tmpl.substr(0, tmpl.size() - 5) + last).ok);
        }
      }
    }
  }
}

// Recording dates as DOS sees them in the DTA: years before 1980 and broken
// fields give 1980-01-01 0:00, years after 2107 the last day DOS can hold.
TEST_P(Search, DatesDosCanHold) {
  struct date_case {
    const char* name;
    rig::iso_date date;
    uint16_t dos_date;
    std::optional<uint16_t> dos_time;
  };
  const date_case cases[] = {
      {"ORDINARY", {1996, 7, 14, 12, 30, 10}, (16 << 9) | (7 << 5) | 14, (12 << 11) | (30 << 5) | 5},
      {"FIRST", {1980, 1, 1, 0, 0, 0}, (1 << 5) | 1, 0},
      {"LAST", {2107, 12, 31, 23, 59, 58}, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
      {"EARLY", {1975, 6, 1, 10, 0, 0}, (1 << 5) | 1, 0},
      {"LATE", {2150, 3, 4, 10, 0, 0}, (127 << 9) | (12 << 5) | 31, std::nullopt},
      {"MONTH13", {1999, 13, 1, 10, 0, 0}, (1 << 5) | 1, 0},
      {"MONTH0", {1999, 0, 1, 10, 0, 0}, (1 << 5) | 1, 0},
      {"DAY0", {1999, 5, 0, 10, 0, 0}, (1 << 5) | 1, 0},
      {"DAY32", {1999, 5, 32, 10, 0, 0}, (1 << 5) | 1, 0},
  };
  std::vector<iso_node> files;
  for (const auto& c : cases) files.push_back(iso_node::file(c.name, "x", c.date));
  iso_options o;
  o.sort_entries = false;
  rig::built_iso img = rig::build_iso(iso_node::directory("", files), o);
  for (const auto& k : kernels) {
    cd_pc x(config(k.dos), img.bytes, k.carry);
    auto got = x.dos.list("D:\\*.*", 0);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(std::string(k.name) + ", " + cases[i].name);
      EXPECT_EQ(got[i].name, cases[i].name);
      EXPECT_EQ(got[i].date, cases[i].dos_date);
      if (cases[i].dos_time) {
        EXPECT_EQ(got[i].time, *cases[i].dos_time);
      }
      // The DTA's own bytes: date at 18h, time at 16h.
      EXPECT_EQ(got[i].dta[0x18] | got[i].dta[0x19] << 8, cases[i].dos_date);
    }
  }
}

// A handler in front of the program that keeps the first filename buffer as
// DOS hands it to find first.
struct fn1_spy {
  rig::pc& p;
  uint16_t prev_seg = 0, prev_off = 0;
  std::vector<uint8_t> at_find_first;
  explicit fn1_spy(rig::pc& pc) : p(pc) {
    rig::machine& m = p.mach();
    uint16_t seg = p.kernel().alloc_driver_space(1);
    prev_seg = m.vector_seg(0x2F), prev_off = m.vector_off(0x2F);
    m.place_gate(
        seg, 0, rig::gate_kind::iret,
        [this](cpu_regs& r) {
          if (r.ax() == 0x111B) at_find_first = now();
          r.cs = prev_seg;
          r.ip = prev_off;
          return rig::gate_result::jump;
        },
        "fn1 spy");
    m.set_vector(0x2F, seg, 0);
  }
  std::vector<uint8_t> now() {
    std::vector<uint8_t> v(128);
    p.mach().read(p.kernel().sda_field("fn1"), v.data(), v.size());
    return v;
  }
};

// Find first leaves the first filename buffer as it found it, whichever way
// it ends.
TEST_P(Search, FirstFilenameBufferIsLeftAlone) {
  rig::built_iso img = unsorted_disc();
  const uint32_t mid = img.where.at("/MID").lba;
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    cd_pc x(config(k.dos), img.bytes, k.carry);
    fn1_spy spy(x.p);
    struct way {
      const char* tmpl;
      uint16_t attr;
      bool fault;
    };
    for (auto w : {way{"D:\\*.*", 0x16, false}, way{"D:\\MID\\*.*", 0x16, false}, way{"D:\\MID\\NONE.X", 0, false},
                   way{"D:\\NODIR\\*.*", 0, false}, way{"D:\\ZETA.TXT\\*.*", 0, false}, way{"D:\\*.*", 0x08, false},
                   way{"D:\\MID\\*.*", 0x10, true}}) {
      SCOPED_TRACE(w.tmpl);
      if (w.fault)
        x.drv.faults.push_back(
            {[&](const rig::cd_request& q) { return q.command == 128 && q.start == mid; }, 0x0B, -1});
      spy.at_find_first.clear();
      x.dos.find_first(w.tmpl, w.attr);
      x.drv.faults.clear();
      ASSERT_FALSE(spy.at_find_first.empty());
      EXPECT_EQ(spy.now(), spy.at_find_first);
    }
  }
}

// A directory sector that cannot be read fails the search with the
// driver's error (19 + code) instead of listing whatever the buffer holds.
TEST_P(Search, UnreadableSectorFailsTheSearch) {
  std::vector<iso_node> root = numbered(60);
  rig::built_iso img = rig::build_iso(iso_node::directory("", root));
  const uint32_t r = img.where.at("/").lba;
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    cd_pc x(config(k.dos), img.bytes, k.carry);
    // The second sector of the root: the first entries come, then the error.
    x.drv.faults.push_back({[&](const rig::cd_request& q) { return q.command == 128 && q.start == r + 1; }, 0x0B, -1});
    auto got = x.dos.list("D:\\*.*", 0);
    EXPECT_EQ(got.size(), 47u);
    EXPECT_EQ(x.last_redir().ax_in, 0x111C);
    EXPECT_TRUE(x.last_redir().cf_out);
    EXPECT_EQ(x.last_redir().ax_out, 30);
    x.drv.faults.clear();
    x.drv.faults.push_back({[&](const rig::cd_request& q) { return q.command == 128 && q.start == r; }, 0x06, -1});
    auto f = x.dos.find_first("D:\\*.*", 0);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(x.last_redir().ax_out, 25);
    EXPECT_EQ(f.error, k.dos.flavour == kernel_flavour::msdos ? 18 : 25);  // MS-DOS lists 3, 2, 12h for 4Eh
  }
}

// After a disc change the search lists the new disc; a name only the old
// disc had is not found.
TEST_P(Search, AfterADiscChange) {
  auto old_disc = rig::build_iso(iso_node::directory("", {iso_node::file("OLD.TXT", "old")}));
  auto new_disc = rig::build_iso(iso_node::directory("", {iso_node::file("NEW.TXT", "new")}));
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    cd_pc x(config(k.dos), old_disc.bytes, k.carry);
    EXPECT_EQ(names(x.dos.list("D:\\*.*", 0)), (std::vector<std::string>{"OLD.TXT"}));
    ASSERT_TRUE(x.dos.getattr("D:\\OLD.TXT").ok);
    x.drv.unit(0).insert(rig::make_iso_disc(new_disc.bytes));
    EXPECT_EQ(x.dos.find_first("D:\\OLD.TXT", 0).error, 18);
    EXPECT_EQ(x.dos.getattr("D:\\OLD.TXT").error, 2);
    EXPECT_EQ(x.dos.open("D:\\OLD.TXT").error, 2);
    EXPECT_EQ(names(x.dos.list("D:\\*.*", 0)), (std::vector<std::string>{"NEW.TXT"}));
  }
}

// FCB searches (11h/12h): a normal FCB finds files only, an extended FCB
// with attribute 10h directories too.
TEST_P(Search, FcbSearches) {
  for (auto format : {rig::iso_format::iso9660, rig::iso_format::high_sierra}) {
    rig::built_iso img = unsorted_disc(format);
    for (const auto& k : kernels) {
      SCOPED_TRACE(k.name);
      cd_pc x(config(k.dos), img.bytes, k.carry);
      auto all = [&](std::optional<uint8_t> attr, const std::string& name11) {
        std::vector<std::string> v;
        for (auto f = x.dos.fcb_find_first(4, name11, attr); f.ok && v.size() < 100; f = x.dos.fcb_find_next()) {
          v.push_back(f.value.name);
          EXPECT_EQ(f.value.drive, 4);
          bool dir = f.value.name[0] == '.' || f.value.name == "MID        " || f.value.name == "ALPHA      ";
          EXPECT_EQ(f.value.attr, dir ? 0x10 : 0x01) << f.value.name;
          if (f.value.name == "BIG     DAT") {
            EXPECT_EQ(f.value.size, 5000u);
          }
        }
        return v;
      };
      EXPECT_EQ(all(std::nullopt, "???????????"),
                (std::vector<std::string>{"ZETA    TXT", "HID     SYS", "BIG     DAT", "0A      TXT"}));
      EXPECT_EQ(all(std::nullopt, "????????TXT"), (std::vector<std::string>{"ZETA    TXT", "0A      TXT"}));
      EXPECT_EQ(all(uint8_t(0x10), "???????????"),
                (std::vector<std::string>{".          ", "..         ", "ZETA    TXT", "MID        ", "HID     SYS",
                                          "BIG     DAT", "0A      TXT", "ALPHA      "}));
      EXPECT_EQ(all(uint8_t(0x06), "???????????").size(), 4u);
      EXPECT_TRUE(all(std::nullopt, "NOTHERE    ").empty());
    }
  }
}

}  // namespace

namespace {

// A name recorded in several versions lists once: the highest, which ISO
// 9660 records first; find first of the name finds it and nothing more,
// and a lookup opens it. In a directory of many sectors, where the
// versions of some names fall on both sides of a sector boundary and a
// lookup bisects, each name still lists once and opens its highest version.
TEST_P(Search, ANameInSeveralVersionsListsOnce) {
  std::vector<iso_node> big;
  for (int i = 0; i < 120; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "V%03d.TXT", i);
    big.push_back(iso_node::file(std::string(n) + ";1", std::string("old ") + n));
    big.push_back(iso_node::file(std::string(n) + ";2", std::string("new ") + n));
  }
  // A directory whose last name has two versions, one on each side of its
  // last sector boundary: as many files before it as that takes.
  std::vector<iso_node> end;
  for (int n = 1;; ++n) {
    end.clear();
    for (int i = 0; i < n; ++i) end.push_back(iso_node::file("A" + std::to_string(100 + i) + ".TXT", "a"));
    end.push_back(iso_node::file("Z.TXT;2", "new Z"));
    end.push_back(iso_node::file("Z.TXT;1", "old Z"));
    rig::built_iso probe = rig::build_iso(iso_node::directory("", {iso_node::directory("END", end)}));
    if (probe.where.at("/END/Z.TXT;2").record / 2048 != probe.where.at("/END/Z.TXT;1").record / 2048) break;
    ASSERT_LT(n, 200);
  }
  rig::built_iso img = rig::build_iso(iso_node::directory(
      "", {iso_node::file("FILE.TXT;1", "first"), iso_node::file("FILE.TXT;3", "third!"),
           iso_node::file("FILE.TXT;2", "second"), iso_node::file("FILE.DAT", "d"), iso_node::file("ZED.TXT", "z"),
           iso_node::file("LONG_NAME_FILE.TXT;1", "old long"), iso_node::file("LONG_NAME_FILE.TXT;2", "new long!"),
           iso_node::directory("BIG", big), iso_node::directory("END", end)}));
  // The fixture holds what the bisection must handle: a ";2" closing one
  // sector with its ";1" opening the next.
  int split = -1;
  for (int i = 0; i < 120 && split < 0; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "/BIG/V%03d.TXT;", i);
    if (img.where.at(std::string(n) + "2").record / 2048 != img.where.at(std::string(n) + "1").record / 2048) split = i;
  }
  ASSERT_GE(split, 0);
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    cd_pc x(config(k.dos), img.bytes, k.carry);
    // A name that is no 8.3 name lists once too, under one alias: its
    // versions' aliases differ, so they are told by their identifiers.
    auto root = x.dos.list("D:\\*.*", 0);
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(root[0].name, "FILE.DAT");
    EXPECT_EQ(root[1].name, "FILE.TXT");
    EXPECT_EQ(root[1].size, 6u) << "the highest version's size";
    EXPECT_EQ(root[2].name.substr(0, 7), "LONG_N~");
    EXPECT_EQ(root[2].size, 9u) << "the highest version's size";
    EXPECT_EQ(root[3].name, "ZED.TXT");
    auto tail = x.dos.list("D:\\END\\*.*", 0);
    ASSERT_EQ(tail.size(), end.size() - 1);
    EXPECT_EQ(tail.back().name, "Z.TXT");
    EXPECT_EQ(tail.back().size, 5u);
    auto one = x.dos.find_first("D:\\FILE.TXT", 0);
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(x.dos.find_next().error, 18);
    auto f = x.dos.read_file("D:\\FILE.TXT");
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(std::string(f.value.begin(), f.value.end()), "third!");
    auto listed = x.dos.list("D:\\BIG\\*.*", 0);
    ASSERT_EQ(listed.size(), 120u);
    for (int i = 0; i < 120; ++i) {
      char n[16];
      std::snprintf(n, sizeof n, "V%03d.TXT", i);
      EXPECT_EQ(listed[size_t(i)].name, n);
    }
    // Lookups from the far end first, so that each one bisects.
    for (int i = 119; i >= 0; --i) {
      char n[24];
      std::snprintf(n, sizeof n, "D:\\BIG\\V%03d.TXT", i);
      SCOPED_TRACE(n);
      auto v = x.dos.read_file(n);
      ASSERT_TRUE(v.ok) << v.error;
      EXPECT_EQ(std::string(v.value.begin(), v.value.end()), std::string("new ") + (n + 7));
    }
    // The split name right after a lookup that leaves the sector of its
    // ";1" in the buffer, where the bisection starts.
    cd_pc y(config(k.dos), img.bytes, k.carry);
    char n[24];
    std::snprintf(n, sizeof n, "D:\\BIG\\V%03d.TXT", split + 1);
    ASSERT_TRUE(y.dos.getattr(n).ok);
    std::snprintf(n, sizeof n, "D:\\BIG\\V%03d.TXT", split);
    auto v = y.dos.read_file(n);
    ASSERT_TRUE(v.ok) << v.error;
    EXPECT_EQ(std::string(v.value.begin(), v.value.end()), std::string("new ") + (n + 7));
  }
}

}  // namespace
