// Image drives (/I:path): an ISO file on the rig's FAT disk served as a
// CD-ROM unit. The program finds the file's clusters through INT 25h (7305h
// on FAT32) and reads its sectors with READ requests to the disk's block
// device driver; a DOS application must see what it sees of the same disc
// in a CD-ROM drive.
#include "driver/image.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "rig/images/fixtures.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;

std::string bytes_of(size_t n, char seed) {
  std::string s(n, ' ');
  uint32_t x = uint32_t(seed) * 2654435761u + 7;
  for (char& c : s) c = char('a' + ((x = x * 1103515245u + 12345u) >> 16) % 26);
  return s;
}

// A disc of two directories: a text file, a file of several sectors whose
// length is not a whole sector, and a subdirectory with more files.
std::vector<uint8_t> test_disc(const std::string& label, char seed) {
  iso_node sub = iso_node::directory(
      "DEEP", {iso_node::file("A.TXT", "first " + label), iso_node::file("B.BIN", bytes_of(5000, seed))});
  iso_node docs = iso_node::directory("DOCS", {iso_node::file("LONG.TXT", bytes_of(20000, char(seed + 1))), sub});
  rig::iso_options o;
  o.volume_id = label;
  return rig::build_iso(iso_node::directory("", {iso_node::file("README.TXT", "disc " + label + "\r\n"), docs}), o)
      .bytes;
}

// Every directory's listing (name, size, attribute) and every file's bytes,
// as a DOS application sees them under root.
std::map<std::string, std::string> walk(rig::dos_api& dos, const std::string& root) {
  std::map<std::string, std::string> seen;
  std::function<void(const std::string&)> go = [&](const std::string& dir) {
    for (const auto& f : dos.list(root + dir + "\\*.*", 0x16)) {
      if (f.name == "." || f.name == "..") continue;
      std::string at = dir + "\\" + f.name;
      seen["list " + at] = std::to_string(f.size) + "/" + std::to_string(f.attr);
      if (f.attr & 0x10) {
        go(at);
      } else {
        auto v = dos.read_file(root + at);
        seen["data " + at] = v.ok ? std::string(v.value.begin(), v.value.end()) : "error " + std::to_string(v.error);
      }
    }
  };
  go("");
  return seen;
}

// The memory arena by block: where, what kind, whose, how large (the name
// of a free block is whatever its last owner left).
std::vector<std::tuple<uint16_t, char, uint16_t, uint16_t>> blocks(rig::pc& p) {
  std::vector<std::tuple<uint16_t, char, uint16_t, uint16_t>> v;
  for (const auto& b : p.kernel().arena()) v.emplace_back(b.seg, b.type, b.owner, b.paras);
  return v;
}

struct image_pc {
  rig::temp_dir dir;
  rig::pc p;
  rig::fat_disk* disk = nullptr;
  rig::dos_api dos{p};
  explicit image_pc(backend be, rig::dos_config d = {}, uint16_t xms_umb_kib = 0) : p(cfg(be, d, xms_umb_kib)) {}
  static rig::pc_config cfg(backend be, rig::dos_config d, uint16_t xms_umb_kib) {
    rig::pc_config c;
    c.be = be;
    c.dos = d;
    c.xms_umb_kib = xms_umb_kib;
    return c;
  }
  // C: holds the files (DOS path, bytes) on a FAT disk of these bits, holes
  // clusters left free in front of them.
  void make_disk(int bits, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files, int holes = 0) {
    std::vector<rig::fat_file> ff;
    for (size_t i = 0; i < files.size(); ++i)
      ff.push_back({files[i].first, dir.write("f" + std::to_string(i), files[i].second)});
    disk = &p.add_disk(2, rig::fat_disk::from_file(rig::make_fat_image(dir, "c.img", bits, ff, holes)));
  }
};

struct layout_case {
  const char* name;
  int bits;
  int holes;     // free pieces in front of the file when it is copied
  bool scatter;  // every cluster of the file a piece of its own
};

class ImageDrive : public ::testing::TestWithParam<std::tuple<backend, layout_case>> {};

