// The CD-ROM extension functions (INT 2Fh AH=15h) as an application calls
// them, on both backends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "rig/images/builder.h"
#include "rig/images/fixtures.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;
using rig::iso_options;

// The file identifiers of the disc in unit 0 of the fixture; a test names
// others for the discs it tells apart.
struct idents {
  const char *copyright = "COPYRIGHT.TXT;1", *abstract = "ABSTRACT.TXT;1", *biblio = "BIBLIO.TXT;1";
};

std::vector<uint8_t> image(iso_options o = {}, idents n = {}) {
  o.copyright_file = n.copyright;
  o.abstract_file = n.abstract;
  o.bibliographic_file = n.biblio;
  o.min_sectors = 64;
  auto bytes = rig::build_iso(iso_node::directory("", {iso_node::file("A.TXT", "a")}), o).bytes;
  for (uint32_t s = 24; s < 64; ++s) bytes[size_t(s) * 2048] = uint8_t(s);  // mark the free sectors
  return bytes;
}

constexpr idents unit1_idents = {"SECOND.CPY;1", "SECOND.ABS;1", "SECOND.BIB;1"};

// D: and E: on units 0 and 1 of MSCD001, both with a disc.
struct ext_pc {
  rig::pc p;
  rig::cdrom_driver& drv;
  std::vector<uint8_t> disc0 = image(), disc1;
  chain_spy spy;
  explicit ext_pc(rig::pc_config c) : p(c), drv(p.add_cdrom("MSCD001", 2)), spy(p) {
    iso_options second;
    second.volume_id = "SECOND";
    second.extra_descriptors = {2};  // a supplementary descriptor before the terminator
    disc1 = image(second, unit1_idents);
    drv.unit(0).insert(rig::make_iso_disc(disc0));
    drv.unit(1).insert(rig::make_iso_disc(disc1));
    EXPECT_EQ(p.run("/D:MSCD001").exit_code, 0);
    spy.calls = 0;  // start-up's own question for an XMS driver (4300h) reached it
    drv.log.clear();
  }
  uint32_t buf() { return p.kernel().caller_buffer(); }
  cpu_regs call(uint16_t ax, uint16_t cx = 0, uint16_t dx = 0) {
    cpu_regs r = marked_regs(ax);
    r.es = p.kernel().caller_seg();
    r.set_bx(uint16_t(buf() - rig::lin(r.es, 0)));
    r.set_cx(cx);
    r.set_dx(dx);
    return p.int2f(r);
  }
  std::vector<uint8_t> bytes(uint32_t at, size_t n) {
    std::vector<uint8_t> v(n);
    p.mach().read(at, v.data(), n);
    return v;
  }
};

std::vector<uint8_t> sector_of(const std::vector<uint8_t>& img, uint32_t s) {
  return {img.begin() + long(s) * 2048, img.begin() + long(s + 1) * 2048};
}

class ExtApi : public on_both {};
VTX_ON_BOTH(ExtApi);

// 150Bh answers for the drive number in CX, 0 (A:) included: with the
// letters claimed from A: on, A: and B: are CD-ROM drives and C: is not.
TEST_P(ExtApi, DriveCheckOfDriveA) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 2);
  drv.unit(0).insert(rig::make_iso_disc(image()));
  ASSERT_EQ(p.run("/D:MSCD001 /L:A").exit_code, 0);
  struct check_case {
    uint16_t cx, ax;
  };
  for (auto c : {check_case{0, 2}, check_case{1, 2}, check_case{2, 0}}) {
    SCOPED_TRACE(c.cx);
    cpu_regs r = marked_regs(0x150B);
    r.set_cx(c.cx);
    cpu_regs k = p.int2f(r);
    EXPECT_EQ(k.bx(), 0xADAD);
    EXPECT_EQ(k.ax(), c.ax);
    EXPECT_FALSE(k.cf());
  }
}

