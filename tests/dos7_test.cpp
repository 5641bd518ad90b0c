// Start-up under the DOS of today's machines (7.00 to 8.00, FreeDOS's FAT32
// kernel) and the start-up options /? and the refusal of a second copy, and
// the calls those kernels add, on both backends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;
using rig::lin;

class Dos7 : public on_both {
 protected:
  rig::pc_config kernel(uint8_t major, uint8_t minor, rig::kernel_flavour f = rig::kernel_flavour::msdos) {
    rig::pc_config c = config();
    c.dos.major = major, c.dos.minor = minor, c.dos.flavour = f;
    c.dos.lastdrive = 0;  // CONFIG.SYS without LASTDRIVE: 32 CDS entries
    return c;
  }
};
VTX_ON_BOTH(Dos7);

rig::built_iso small_disc() {
  return rig::build_iso(iso_node::directory("", {iso_node::file("README.TXT", "Read me first.\r\n")}));
}

const std::string banner =
    "Vantorix Version 2.13\r\nCD-ROM file-system extension for ISO 9660 and High Sierra discs\r\n";

// The arena's blocks; a free block's MCB keeps the name of the last program
// that ran in it, as DOS leaves it.
std::vector<rig::mcb_info> blocks(std::vector<rig::mcb_info> a) {
  for (auto& b : a)
    if (b.owner == 0) b.name.clear();
  return a;
}

// Everything a refused start must leave as it was.
struct untouched {
  rig::pc& p;
  std::vector<uint8_t> ivt, cds;
  std::vector<rig::mcb_info> arena;
  explicit untouched(rig::pc& pc)
      : p(pc), ivt(pc.kernel().snapshot_ivt()), cds(pc.kernel().snapshot_cds()), arena(pc.kernel().arena()) {}
  void check() const {
    EXPECT_EQ(p.kernel().snapshot_ivt(), ivt) << "vectors";
    EXPECT_EQ(p.kernel().snapshot_cds(), cds) << "CDS";
    EXPECT_EQ(blocks(p.kernel().arena()), blocks(arena)) << "memory arena";
  }
};

// A DOS 7 kernel without LASTDRIVE reports 32 CDS entries, but only A: to
// Z: are letters: the letters claimed stop at Z:, the first free one is
// looked for among letters only, and a request past Z: is refused before
// anything changes.
TEST_P(Dos7, LettersStopAtZWithThirtyTwoCdsEntries) {
  struct letters_case {
    const char* args;
    bool in_use_to_z;  // every entry D: to Z: in use (a network letter each)
    const char* refusal;
    std::vector<int> claimed;
  };
  const letters_case cases[] = {
      {"/L:Y /N:2", false, nullptr, {24, 25}},
      {"/L:Z", false, nullptr, {25}},
      {"/L:Z /N:2", false, "Drive # to high.\r\n", {}},
      {"/L:[", false, "Drive # to high.\r\n", {}},
      {"", true, "usage: Vantorix /d:drv /l:logical /i:image /u /c \r\n", {}},
      {"/L:Y /N:3", true, "Drive # to high.\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + (c.in_use_to_z ? ", D: to Z: in use" : ""));
    rig::pc p(kernel(7, 10));
    ASSERT_EQ(p.kernel().lastdrive(), 32);
    p.add_cdrom("MSCD001", 1);
    if (c.in_use_to_z)
      for (int n = 3; n < 26; ++n) p.mach().wr16(p.kernel().cds(n) + 0x43, 0xC000);
    untouched before(p);
    rig::run_result r = p.run(c.args);
    if (c.refusal) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.output, banner + c.refusal);
      before.check();
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (size_t k = 0; k < c.claimed.size(); ++k) EXPECT_EQ(drive(p, int(k)).drive_no, c.claimed[k]);
    for (int n = 26; n < 32; ++n) EXPECT_EQ(p.mach().rd16(p.kernel().cds(n) + 0x43), 0) << "entry " << n;
  }
}

// /? prints what the program does and a line per option, and installs
// nothing, whatever else the command line holds; exit code 0.
TEST_P(Dos7, HelpInstallsNothing) {
  for (const char* args : {"/?", "-?", "/D:MSCD001 /?", "/? /U", "/N:x /?", "/D:TOOLONGNAME /?"}) {
    SCOPED_TRACE(args);
    rig::pc p(config());
    p.add_cdrom("MSCD001", 1);
    untouched before(p);
    rig::run_result r = p.run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.resident);
    EXPECT_EQ(r.output.rfind(banner, 0), 0u) << r.output;
    for (const char* opt : {"/D:name", "/L:x", "/N:d", "/M:n", "/X:k", "/V", "/C", "/I:path", "/U", "/?"})
      EXPECT_NE(r.output.find(std::string("\r\n  ") + opt), std::string::npos) << opt << " in\n" << r.output;
    EXPECT_EQ(r.output.find("Driver Name"), std::string::npos);
    before.check();
  }
}