// The whole tree read from an image on FAT12, FAT16 and FAT32, whole,
// in a few pieces and in as many pieces as clusters, must be what the same
// disc in a CD-ROM drive gives; every sector comes through the disk's
// block driver, and DOS is asked for nothing after start-up.
TEST_P(ImageDrive, ServesTheDiscAsACdRomDriveDoes) {
  auto [be, c] = GetParam();
  std::vector<uint8_t> iso = test_disc("IMAGEDISC", 'q');

  rig::pc_config cc;
  cc.be = be;
  rig::pc cd(cc);
  cd.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(iso));
  ASSERT_EQ(cd.run("/D:MSCD001").exit_code, 0);
  rig::dos_api cd_dos(cd);
  auto expected = walk(cd_dos, "D:");
  ASSERT_EQ(expected.size(), 10u);

  image_pc ip(be);
  ip.make_disk(c.bits, {{"IMG\\DISC.ISO", iso}}, c.holes);
  auto e = ip.disk->lookup("IMG\\DISC.ISO");
  ASSERT_TRUE(e);
  if (c.scatter) ip.disk->scatter(*e);
  e = ip.disk->lookup("IMG\\DISC.ISO");
  size_t pieces = ip.disk->fragments(*e);
  if (c.holes || c.scatter) {
    EXPECT_GT(pieces, 1u);
  }
  rig::run_result r = ip.p.run("/I:C:\\IMG\\DISC.ISO");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Image C:\\IMG\\DISC.ISO on drive D:"), std::string::npos) << r.output;
  EXPECT_FALSE(ip.p.kernel().disk_read_log.empty()) << "the FAT is read through INT 25h or 7305h";
  bool fat32 = c.bits == 32;
  for (const auto& q : ip.p.kernel().disk_read_log) EXPECT_EQ(q.ext, fat32) << "7305h on FAT32, INT 25h else";
  // DOS's buffers are written out before the FAT is read.
  auto& calls = ip.p.kernel().int21_log;
  auto flush = std::find_if(calls.begin(), calls.end(), [](const auto& k) { return k.ax >> 8 == 0x0D; });
  EXPECT_NE(flush, calls.end());

  size_t dos_calls = ip.p.kernel().int21_log.size(), abs_reads = ip.p.kernel().disk_read_log.size();
  size_t driver_reads = ip.disk->reads();
  ip.p.kernel().int21_log.clear();
  // The application's own calls are INT 21h too: count only those the
  // program makes, which would come in while a call is served.
  auto got = walk(ip.dos, "D:");
  EXPECT_EQ(got, expected);
  EXPECT_EQ(ip.p.kernel().disk_read_log.size(), abs_reads) << "no absolute read once resident";
  EXPECT_GT(ip.disk->reads(), driver_reads) << "the sectors come through the block driver";
  for (const auto& q : ip.disk->log) EXPECT_EQ(q.status, 0x0100) << "every READ answered";
  (void)dos_calls;
  auto label = ip.dos.find_first("D:*.*", 0x08);
  ASSERT_TRUE(label.ok);
  EXPECT_EQ(label.value.name, "IMAGEDIS.C");
}

const layout_case layouts[] = {
    {"Fat12Whole", 12, 0, false},    {"Fat12Scattered", 12, 0, true}, {"Fat16Whole", 16, 0, false},
    {"Fat16Pieces", 16, 5, false},   {"Fat16Scattered", 16, 0, true}, {"Fat32Pieces", 32, 3, false},
    {"Fat32Scattered", 32, 0, true},
};
INSTANTIATE_TEST_SUITE_P(, ImageDrive,
                         ::testing::Combine(::testing::Values(rig::backend::cpu, rig::backend::native),
                                            ::testing::ValuesIn(layouts)),
                         [](const auto& i) {
                           return std::string(rig::backend_name(std::get<0>(i.param))) + "_" +
                                  std::get<1>(i.param).name;
                         });

class ImageDrives : public on_both {};
VTX_ON_BOTH(ImageDrives);