// 1501h gives each letter its own driver's sub-unit, not its place in the
// list: with two drivers, the second one's units start again at 0, and the
// /N letters beyond the drivers' units serve unit 0 of the first driver.
TEST_P(ExtApi, DeviceListOfTwoDrivers) {
  rig::dos_config d;
  d.lastdrive = 'J';
  rig::pc p(config(d));
  auto& a = p.add_cdrom("CDA", 1);
  auto& b = p.add_cdrom("CDB", 2);
  a.unit(0).insert(rig::make_iso_disc(image()));
  ASSERT_EQ(p.run("/D:CDA /D:CDB /N:5").exit_code, 0);
  const uint32_t buf = p.kernel().caller_buffer();
  std::vector<uint8_t> fill(30, 0xEE);
  p.mach().write(buf, fill.data(), fill.size());
  cpu_regs r = marked_regs(0x1501);
  r.es = p.kernel().caller_seg();
  r.set_bx(uint16_t(buf - rig::lin(r.es, 0)));
  p.int2f(r);
  struct entry_case {
    uint8_t unit;
    const rig::cdrom_driver* drv;
  } want[] = {{0, &a}, {0, &b}, {1, &b}, {0, &a}, {0, &a}};  // D: to H:
  std::vector<uint8_t> expect;
  for (const auto& e : want) {
    uint16_t off = e.drv->header_off(), seg = e.drv->header_seg();
    expect.insert(expect.end(), {e.unit, uint8_t(off), uint8_t(off >> 8), uint8_t(seg), uint8_t(seg >> 8)});
  }
  expect.push_back(0xEE);
  std::vector<uint8_t> got(expect.size());
  p.mach().read(buf, got.data(), got.size());
  EXPECT_EQ(got, expect);
}

TEST_P(ExtApi, DrivesAndVersion) {
  ext_pc x(config());
  rig::machine& m = x.p.mach();
  m.write(x.buf(), std::vector<uint8_t>(16, 0xEE).data(), 16);

  cpu_regs r = x.call(0x1500);
  EXPECT_EQ(r.bx(), 2);
  EXPECT_EQ(r.cx(), 3);  // D:

  x.call(0x150D);
  EXPECT_EQ(x.bytes(x.buf(), 3), (std::vector<uint8_t>{3, 4, 0xEE}));

  x.call(0x1501);
  auto list = x.bytes(x.buf(), 11);
  uint16_t seg = x.drv.header_seg(), off = x.drv.header_off();
  std::vector<uint8_t> want = {0,   uint8_t(off), uint8_t(off >> 8), uint8_t(seg), uint8_t(seg >> 8),
                               1,   uint8_t(off), uint8_t(off >> 8), uint8_t(seg), uint8_t(seg >> 8),
                               0xEE};
  EXPECT_EQ(list, want);

  // Functions that cannot fail return with carry clear (CarryOfEachFunction).
  cpu_regs v = x.call(0x150C);
  EXPECT_EQ(v.bx(), 0x020A);
  EXPECT_FALSE(v.cf());
  struct check_case {
    uint16_t cx, ax;
  };
  for (auto c : {check_case{3, 2}, check_case{4, 2}, check_case{2, 0}, check_case{5, 0}, check_case{0, 0}}) {
    cpu_regs k = x.call(0x150B, c.cx);
    EXPECT_EQ(k.bx(), 0xADAD) << c.cx;
    EXPECT_EQ(k.ax(), c.ax) << c.cx;
    EXPECT_FALSE(k.cf());
  }
  EXPECT_EQ(x.call(0x150E, 0, 0x1234).dx(), 0x1234);  // BX is the buffer offset here: not 0
  cpu_regs get = marked_regs(0x150E);
  get.set_bx(0);
  EXPECT_EQ(x.p.int2f(get).dx(), 0);
  cpu_regs dir = marked_regs(0x150F);
  cpu_regs same = x.p.int2f(dir);
  EXPECT_EQ(same.eax, dir.eax);
  EXPECT_EQ(same.ebx, dir.ebx);
  EXPECT_EQ(same.ecx, dir.ecx);
  EXPECT_EQ(same.edx, dir.edx);
  EXPECT_EQ(same.flags & 1, dir.flags & 1);
  cpu_regs w = x.call(0x1509, 3);
  EXPECT_TRUE(w.cf());
  EXPECT_EQ(w.ax(), 21);
  EXPECT_EQ(x.spy.calls, 0);
  EXPECT_TRUE(x.drv.log.empty());
}

TEST_P(ExtApi, FunctionsNotServedPassOnUnchanged) {
  ext_pc x(config());
  for (uint16_t ax : {0x1506, 0x1507, 0x150A, 0x1511, 0x1520, 0x15FF}) {
    SCOPED_TRACE(testing::Message() << std::hex << ax);
    cpu_regs in = marked_regs(ax);
    int before = x.spy.calls;
    x.p.int2f(in);
    ASSERT_EQ(x.spy.calls, before + 1);
    EXPECT_EQ(x.spy.seen.eax, in.eax);
    EXPECT_EQ(x.spy.seen.ebx, in.ebx);
    EXPECT_EQ(x.spy.seen.ecx, in.ecx);
    EXPECT_EQ(x.spy.seen.edx, in.edx);
    EXPECT_EQ(x.spy.seen_frame_flags, in.flags);
  }
}

