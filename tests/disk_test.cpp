// The rig's FAT disk: files copied by mtools are found and read through
// DOS, their clusters lie where the FAT says, INT 25h and 7305h read the
// sectors, and the block device driver answers READ requests from its DPB.
#include <gtest/gtest.h>

#include "rig/dos/api.h"
#include "rig/dos/layout.h"
#include "rig/images/fixtures.h"
#include "rig/pc.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  return v;
}

struct disk_case {
  int bits;
  int holes;
};

class DiskModel : public ::testing::TestWithParam<disk_case> {};

TEST_P(DiskModel, FilesReadThroughDosAndSectorsThroughTheDriver) {
  const disk_case c = GetParam();
  rig::temp_dir dir;
  std::vector<uint8_t> bytes = pattern(40000, uint8_t(c.bits));
  std::string host = dir.write("data.bin", bytes);
  std::string img = rig::make_fat_image(dir, "disk.img", c.bits, {{"IMG\\DATA.BIN", host}}, c.holes);
  rig::pc p;
  rig::fat_disk& d = p.add_disk(2, rig::fat_disk::from_file(img));
  EXPECT_EQ(d.geometry().bits, c.bits);
  auto e = d.lookup("IMG\\DATA.BIN");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size, bytes.size());
  EXPECT_EQ(d.fragments(*e), c.holes ? size_t(c.holes) + 1 : 1u) << "the holes split the file";
  EXPECT_EQ(d.read(*e), bytes);

  rig::dos_api api(p);
  auto got = api.read_file("C:\\IMG\\DATA.BIN");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value, bytes);
  EXPECT_FALSE(api.open("C:\\IMG\\NONE.BIN").ok);
  auto w = api.open("C:\\IMG\\DATA.BIN", 2);
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, 5) << "the disk is read, never written";

  // The DPB: in the List of Lists chain and at CDS +45h, naming the driver.
  rig::machine& m = p.mach();
  uint32_t dpb = m.rd_far(p.kernel().lol() + 0);
  EXPECT_EQ(dpb, p.kernel().dpb_of(2));
  EXPECT_EQ(m.rd_far(p.kernel().cds(2) + 0x45), dpb);
  EXPECT_EQ(m.rd8(dpb), 2);
  EXPECT_EQ(m.rd16(dpb + 2), 512);
  uint32_t dev = m.rd_far(dpb + 0x13);  // DOS 6.22's layout
  EXPECT_EQ(dev, rig::lin(d.header_seg(), 0));

  // INT 25h of the file's first sector gives the file's first bytes; on
  // FAT32 it fails, and 7305h reads it.
  uint32_t first = d.cluster_sector(e->cluster);
  rig::cpu_regs r;
  r.eax = 2;
  r.ecx = 1;
  r.edx = first;
  r.ds = p.kernel().caller_seg();
  r.ebx = 0x2000;
  r = p.call(0x25, r);
  EXPECT_EQ(r.cf(), c.bits == 32);
  if (c.bits == 32) {
    uint32_t pk = rig::lin(r.ds, 0x1F00);
    m.wr32(pk, first), m.wr16(pk + 4, 1), m.wr16(pk + 6, 0x2000), m.wr16(pk + 8, r.ds);
    rig::cpu_regs x;
    x.eax = 0x7305, x.ecx = 0xFFFF, x.edx = 3, x.esi = 0, x.ds = r.ds, x.ebx = 0x1F00;
    x = api.int21(x);
    EXPECT_FALSE(x.cf());
  }
  std::vector<uint8_t> sec(512);
  m.read(rig::lin(r.ds, 0x2000), sec.data(), 512);
  EXPECT_TRUE(std::equal(sec.begin(), sec.end(), bytes.begin()));
  ASSERT_EQ(p.kernel().disk_read_log.size(), 1u);
  EXPECT_EQ(p.kernel().disk_read_log[0].start, first);
}

INSTANTIATE_TEST_SUITE_P(, DiskModel, ::testing::Values(disk_case{12, 0}, disk_case{16, 3}, disk_case{32, 2}),
                         [](const auto& i) {
                           return "Fat" + std::to_string(i.param.bits) + (i.param.holes ? "_Fragmented" : "_Whole");
                         });

}  // namespace