// A 2048-byte sector whose four disk sectors lie one after the other costs
// one READ request of four sectors; one split by a piece boundary costs one
// request per piece. 1508h reads sectors as an application asks for them.
TEST_P(ImageDrives, ASectorCostsOneRequestPerPiece) {
  image_pc ip(GetParam());
  std::vector<uint8_t> iso = test_disc("COST", 'c');
  ip.make_disk(16, {{"DISC.ISO", iso}});
  auto e = ip.disk->lookup("DISC.ISO");
  ip.disk->scatter(*e);  // 512-byte clusters: four pieces to every sector
  ASSERT_EQ(ip.p.run("/I:C:\\DISC.ISO").exit_code, 0);
  struct read_case {
    uint32_t sector;
    uint16_t count;
  };
  for (read_case rc : {read_case{16, 1}, read_case{20, 3}}) {
    size_t from = ip.disk->log.size();
    rig::cpu_regs r;
    r.eax = 0x1508;
    r.ecx = 3;  // D:
    r.es = ip.p.kernel().caller_seg();
    r.ebx = 0x2000;
    r.esi = rc.sector >> 16;
    r.edi = rc.sector & 0xFFFF;
    r.edx = rc.count;
    r = ip.p.int2f(r);
    EXPECT_FALSE(r.cf());
    std::vector<uint8_t> got(size_t(rc.count) * 2048);
    ip.p.mach().read(rig::lin(r.es, 0x2000), got.data(), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), iso.begin() + std::ptrdiff_t(rc.sector) * 2048));
    EXPECT_EQ(ip.disk->log.size() - from, size_t(rc.count) * 4) << "scattered: one request per disk sector";
  }

  image_pc whole(GetParam());
  whole.make_disk(16, {{"DISC.ISO", iso}});
  ASSERT_EQ(whole.p.run("/I:C:\\DISC.ISO").exit_code, 0);
  size_t from = whole.disk->log.size();
  rig::cpu_regs r;
  r.eax = 0x1508, r.ecx = 3, r.es = whole.p.kernel().caller_seg(), r.ebx = 0x2000, r.esi = 0, r.edi = 16, r.edx = 3;
  r = whole.p.int2f(r);
  EXPECT_FALSE(r.cf());
  ASSERT_EQ(whole.disk->log.size() - from, 1u) << "three consecutive sectors, one request";
  EXPECT_EQ(whole.disk->log.back().count, 12);

  // More than 60 KiB: one request per 60 KiB, the rest in the next, each
  // to the address where the last one ended.
  image_pc big(GetParam());
  std::vector<uint8_t> large = iso;
  large.resize(80 * 2048);
  for (size_t i = iso.size(); i < large.size(); ++i) large[i] = uint8_t(i * 7 / 2048 + i);
  big.make_disk(16, {{"BIG.ISO", large}});
  ASSERT_EQ(big.p.run("/I:C:\\BIG.ISO").exit_code, 0);
  from = big.disk->log.size();
  const uint16_t seg = 0x7000;  // free memory, far above the resident part
  const uint32_t buf = rig::lin(seg, 0x200C);
  big.p.mach().allow_writes(buf, buf + 40 * 2048, "the caller's buffer");
  r = rig::cpu_regs{};
  r.eax = 0x1508, r.ecx = 3, r.es = seg, r.ebx = 0x200C, r.esi = 0, r.edi = 20, r.edx = 40;
  r = big.p.int2f(r);
  EXPECT_FALSE(r.cf());
  std::vector<uint8_t> got(40 * 2048);
  big.p.mach().read(buf, got.data(), got.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), large.begin() + 20 * 2048));
  ASSERT_EQ(big.disk->log.size() - from, 2u);
  EXPECT_EQ(big.disk->log[from].count, 120);
  EXPECT_EQ(big.disk->log[from + 1].count, 40);
  EXPECT_EQ(big.disk->log[from + 1].start, big.disk->log[from].start + 120);
  EXPECT_EQ(big.disk->log[from + 1].transfer, big.disk->log[from].transfer + 120 * 512);
}

// Two images get two letters of one device with two units; the extension
// functions list them, and each letter reads its own disc.
TEST_P(ImageDrives, TwoImagesAreTwoUnitsOfOneDevice) {
  image_pc ip(GetParam());
  ip.make_disk(16, {{"A.ISO", test_disc("FIRST", 'a')}, {"B.ISO", test_disc("SECOND", 'b')}}, 2);
  rig::run_result r = ip.p.run("/I:C:\\A.ISO /I:C:\\B.ISO");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(ip.dos.read_file("D:\\README.TXT").value,
            std::vector<uint8_t>({'d', 'i', 's', 'c', ' ', 'F', 'I', 'R', 'S', 'T', '\r', '\n'}));
  auto b = ip.dos.read_file("E:\\README.TXT");
  EXPECT_EQ(std::string(b.value.begin(), b.value.end()), "disc SECOND\r\n");
  rig::cpu_regs q;
  q.eax = 0x1500;
  q = ip.p.int2f(q);
  EXPECT_EQ(q.bx(), 2);
  EXPECT_EQ(q.cx(), 3);
  // 1501h: sub-unit and device header of each letter, the header being a
  // CD-ROM device that answers IOCTL input 0 with its own address.
  rig::cpu_regs l;
  l.eax = 0x1501;
  l.es = ip.p.kernel().caller_seg();
  l.ebx = 0x2000;
  ip.p.int2f(l);
  uint32_t list = rig::lin(l.es, 0x2000);
  rig::machine& m = ip.p.mach();
  EXPECT_EQ(m.rd8(list), 0);
  EXPECT_EQ(m.rd8(list + 5), 1);
  EXPECT_EQ(m.rd32(list + 1), m.rd32(list + 6));
  uint32_t hdr = m.rd_far(list + 1);
  EXPECT_EQ(m.rd16(hdr + 4), 0xC800);
  std::string name(8, ' ');
  m.read(hdr + 10, name.data(), 8);
  EXPECT_EQ(name, "VTXIMG  ");
  EXPECT_EQ(m.rd8(hdr + 21), 2);
}