// 02h to 04h: the 37 bytes of the file identifier, blank padded as
// recorded, then a NUL; the 39th byte stays as it was.
void expect_ident(ext_pc& x, const cpu_regs& r, const char* ident) {
  EXPECT_FALSE(r.cf());
  std::string want(ident);
  want.resize(37, ' ');
  auto got = x.bytes(x.buf(), 39);
  EXPECT_EQ(std::string(got.begin(), got.begin() + 37), want);
  EXPECT_EQ(got[37], 0);
  EXPECT_EQ(got[38], 0xEE) << "38 bytes, no more";
}

cpu_regs call_ident(ext_pc& x, uint16_t ax, uint16_t cx) {
  x.p.mach().write(x.buf(), std::vector<uint8_t>(40, 0xEE).data(), 40);
  return x.call(ax, cx);
}

// Each drive answers with its own disc's identifiers, whichever drive was
// asked before: D: and E: hold discs with different names.
TEST_P(ExtApi, FileIdentifiersOfTheDriveAsked) {
  ext_pc x(config());
  const idents d_names, e_names = unit1_idents;
  struct field_case {
    uint16_t ax, cx;
    const char* ident;
  };
  const field_case cases[] = {
      {0x1502, 3, d_names.copyright}, {0x1503, 4, e_names.abstract},  {0x1504, 3, d_names.biblio},
      {0x1502, 4, e_names.copyright}, {0x1503, 3, d_names.abstract},  {0x1504, 4, e_names.biblio},
      {0x1504, 4, e_names.biblio},    {0x1502, 3, d_names.copyright},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.ax << " drive " << c.cx);
    expect_ident(x, call_ident(x, c.ax, c.cx), c.ident);
  }
  // The same drive asked again: the media check only, no sector read.
  x.drv.log.clear();
  expect_ident(x, call_ident(x, 0x1503, 3), d_names.abstract);
  EXPECT_EQ(x.drv.reads(), 0u);
  EXPECT_EQ(x.spy.calls, 0);
}

// A drive that is not claimed, an empty drive: carry, the DOS error, the
// buffer untouched, no sector read.
TEST_P(ExtApi, FileIdentifiersRefuseBadDrives) {
  struct bad_case {
    const char* what;
    uint16_t cx;
    bool eject;
    uint16_t ax;
  };
  const bad_case cases[] = {
      {"C: is not claimed", 2, false, 15},
      {"F: is not claimed", 5, false, 15},
      {"not a drive at all", 99, false, 15},
      {"E: has no disc", 4, true, 21},
  };
  for (uint16_t ax : {0x1502, 0x1503, 0x1504}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << ax << " " << c.what);
      ext_pc x(config());
      if (c.eject) x.drv.unit(1).eject();
      cpu_regs r = call_ident(x, ax, c.cx);
      EXPECT_TRUE(r.cf());
      EXPECT_EQ(r.ax(), c.ax);
      EXPECT_EQ(x.bytes(x.buf(), 40), std::vector<uint8_t>(40, 0xEE));
      EXPECT_EQ(x.drv.reads(), 0u);
    }
  }
}

// A new disc in D: is found by the media check and its identifiers are
// returned; a remount that cannot read the new disc's descriptor leaves no
// drive owning the kept one, so the old disc's names never come back.
TEST_P(ExtApi, FileIdentifiersFollowADiscChange) {
  const idents third = {"THIRD.CPY;1", "THIRD.ABS;1", "THIRD.BIB;1"};
  iso_options o;
  o.volume_id = "THIRD";
  auto disc2 = image(o, third);
  for (bool unreadable_at_mount : {false, true}) {
    SCOPED_TRACE(unreadable_at_mount);
    ext_pc x(config());
    expect_ident(x, call_ident(x, 0x1502, 3), idents{}.copyright);  // D:'s descriptor is kept
    x.drv.unit(0).insert(rig::make_iso_disc(disc2));
    if (unreadable_at_mount)  // the mount's read and the function's fail; made again, it works
      x.drv.faults.push_back(
          {[](const rig::cd_request& q) { return q.command == cmd_read_long && q.start == 16; }, 0x0F, 2});
    expect_ident(x, call_ident(x, 0x1502, 3), third.copyright);
    expect_ident(x, call_ident(x, 0x1504, 3), third.biblio);
  }
}