// A second start while a copy is resident (first in the multiplex chain, as
// /U finds it) prints one line and ends with exit code 1, changing nothing;
// /U then removes the one copy, and the next start installs again.
TEST_P(Dos7, SecondInstallIsRefused) {
  rig::pc p(kernel(7, 10, rig::kernel_flavour::freedos));
  p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(small_disc().bytes));
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  for (const char* args : {"/D:MSCD001", "", "/L:H /N:2"}) {
    SCOPED_TRACE(args);
    untouched before(p);
    rig::run_result r = p.run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.resident);
    EXPECT_EQ(r.output, banner + "Vantorix is already resident.\r\n");
    before.check();
  }
  EXPECT_EQ(p.copies().size(), 1u) << "one copy resident";
  rig::dos_api api(p);
  EXPECT_TRUE(api.read_file("D:\\README.TXT").ok) << "the first copy still serves";
  rig::run_result u = p.run("/U");
  EXPECT_EQ(u.exit_code, 0);
  EXPECT_NE(u.output.find("cdrom redirector uninstalled."), std::string::npos);
  EXPECT_EQ(p.run("/U").exit_code, 1) << "no other copy was left behind";
  EXPECT_EQ(p.run("/D:MSCD001").exit_code, 0) << "after removal the program installs again";
}

// The calls of DOS 7 kernels on a file and on the drive of the program. The
// FAT32 free space (7303h) reaches the program as 11A3h, which it answers
// with the figures 110Ch gives (ten sectors of 2048 bytes, none free), so the
// kernel needs no fallback and both calls tell one size. 7142h (64-bit seek)
// and 71A6h (file information) reach it on FreeDOS's FAT32 kernel as 1142h
// and 11A6h; it passes them on, and the caller gets the kernel's answer for
// a call nobody serves, 7100h with CF set, as for a file on a FAT disk.
TEST_P(Dos7, CallsOfDos7Kernels) {
  struct kernel_case {
    const char* name;
    uint8_t major, minor;
    rig::kernel_flavour flavour;
    bool carry;  // CF on entry to the INT 21h call
  };
  const kernel_case kernels[] = {
      {"FreeDOS 7.10", 7, 10, rig::kernel_flavour::freedos, false},
      {"MS-DOS 7.10", 7, 10, rig::kernel_flavour::msdos, false},
      {"MS-DOS 8.00, CF set", 8, 0, rig::kernel_flavour::msdos, true},
  };
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    rig::pc p(kernel(k.major, k.minor, k.flavour));
    p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(small_disc().bytes));
    ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
    rig::dos_api api(p);
    api.carry_in = k.carry;
    rig::machine& m = p.mach();
    std::vector<rig::dos::redir_call>& log = p.kernel().redir_log;

    // 7303h on D:\, then 36h: the same cluster size, clusters and free space.
    m.write(api.name_buf(), "D:\\", 4);
    const uint32_t out = api.name2_buf();
    for (uint32_t i = 0; i < 0x2C; ++i) m.wr8(out + i, 0xEE);
    cpu_regs r;
    r.eax = 0x7303, r.ecx = 0x2C;
    r.ds = r.es = p.kernel().caller_seg();
    r.edx = uint16_t(api.name_buf() - lin(r.ds, 0)), r.edi = uint16_t(out - lin(r.es, 0));
    log.clear();
    cpu_regs a = api.int21(r);
    ASSERT_FALSE(a.cf()) << "7303h AX=" << a.ax();
    ASSERT_EQ(log.size(), 1u) << "one redirector call";
    EXPECT_EQ(log[0].ax_in, 0x11A3);
    EXPECT_FALSE(log[0].cf_out) << "answered, no fallback to 110Ch";
    const uint32_t spc = m.rd32(out + 4), bps = m.rd32(out + 8), free_clusters = m.rd32(out + 12),
                   total = m.rd32(out + 16);
    rig::disk_space ds = api.disk_free(4);
    ASSERT_TRUE(ds.valid());
    EXPECT_EQ(spc, ds.ax);
    EXPECT_EQ(bps, ds.cx);
    EXPECT_EQ(free_clusters, ds.bx);
    EXPECT_EQ(total, ds.dx);
    EXPECT_EQ(spc * bps * total, 10u * 2048) << "ten sectors of 2048 bytes";
    EXPECT_EQ(free_clusters, 0u);

    // 7303h on a drive not ours: the program is not asked about it.
    m.write(api.name_buf(), "E:\\", 4);
    log.clear();
    EXPECT_TRUE(api.int21(r).cf());
    EXPECT_TRUE(log.empty());

    // 7142h and 71A6h on a file of D:.
    auto h = api.open("D:\\README.TXT");
    ASSERT_TRUE(h.ok) << h.error;
    for (uint16_t ax : {0x7142, 0x71A6}) {
      SCOPED_TRACE(ax);
      for (uint32_t i = 0; i < 8; ++i) m.wr8(out + i, 0);
      cpu_regs c;
      c.eax = ax, c.ebx = h.value, c.ecx = 2;
      c.ds = p.kernel().caller_seg(), c.edx = uint16_t(out - lin(c.ds, 0));
      log.clear();
      cpu_regs e = api.int21(c);
      EXPECT_TRUE(e.cf());
      EXPECT_EQ(e.ax(), 0x7100) << "no long-name call served";
      if (k.flavour == rig::kernel_flavour::freedos) {
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].ax_in, uint16_t(0x1100 | (ax & 0xFF)));
        EXPECT_TRUE(log[0].cf_out) << "passed on, still failing";
      } else {
        EXPECT_TRUE(log.empty()) << "DOS 7 without the Windows GUI has no long-name calls";
      }
    }
    auto rd = api.read(h.value, 100);
    ASSERT_TRUE(rd.ok);
    EXPECT_EQ(std::string(rd.value.begin(), rd.value.end()), "Read me first.\r\n") << "the file still reads";
    EXPECT_TRUE(api.close(h.value).ok);
  }
}

}  // namespace