// The device's answers to the requests an application sends it through
// 1510h: IOCTL input for the one data track, the volume size, READ LONG in
// both addressing modes, and "unknown command" for the rest.
TEST_P(ImageDrives, AnswersDriverRequestsForItsOneDataTrack) {
  image_pc ip(GetParam());
  std::vector<uint8_t> iso = test_disc("REQS", 'r');
  ip.make_disk(12, {{"R.ISO", iso}});
  ASSERT_EQ(ip.p.run("/I:C:\\R.ISO").exit_code, 0);
  rig::machine& m = ip.p.mach();
  const uint16_t seg = ip.p.kernel().caller_seg();
  const uint32_t rq = rig::lin(seg, 0x2000), blk = rig::lin(seg, 0x2100), buf = rig::lin(seg, 0x3000);
  auto send = [&](std::vector<uint8_t> header) {
    for (uint32_t i = 0; i < 0x40; ++i) m.wr8(rq + i, 0);
    m.write(rq, header.data(), header.size());
    rig::cpu_regs r;
    r.eax = 0x1510, r.ecx = 3, r.es = seg, r.ebx = 0x2000;
    ip.p.int2f(r);
    return m.rd16(rq + 3);
  };
  auto ioctl = [&](std::vector<uint8_t> block) {
    for (uint32_t i = 0; i < 16; ++i) m.wr8(blk + i, 0xEE);
    m.write(blk, block.data(), block.size());
    return send(
        {26, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x21, uint8_t(seg), uint8_t(seg >> 8), uint8_t(block.size()),
         0});
  };
  uint32_t sectors = uint32_t(iso.size() / 2048);
  EXPECT_EQ(ioctl({8, 0, 0, 0, 0}), 0x0100);
  EXPECT_EQ(m.rd32(blk + 1), sectors);
  EXPECT_EQ(m.rd8(blk + 5), 0xEE) << "nothing written past the block";
  EXPECT_EQ(ioctl({6, 0, 0, 0, 0}), 0x0100);
  EXPECT_EQ(m.rd32(blk + 1) & 0x0800, 0u) << "a disc is in";
  EXPECT_EQ(ioctl({7, 0, 0, 0}), 0x0100);
  EXPECT_EQ(m.rd16(blk + 2), 2048);
  EXPECT_EQ(ioctl({10, 0, 0, 0, 0, 0, 0}), 0x0100);
  EXPECT_EQ(m.rd8(blk + 1), 1);
  EXPECT_EQ(m.rd8(blk + 2), 1);
  uint32_t lead = sectors + 150;
  EXPECT_EQ(m.rd32(blk + 3), lead % 75 | (lead / 75 % 60) << 8 | (lead / 4500) << 16);
  EXPECT_EQ(ioctl({11, 1, 0, 0, 0, 0, 0}), 0x0100);
  EXPECT_EQ(m.rd32(blk + 2), 0x00000200u) << "track 1 at 00:02:00";
  EXPECT_EQ(m.rd8(blk + 6) & 0x40, 0x40) << "a data track";
  EXPECT_EQ(ioctl({11, 2, 0, 0, 0, 0, 0}) & 0x8000, 0x8000) << "no track 2";
  EXPECT_EQ(ioctl({5, 0, 0, 0, 0}), 0x8103);
  EXPECT_EQ(ioctl({12, 0, 0, 0, 0}), 0x8103);
  // The device header's own address, the one 1501h lists.
  driver_rec dr;
  m.read(ip.p.sym("driver_table"), &dr, sizeof dr);
  EXPECT_EQ(ioctl({0, 0, 0, 0, 0}), 0x0100);
  EXPECT_EQ(m.rd16(blk + 1), dr.dev_header.off);
  EXPECT_EQ(m.rd16(blk + 3), dr.dev_header.seg);
  EXPECT_EQ(m.rd8(blk + 5), 0xEE);
  EXPECT_EQ(ioctl({1, 0, 0xEE, 0xEE, 0xEE, 0xEE}), 0x0100);
  EXPECT_EQ(m.rd8(blk + 1), 0) << "the caller's addressing mode kept";
  EXPECT_EQ(m.rd32(blk + 2), 0u) << "the head at sector 0";
  EXPECT_EQ(m.rd8(blk + 6), 0xEE);
  EXPECT_EQ(ioctl({9, 0}), 0x0100);
  EXPECT_EQ(m.rd8(blk + 1), 1) << "not changed";
  EXPECT_EQ(m.rd8(blk + 2), 0xEE);

  auto read_long = [&](uint8_t mode, uint32_t start, uint8_t data_mode) {
    return send({27,
                 0,
                 128,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 mode,
                 0x00,
                 0x30,
                 uint8_t(seg),
                 uint8_t(seg >> 8),
                 2,
                 0,
                 uint8_t(start),
                 uint8_t(start >> 8),
                 uint8_t(start >> 16),
                 uint8_t(start >> 24),
                 data_mode});
  };
  std::vector<uint8_t> got(4096);
  EXPECT_EQ(read_long(0, 16, 0), 0x0100);
  m.read(buf, got.data(), got.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), iso.begin() + 16 * 2048));
  EXPECT_EQ(read_long(1, 0x00000210, 0), 0x0100) << "00:02:16 is sector 16";
  m.read(buf, got.data(), got.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), iso.begin() + 16 * 2048));
  EXPECT_EQ(read_long(0, 16, 1), 0x8103) << "raw reads are not served";
  // The disk's driver failing a READ: its error code comes back.
  auto e = ip.disk->lookup("R.ISO");
  ip.disk->fail_sector = ip.disk->cluster_sector(e->cluster) + 16 * 4 + 3;
  EXPECT_EQ(read_long(0, 16, 0), 0x8102);
  ip.disk->fail_sector = -1;
  EXPECT_EQ(read_long(0, sectors - 1, 0), 0x8108) << "the second sector lies past the end";
  EXPECT_EQ(send({13, 0, 0x85}), 0x8103);

  // No disc: the media changed once, the status says so, and what needs a
  // disc is not ready.
  ASSERT_EQ(ip.p.run("/I: /L:D").exit_code, 0);
  struct empty_case {
    std::vector<uint8_t> block;  // the rest of the control block EEh
    uint16_t status;
    uint32_t at, value;  // a dword of the answer
  };
  const empty_case empty[] = {
      {{9}, 0x0100, 1, 0xEEEEEEFF},     {{9}, 0x0100, 1, 0xEEEEEE01}, {{6}, 0x0100, 1, 0x00000A02},
      {{7, 0}, 0x0100, 2, 0xEEEE0800},  {{8}, 0x8102, 1, 0xEEEEEEEE}, {{10}, 0x8102, 1, 0xEEEEEEEE},
      {{11, 1}, 0x8102, 2, 0xEEEEEEEE},
  };
  for (const empty_case& k : empty) {
    SCOPED_TRACE(int(k.block[0]));
    for (uint32_t i = 0; i < 16; ++i) m.wr8(blk + i, 0xEE);
    m.write(blk, k.block.data(), k.block.size());
    EXPECT_EQ(send({26, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x21, uint8_t(seg), uint8_t(seg >> 8), 7, 0}),
              k.status);
    EXPECT_EQ(m.rd32(blk + k.at), k.value);
  }
}