// Without /D the letter is mounted on first use: the first request for the
// identifiers already answers from the disc.
TEST_P(ExtApi, FileIdentifiersBeforeTheFirstMount) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  auto disc = image();
  drv.unit(0).insert(rig::make_iso_disc(disc));
  ASSERT_EQ(p.run("").exit_code, 0);
  EXPECT_EQ(drv.reads(), 0u) << "nothing mounted at start-up";
  uint32_t buf = p.kernel().caller_buffer();
  p.mach().write(buf, std::vector<uint8_t>(40, 0xEE).data(), 40);
  cpu_regs in = marked_regs(0x1503);
  in.es = p.kernel().caller_seg();
  in.set_bx(uint16_t(buf - rig::lin(in.es, 0)));
  in.set_cx(3);
  cpu_regs r = p.int2f(in);
  EXPECT_FALSE(r.cf());
  std::vector<uint8_t> got(39);
  p.mach().read(buf, got.data(), got.size());
  std::string want = "ABSTRACT.TXT;1";
  want.resize(37, ' ');
  EXPECT_EQ(std::string(got.begin(), got.begin() + 37), want);
  EXPECT_EQ(got[37], 0);
  EXPECT_EQ(got[38], 0xEE);
}

// The carry each function returns, entered with carry set and with carry
// clear: the functions that always succeed clear it, 01h and 0Fh leave it.
TEST_P(ExtApi, CarryOfEachFunction) {
  ext_pc x(config());
  enum class cf { clear, kept };
  struct carry_case {
    uint16_t ax;
    cf out;
  };
  const carry_case cases[] = {
      {0x1500, cf::clear}, {0x1501, cf::kept},  {0x1502, cf::clear}, {0x1503, cf::clear}, {0x1504, cf::clear},
      {0x150B, cf::clear}, {0x150C, cf::clear}, {0x150D, cf::clear}, {0x150E, cf::clear}, {0x150F, cf::kept},
  };
  for (const auto& c : cases) {
    for (bool carry_in : {true, false}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.ax << " entered with carry " << carry_in);
      cpu_regs in = marked_regs(c.ax);
      in.es = x.p.kernel().caller_seg();
      in.set_bx(uint16_t(x.buf() - rig::lin(in.es, 0)));
      in.set_cx(3);  // D:, claimed, with a disc
      in.flags = uint16_t(carry_in ? in.flags | 1 : in.flags & ~1);
      cpu_regs r = x.p.int2f(in);
      EXPECT_EQ(r.cf(), c.out == cf::kept && carry_in);
    }
  }
}

TEST_P(ExtApi, ReadVolumeDescriptorWalksToTheTerminator) {
  ext_pc x(config());
  // E:'s disc: primary (1), supplementary (2), terminator (FFh), at sectors 16 to 18.
  const uint8_t types[] = {1, 2, 0xFF};
  for (uint16_t dx = 0; dx < 3; ++dx) {
    SCOPED_TRACE(dx);
    x.drv.log.clear();
    cpu_regs r = x.call(0x1505, 4, dx);
    EXPECT_FALSE(r.cf());
    EXPECT_EQ(r.ax(), types[dx]);
    EXPECT_EQ(r.dx(), dx + 1);
    EXPECT_EQ(x.bytes(x.buf(), 2048), sector_of(x.disc1, 16u + dx));
    ASSERT_EQ(x.drv.log.size(), dx + 2u) << "the device status, then one request per descriptor";
    EXPECT_EQ(x.drv.log[0].ioctl_code, ioc_dev_status);
    for (uint16_t i = 0; i <= dx; ++i) {
      const auto& q = x.drv.log[1 + i];
      EXPECT_EQ(q.command, cmd_read_long);
      EXPECT_EQ(q.unit, 1);
      EXPECT_EQ(q.start, 16u + i);
      EXPECT_EQ(q.count, 1);
      EXPECT_EQ(q.transfer, x.buf());
    }
  }
  // D:'s disc has no descriptor between the primary and the terminator.
  EXPECT_EQ(x.call(0x1505, 3, 1).ax(), 0xFF);
  // DX = FFFFh wraps to 0: nothing is read.
  x.drv.log.clear();
  cpu_regs r = x.call(0x1505, 3, 0xFFFF);
  EXPECT_FALSE(r.cf());
  EXPECT_EQ(r.ax(), 0);
  EXPECT_EQ(r.dx(), 0);
  EXPECT_EQ(x.drv.reads(), 0u);
}