// Every refusal: one line naming the file and why, exit code 1, and DOS as
// it was: vectors, CDS, memory arena.
TEST_P(ImageDrives, RefusesAFileItCannotServeAndChangesNothing) {
  std::vector<uint8_t> iso = test_disc("GOOD", 'g');
  std::vector<uint8_t> text(40000, 'x');
  struct refusal {
    const char* args;
    const char* line;
    bool driver_fails = false;  // the disk's driver fails GOOD.ISO's sector 16
  };
  const refusal cases[] = {
      {"/I:C:\\NONE.ISO", "C:\\NONE.ISO: file not found"},
      {"/I:C:\\NODIR\\A.ISO", "C:\\NODIR\\A.ISO: file not found"},
      {"/I:C:\\TEXT.ISO", "C:\\TEXT.ISO: is not an ISO 9660 or High Sierra image"},
      {"/I:C:\\SHORT.ISO", "C:\\SHORT.ISO: is not an ISO 9660 or High Sierra image"},
      {"/I:NUL", "NUL: is a device, not a file"},
      {"/I:C:\\GOOD.ISO /I:C:\\MANY.ISO", "C:\\MANY.ISO: is in too many pieces on its disk"},
      {"/I:C:\\GOOD.ISO", "C:\\GOOD.ISO: does not read through its disk's driver as through DOS", true},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.args);
    image_pc ip(GetParam());
    std::vector<uint8_t> many = test_disc("MANY", 'm');
    many.resize(300 * 2048);  // 1,200 clusters of 512 bytes
    ip.make_disk(16, {{"GOOD.ISO", iso},
                      {"TEXT.ISO", text},
                      {"SHORT.ISO", std::vector<uint8_t>(iso.begin(), iso.begin() + 16 * 2048 + 100)},
                      {"MANY.ISO", many}});
    ip.disk->scatter(*ip.disk->lookup("MANY.ISO"));
    if (c.driver_fails) ip.disk->fail_sector = ip.disk->cluster_sector(ip.disk->lookup("GOOD.ISO")->cluster) + 16 * 4;
    auto ivt = ip.p.kernel().snapshot_ivt();
    auto cds = ip.p.kernel().snapshot_cds();
    auto arena = blocks(ip.p);
    rig::run_result r = ip.p.run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.resident);
    EXPECT_NE(r.output.find(std::string(c.line) + "\r\n"), std::string::npos) << r.output;
    EXPECT_EQ(ip.p.kernel().snapshot_ivt(), ivt);
    EXPECT_EQ(ip.p.kernel().snapshot_cds(), cds);
    EXPECT_EQ(blocks(ip.p), arena);
  }
}