TEST_P(ExtApi, AbsoluteReadGoesStraightToTheBuffer) {
  ext_pc x(config());
  cpu_regs in = marked_regs(0x1508);
  in.es = x.p.kernel().caller_seg();
  in.set_bx(uint16_t(x.buf() - rig::lin(in.es, 0)));
  in.set_cx(3);
  in.set_dx(5);   // sectors
  in.set_si(0);   // high word of the first sector
  in.set_di(30);  // low word
  cpu_regs r = x.p.int2f(in);
  EXPECT_FALSE(r.cf());
  EXPECT_EQ(r.ax(), 0);
  ASSERT_EQ(x.drv.reads(), 1u);
  const auto& q = x.drv.log.back();
  EXPECT_EQ(q.start, 30u);
  EXPECT_EQ(q.count, 5);
  EXPECT_EQ(q.unit, 0);
  EXPECT_EQ(q.transfer, x.buf());
  std::vector<uint8_t> want(x.disc0.begin() + 30 * 2048, x.disc0.begin() + 35 * 2048);
  EXPECT_EQ(x.bytes(x.buf(), want.size()), want);
  // The high word counts: sector 10000h + 30 is beyond the disc.
  in.set_si(1);
  cpu_regs far = x.p.int2f(in);
  EXPECT_EQ(x.drv.log.back().start, 0x10000u + 30);
  EXPECT_TRUE(far.cf());
}

// 05h and 08h with a drive that is not claimed, one without a disc, and a
// driver error: carry set and a DOS error; the caller's buffer keeps what
// the driver did not write.
TEST_P(ExtApi, ReadsReportBadDrivesAndDriverErrors) {
  struct fail_case {
    const char* what;
    uint16_t cx;
    bool eject;
    int fault_error;  // -1 none
    uint16_t ax;
    size_t reads;
  };
  const fail_case cases[] = {
      {"C: is not claimed", 2, false, -1, 15, 0},
      {"F: is not claimed", 5, false, -1, 15, 0},
      {"no disc", 4, true, -1, 21, 0},
      {"not ready, tried four times", 4, false, 0x02, 21, 4},
      {"sector not found", 4, false, 0x08, 27, 1},
      {"invalid disk change, the function made twice more", 4, false, 0x0F, 34, 3},
      {"an error DOS has no code for", 4, false, 0x10, 31, 1},
  };
  for (uint16_t ax : {0x1505, 0x1508}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << ax << " " << c.what);
      ext_pc x(config());
      if (c.eject) x.drv.unit(1).eject();
      if (c.fault_error >= 0)
        x.drv.faults.push_back(
            {[](const rig::cd_request& q) { return q.command == cmd_read_long; }, uint8_t(c.fault_error), -1});
      x.p.mach().write(x.buf(), std::vector<uint8_t>(2048, 0xEE).data(), 2048);
      cpu_regs r = x.call(ax, c.cx, 1);
      EXPECT_TRUE(r.cf());
      EXPECT_EQ(r.ax(), c.ax);
      EXPECT_EQ(r.dx(), 1) << "DX as the caller passed it";
      EXPECT_EQ(x.drv.reads(), c.reads) << "the first failure ends the function";
      EXPECT_EQ(x.bytes(x.buf(), 2048), std::vector<uint8_t>(2048, 0xEE));
    }
  }
}

// 10h hands the caller's own request header to the driver of the drive in
// CX, with that drive's sub-unit.
TEST_P(ExtApi, SendDeviceRequestReachesTheRightUnit) {
  ext_pc x(config());
  rig::machine& m = x.p.mach();
  uint32_t hdr = x.buf(), block = x.buf() + 0x100;
  uint16_t seg = x.p.kernel().caller_seg();
  auto build = [&] {
    std::vector<uint8_t> h(26, 0);
    h[0] = 26, h[1] = 7, h[2] = cmd_ioctl_input;  // sub-unit 7: replaced by the drive's
    uint16_t boff = uint16_t(block - rig::lin(seg, 0));
    h[14] = uint8_t(boff), h[15] = uint8_t(boff >> 8), h[16] = uint8_t(seg), h[17] = uint8_t(seg >> 8);
    h[18] = 5;
    m.write(hdr, h.data(), h.size());
    uint8_t ctl[5] = {ioc_dev_status, 0, 0, 0, 0};
    m.write(block, ctl, 5);
  };
  build();
  x.drv.unit(1).eject();
  cpu_regs in = marked_regs(0x1510);
  in.es = seg;
  in.set_bx(uint16_t(hdr - rig::lin(seg, 0)));
  in.set_cx(4);  // E:, unit 1
  cpu_regs r = x.p.int2f(in);
  ASSERT_EQ(x.drv.log.size(), 1u);
  EXPECT_EQ(x.drv.log[0].unit, 1);
  EXPECT_EQ(x.drv.log[0].ioctl_code, ioc_dev_status);
  EXPECT_EQ(m.rd8(hdr + 1), 1);
  EXPECT_EQ(m.rd16(hdr + 3), x.drv.log[0].status) << "the status is left in the caller's header";
  EXPECT_TRUE(m.rd32(block + 1) & devstat_no_disc) << "the answer is in the caller's block";
  EXPECT_EQ(r.eax, in.eax);
  EXPECT_EQ(r.ebx, in.ebx);
  EXPECT_EQ(r.ecx, in.ecx);
  EXPECT_EQ(r.edx, in.edx);
  EXPECT_EQ(r.flags & 1, in.flags & 1);

  // A drive that is not claimed: no driver call, the header untouched.
  build();
  auto before = x.bytes(hdr, 26);
  in.set_cx(2);
  x.p.int2f(in);
  EXPECT_EQ(x.drv.log.size(), 1u);
  EXPECT_EQ(x.bytes(hdr, 26), before);
  EXPECT_EQ(x.spy.calls, 0);

  // The driver answers invalid disk change: the answer is the caller's to
  // read, so the request is sent once, whatever carry the caller passed.
  x.drv.faults.push_back({[](const rig::cd_request& q) { return q.command == cmd_ioctl_input; }, 0x0F, -1});
  in.set_cx(4);
  for (bool carry : {false, true}) {
    SCOPED_TRACE(carry ? "carry set" : "carry clear");
    build();
    in.flags = uint16_t(carry ? in.flags | 1 : in.flags & ~1);
    size_t sent = x.drv.log.size();
    cpu_regs f = x.p.int2f(in);
    EXPECT_EQ(x.drv.log.size(), sent + 1);
    EXPECT_EQ(m.rd16(hdr + 3), 0x810F);
    EXPECT_EQ(f.eax, in.eax);
    EXPECT_EQ(f.flags & 1, in.flags & 1);
  }
}

// The letter that stands for a later data track reads from that track.
TEST_P(ExtApi, ReadsAreRelativeToTheDrivesTrack) {
  rig::temp_dir tmp;
  iso_options second;
  second.volume_id = "TRACK_TWO";
  auto two = image(second);
  tmp.write("one.iso", image());
  tmp.write("two.iso", two);
  std::string trk = tmp.write("disc.trk", "data one.iso\ndata two.iso at 10:00:00\n");
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  drv.unit(0).insert(rig::open_disc(trk));
  ASSERT_EQ(p.run("/D:MSCD001 /N:2").exit_code, 0);
  ASSERT_EQ(drive(p, 1).base_sector, 44850u);
  drv.log.clear();
  uint32_t buf = p.kernel().caller_buffer();
  cpu_regs in = marked_regs(0x1505);
  in.es = p.kernel().caller_seg();
  in.set_bx(uint16_t(buf - rig::lin(in.es, 0)));
  in.set_cx(4);
  in.set_dx(0);
  cpu_regs r = p.int2f(in);
  EXPECT_FALSE(r.cf());
  EXPECT_EQ(r.ax(), 1);
  EXPECT_EQ(drv.log.back().start, 44850u + 16);
  std::vector<uint8_t> got(2048);
  p.mach().read(buf, got.data(), got.size());
  EXPECT_EQ(got, sector_of(two, 16));
  in.set_ax(0x1508);
  in.set_dx(2);
  in.set_si(0);
  in.set_di(30);
  r = p.int2f(in);
  EXPECT_FALSE(r.cf());
  EXPECT_EQ(drv.log.back().start, 44850u + 30);
  EXPECT_EQ(drv.log.back().count, 2);
  // D: reads the first track.
  in.set_cx(3);
  p.int2f(in);
  EXPECT_EQ(drv.log.back().start, 30u);
}

}  // namespace