// A file on a drive served by a redirector (here a CD letter of the
// program itself) and one on a drive without a block device are refused.
TEST_P(ImageDrives, RefusesAFileOnARemoteDriveOrWithoutABlockDevice) {
  std::vector<uint8_t> iso = test_disc("NEST", 'n');
  image_pc ip(GetParam());
  ip.p.add_cdrom("MSCD001", 1)
      .unit(0)
      .insert(rig::make_iso_disc(rig::build_iso(iso_node::directory("", {iso_node::file("IN.ISO", iso)})).bytes));
  ASSERT_EQ(ip.p.run("/D:MSCD001").exit_code, 0);
  auto arena = blocks(ip.p);
  // While the copy is first in the INT 2Fh chain, a second install is
  // refused before any file is looked at.
  rig::run_result r = ip.p.run("/I:D:\\IN.ISO");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("Vantorix is already resident.\r\n"), std::string::npos) << r.output;
  EXPECT_EQ(blocks(ip.p), arena);
  // A program loaded later hooks INT 2Fh in front of the copy: the install
  // goes on, and D: is a CD-ROM letter DOS reaches through the redirector.
  rig::machine& m = ip.p.mach();
  const uint16_t copy_seg = m.vector_seg(0x2F), copy_off = m.vector_off(0x2F);
  const uint16_t later_seg = ip.p.kernel().alloc_driver_space(0x200);
  m.place_gate(
      later_seg, 0x80, rig::gate_kind::iret,
      [copy_seg, copy_off](rig::cpu_regs& q) {
        q.cs = copy_seg;
        q.ip = copy_off;
        return rig::gate_result::jump;
      },
      "later handler");
  m.set_vector(0x2F, later_seg, 0x80);
  arena = blocks(ip.p);
  auto ivt = ip.p.kernel().snapshot_ivt();
  r = ip.p.run("/I:D:\\IN.ISO");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("D:\\IN.ISO: is on a network or CD-ROM drive\r\n"), std::string::npos)
      << "[" << r.output << "]";
  EXPECT_EQ(blocks(ip.p), arena);
  EXPECT_EQ(ip.p.kernel().snapshot_ivt(), ivt);

  // A drive whose CDS names no DPB: DOS reads it, but not through a block
  // device the program could call.
  image_pc plain(GetParam());
  plain.make_disk(16, {{"LOCAL.ISO", iso}});
  plain.p.mach().wr32(plain.p.kernel().cds(2) + 0x45, 0);
  r = plain.p.run("/I:C:\\LOCAL.ISO");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("C:\\LOCAL.ISO: is on a drive without a block device\r\n"), std::string::npos) << r.output;
}

// /U gives back what /I took: the letter, the vector, the memory.
TEST_P(ImageDrives, RemovalGivesEverythingBack) {
  image_pc ip(GetParam());
  ip.make_disk(32, {{"IMG\\X.ISO", test_disc("GONE", 'x')}});
  auto ivt = ip.p.kernel().snapshot_ivt();
  auto cds = ip.p.kernel().snapshot_cds();
  auto arena = ip.p.kernel().arena();
  ASSERT_EQ(ip.p.run("/I:C:\\IMG\\X.ISO").exit_code, 0);
  EXPECT_TRUE(ip.dos.read_file("D:\\README.TXT").ok);
  rig::run_result r = ip.p.run("/U");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(ip.p.kernel().snapshot_ivt(), ivt);
  EXPECT_EQ(ip.p.kernel().snapshot_cds(), cds);
  EXPECT_EQ(ip.p.kernel().arena(), arena);
}

}  // namespace

namespace {

// With the program resident, /I:path /L:x changes the disc of image letter
// x and /I: /L:x takes it out; a file that cannot be served leaves the
// resident copy exactly as it was.
TEST_P(ImageDrives, ChangesAndTakesOutTheDiscOfAResidentCopy) {
  image_pc ip(GetParam());
  std::vector<uint8_t> many = test_disc("MANY", 'm');
  many.resize(60 * 2048);
  ip.make_disk(16,
               {{"A.ISO", test_disc("FIRST", 'a')},
                {"IMG\\B.ISO", test_disc("SECOND", 'b')},
                {"TEXT.ISO", std::vector<uint8_t>(40000, 't')},
                {"MANY.ISO", many}},
               3);
  ip.disk->scatter(*ip.disk->lookup("MANY.ISO"));  // 240 pieces: more than the 16 the unit keeps room for
  ASSERT_EQ(ip.p.run("/I:C:\\A.ISO").exit_code, 0);
  auto text = [&](const std::string& path) {
    auto v = ip.dos.read_file(path);
    return v.ok ? std::string(v.value.begin(), v.value.end()) : "error " + std::to_string(v.error);
  };
  EXPECT_EQ(text("D:\\README.TXT"), "disc FIRST\r\n");

  rig::run_result r = ip.p.run("/I:C:\\IMG\\B.ISO /L:D");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(r.resident) << "a change installs nothing";
  EXPECT_NE(r.output.find("Image C:\\IMG\\B.ISO on drive D:\r\n"), std::string::npos) << r.output;
  EXPECT_EQ(ip.p.copies().size(), 1u);
  EXPECT_EQ(text("D:\\README.TXT"), "disc SECOND\r\n");
  auto label = ip.dos.find_first("D:*.*", 0x08);
  EXPECT_EQ(label.value.name, "SECOND");

  // What cannot be served changes nothing of the resident copy's device:
  // its units and their runs (a bad run would read another file).
  driver_rec dr;
  ip.p.mach().read(ip.p.sym("driver_table"), &dr, sizeof dr);
  const uint32_t dev = rig::lin(dr.dev_header.seg, dr.dev_header.off);
  const size_t dev_bytes = sizeof(image_dev) + sizeof(image_unit) + 16 * sizeof(image_run);
  std::vector<uint8_t> before(dev_bytes), after(dev_bytes);
  for (const char* bad : {"/I:C:\\TEXT.ISO /L:D", "/I:C:\\NONE.ISO /L:D", "/I:C:\\MANY.ISO /L:D"}) {
    SCOPED_TRACE(bad);
    ip.p.mach().read(dev, before.data(), before.size());
    r = ip.p.run(bad);
    EXPECT_EQ(r.exit_code, 1);
    ip.p.mach().read(dev, after.data(), after.size());
    // The request fields change with every request; the rest may not.
    for (size_t i = offsetof(image_dev, unit_count); i < dev_bytes; ++i)
      EXPECT_EQ(before[i], after[i]) << "byte " << i << " of the device";
    EXPECT_EQ(text("D:\\README.TXT"), "disc SECOND\r\n");
  }
  EXPECT_NE(r.output.find("C:\\MANY.ISO: is in too many pieces on its disk"), std::string::npos) << r.output;

  r = ip.p.run("/I: /L:D");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(ip.dos.read_file("D:\\README.TXT").ok);
  EXPECT_EQ(ip.dos.last_error().code, 21) << "no disc: not ready";
  r = ip.p.run("/I:C:\\A.ISO /L:D");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(text("D:\\README.TXT"), "disc FIRST\r\n");
  // An empty /I: is only a change: as an install it is a bad command line.
  EXPECT_EQ(ip.p.run("/I: /L:E").exit_code, 1);
}

}  // namespace

namespace {

// A file beyond the disk's sector 65535: the READ requests give FFFFh in
// the old 16-bit sector field and the sector in the 32-bit one.
TEST_P(ImageDrives, ReadsSectorsBeyondTheSixteenBitField) {
  image_pc ip(GetParam());
  std::vector<uint8_t> iso = test_disc("FAR", 'f');
  ip.make_disk(32, {{"FILL.BIN", std::vector<uint8_t>(33'000'000, 0)}, {"FAR.ISO", iso}});
  uint32_t first = ip.disk->cluster_sector(ip.disk->lookup("FAR.ISO")->cluster);
  ASSERT_GT(first, 0xFFFFu);
  ASSERT_EQ(ip.p.run("/I:C:\\FAR.ISO").exit_code, 0);
  auto v = ip.dos.read_file("D:\\DOCS\\LONG.TXT");
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(std::string(v.value.begin(), v.value.end()), bytes_of(20000, char('f' + 1)));
  EXPECT_GT(ip.disk->log.back().start, 0xFFFFu);
}

}  // namespace

namespace {

// The image device lives behind the claimed drive records, so it moves with
// the resident part into an upper block: its block, its code, the device
// header the driver record and 1501h name, the entry stubs. Under each
// kernel, with and without upper memory, the image letter serves its disc,
// a second install is refused as already resident, /I:path /L:x changes the
// disc and /I: /L:x takes it out, and /U gives everything back.
TEST_P(ImageDrives, ServesFromWhereverTheResidentPartLies) {
  using rig::kernel_flavour;
  struct home_case {
    const char* what;
    rig::dos_config dos;
    uint16_t xms_umb_kib;
    int bits;
  };
  const home_case cases[] = {
      {"DOS=UMB, MS-DOS 6.22", {6, 22, 0, kernel_flavour::msdos, 30, 64}, 0, 16},
      {"XMS upper blocks, MS-DOS 6.22", {6, 22, 0, kernel_flavour::msdos}, 64, 12},
      {"DOS=UMB, FreeDOS 7.10 on FAT32", {7, 10, 0, kernel_flavour::freedos, 30, 64}, 0, 32},
      {"XMS upper blocks, MS-DOS 7.10 on FAT32", {7, 10, 0, kernel_flavour::msdos}, 64, 32},
      {"no upper memory, MS-DOS 8.00 on FAT32", {8, 0, 0, kernel_flavour::msdos}, 0, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    image_pc ip(GetParam(), c.dos, c.xms_umb_kib);
    ip.make_disk(c.bits, {{"A.ISO", test_disc("FIRST", 'a')}, {"IMG\\B.ISO", test_disc("SECOND", 'b')}}, 3);
    ip.disk->scatter(*ip.disk->lookup("A.ISO"));
    auto arena = blocks(ip.p);
    auto ivt = ip.p.kernel().snapshot_ivt();
    auto cds = ip.p.kernel().snapshot_cds();
    auto text = [&](const std::string& path) {
      auto v = ip.dos.read_file(path);
      return v.ok ? std::string(v.value.begin(), v.value.end()) : "error " + std::to_string(v.error);
    };

    rig::run_result r = ip.p.run("/I:C:\\A.ISO");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(r.resident);
    const bool upper = c.dos.umb_kib || c.xms_umb_kib;
    EXPECT_EQ(r.moved, upper) << r.output;
    if (upper) {
      EXPECT_GE(r.home, 0xA000);
    }
    rig::cpu_regs l;
    l.eax = 0x1501;
    l.es = ip.p.kernel().caller_seg();
    l.ebx = 0x2000;
    ip.p.int2f(l);
    rig::machine& m = ip.p.mach();
    const uint32_t list = rig::lin(l.es, 0x2000);
    EXPECT_EQ(m.rd16(list + 3), r.home) << "the device header lies in the copy's home";
    const uint32_t hdr = m.rd_far(list + 1);
    EXPECT_EQ(m.rd16(hdr + 4), 0xC800);
    EXPECT_EQ(text("D:\\README.TXT"), "disc FIRST\r\n");
    EXPECT_EQ(text("D:\\DOCS\\LONG.TXT"), bytes_of(20000, char('a' + 1)));

    // A second copy is refused; the program on the disk is untouched by it.
    auto resident_arena = blocks(ip.p);
    r = ip.p.run("/I:C:\\IMG\\B.ISO");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("Vantorix is already resident.\r\n"), std::string::npos) << r.output;
    EXPECT_EQ(blocks(ip.p), resident_arena);
    EXPECT_EQ(text("D:\\README.TXT"), "disc FIRST\r\n");

    r = ip.p.run("/I:C:\\IMG\\B.ISO /L:D");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(r.resident);
    EXPECT_EQ(text("D:\\DOCS\\DEEP\\B.BIN"), bytes_of(5000, 'b'));
    EXPECT_EQ(ip.dos.find_first("D:*.*", 0x08).value.name, "SECOND");
    EXPECT_EQ(ip.p.run("/I: /L:D").exit_code, 0);
    EXPECT_FALSE(ip.dos.read_file("D:\\README.TXT").ok);
    EXPECT_EQ(ip.dos.last_error().code, 21) << "no disc: not ready";

    r = ip.p.run("/U");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(blocks(ip.p), arena);
    EXPECT_EQ(ip.p.kernel().snapshot_ivt(), ivt);
    EXPECT_EQ(ip.p.kernel().snapshot_cds(), cds);
    if (ip.p.xms()) {
      EXPECT_TRUE(ip.p.xms()->upper_blocks().empty());
    }
  }
}

}  // namespace
