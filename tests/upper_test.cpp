// Upper memory: the resident part moves by itself into an upper memory block
// from DOS (DOS=UMB) or from the XMS driver (function 10h) and keeps nothing
// in conventional memory; it stays low when no block fits, with /C and when
// DOS loaded it high already; removal gives back whatever block holds it.
// Also the rig's side of it: the upper arena, 5800h-5803h, 48h's strategies,
// the XMS driver's 10h/11h and the shell's MEM and LH.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "resident/dos_records.h"
#include "rig/core/memmap.h"
#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "rig/images/disc.h"
#include "rig/shell/shell.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;
using rig::lin;
using rig::mcb_info;
namespace memmap = rig::memmap;

rig::built_iso disc(const std::string& text) {
  return rig::build_iso(iso_node::directory(
      "", {iso_node::file("README.TXT", text), iso_node::directory("SUB", {iso_node::file("INNER.TXT", "inner")})}));
}

std::vector<mcb_info> conventional(const std::vector<mcb_info>& a) {
  std::vector<mcb_info> v;
  for (const auto& b : a)
    if (b.seg < memmap::sc_seg) v.push_back(b);
  return v;
}

cpu_regs int21(rig::pc& p, uint16_t ax, uint16_t bx = 0) {
  cpu_regs r;
  r.eax = ax, r.ebx = bx;
  return p.call(0x21, r);
}

class Upper : public on_both {};
VTX_ON_BOTH(Upper);

// Moved high: the program's PSP block and environment go back to DOS, so
// the conventional arena is exactly as before; the resident copy lives in
// its upper block (named VANTORIX and owned by itself in DOS's arena, or an
// XMS block without MCB), the multiplex vector and the CDS header pointers
// name that block, the link state and the strategy are as they were, and it
// serves its letter, a disc change included. Removal leaves the whole arena
// and the XMS driver's blocks as before the install.
TEST_P(Upper, MovesIntoAnUpperBlockAndGivesItBack) {
  struct move_case {
    const char* what;
    rig::dos_config dos;
    uint16_t xms_umb_kib;
    uint16_t strategy;  // set before the install, with the link state
    bool linked;
    const char* args = "/V";
  };
  const move_case cases[] = {
      {"DOS=UMB, MS-DOS 6.22", {6, 22, 'E', rig::kernel_flavour::msdos, 30, 64}, 0, 0, false},
      {"DOS=UMB linked, last fit", {5, 0, 'E', rig::kernel_flavour::msdos, 30, 96}, 0, 0x82, true},
      {"DOS=UMB, FreeDOS 3.31", {3, 31, 'E', rig::kernel_flavour::freedos, 30, 64}, 0, 1, false},
      {"XMS upper blocks, MS-DOS 6.22", {6, 22, 'E', rig::kernel_flavour::msdos}, 64, 0, false},
      {"XMS upper blocks and an XMS cache", {6, 22, 'E', rig::kernel_flavour::msdos}, 64, 0, false, "/V /X:256"},
      {"DOS=UMB and an XMS cache, /M:3",
       {6, 22, 'E', rig::kernel_flavour::msdos, 30, 128},
       0,
       0,
       false,
       "/V /X:64 /M:3"},
      {"XMS upper blocks, MS-DOS 4.00", {4, 0, 'E', rig::kernel_flavour::msdos}, 64, 0, false},
      {"XMS upper blocks, MS-DOS 3.30", {3, 30, 'E', rig::kernel_flavour::msdos}, 64, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::pc_config cfg = config(c.dos);
    cfg.xms_umb_kib = c.xms_umb_kib;
    cfg.xms_kib = 1024;
    rig::pc p(cfg);
    auto& drv = p.add_cdrom("MSCD001", 1);
    drv.unit(0).insert(rig::make_iso_disc(disc("first disc").bytes));
    if (c.dos.umb_kib) {
      int21(p, 0x5801, c.strategy);
      int21(p, 0x5803, c.linked);
    }
    auto arena = p.kernel().arena();
    auto cds = p.kernel().snapshot_cds();
    auto ivt = p.kernel().snapshot_ivt();

    rig::run_result r = p.run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(r.resident && r.moved) << r.output;
    const uint16_t home = r.home;
    EXPECT_GE(home, 0xA000);
    EXPECT_EQ(conventional(p.kernel().arena()), conventional(arena)) << "nothing of it below A000h";
    EXPECT_EQ(p.mach().vector_seg(0x2F), home);
    EXPECT_EQ(p.kernel().upper_linked(), c.linked);
    EXPECT_EQ(p.kernel().strategy(), c.strategy);
    const uint32_t paras = p.resident_bytes() / 16 + 1;
    if (c.dos.umb_kib) {
      bool found = false;
      for (const auto& b : p.kernel().arena())
        if (b.seg + 1 == home) {
          found = true;
          EXPECT_EQ(b.owner, home) << "owned by itself: no program's end frees it";
          EXPECT_EQ(b.name, "VANTORIX");
          EXPECT_EQ(b.paras, paras);
        }
      EXPECT_TRUE(found) << "an upper block of DOS's arena";
      EXPECT_NE(r.output.find("(an upper memory block from DOS)"), std::string::npos) << r.output;
    } else {
      ASSERT_EQ(p.xms()->upper_blocks().count(home), 1u);
      EXPECT_EQ(p.xms()->upper_blocks().at(home), (p.resident_bytes() + upper_release_stub_bytes) / 16 + 1)
          << "with the stub that releases it";
      EXPECT_NE(r.output.find("(an upper memory block from the XMS driver)"), std::string::npos) << r.output;
    }
    EXPECT_NE(r.output.find("  in upper memory at segment "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  conventional memory kept 0 bytes\r\n"), std::string::npos) << r.output;
    const uint16_t d = drive(p, 0).drive_no;
    if (p.kernel().dos4_layout()) {
      EXPECT_EQ(p.mach().rd16(p.kernel().cds(d) + cds_ifs + 2), home) << "the CDS header pointer names the block";
    }

    rig::dos_api api(p);
    const std::string letter(1, char('A' + d));
    auto f = api.read_file(letter + ":\\README.TXT");
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(std::string(f.value.begin(), f.value.end()), "first disc");
    drv.unit(0).insert(rig::make_iso_disc(disc("the second disc").bytes));
    f = api.read_file(letter + ":\\README.TXT");
    ASSERT_TRUE(f.ok) << "after a disc change";
    EXPECT_EQ(std::string(f.value.begin(), f.value.end()), "the second disc");
    EXPECT_TRUE(api.chdir(letter + ":\\SUB").ok);

    rig::run_result u = p.run("/U");
    EXPECT_EQ(u.exit_code, 0) << u.output;
    EXPECT_EQ(p.kernel().arena(), arena) << "the arena as before the install";
    EXPECT_EQ(p.kernel().snapshot_ivt(), ivt);
    EXPECT_EQ(p.kernel().snapshot_cds(), cds);
    EXPECT_TRUE(p.xms()->upper_blocks().empty()) << "the upper block back to the XMS driver";
    EXPECT_EQ(p.xms()->blocks(), 0u) << "and the cache's extended memory";
    EXPECT_EQ(p.kernel().upper_linked(), c.linked);
    EXPECT_EQ(p.kernel().strategy(), c.strategy);
  }
}

// No move: the program stays in its own conventional block as before
// (31h, kept to its resident paragraphs), and the upper memory it did not
// take is untouched.
TEST_P(Upper, StaysInConventionalMemoryWhenNoBlockFitsOrWithC) {
  struct low_case {
    const char* what;
    uint16_t umb_kib, xms_umb_kib;
    const char* args;
    const char* reason;
  };
  const low_case cases[] = {
      {"upper blocks of DOS too small", 8, 0, "/V", "(no upper memory block of that size)"},
      {"the XMS driver's too small", 0, 8, "/V", "(no upper memory block of that size)"},
      {"no upper memory at all", 0, 0, "/V", "(no upper memory block of that size)"},
      {"/C with DOS's upper memory", 64, 0, "/V /C", "(/C)"},
      {"/C with the XMS driver's", 0, 64, "/c /V", "(/C)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::pc_config cfg = config({6, 22, 'E', rig::kernel_flavour::msdos, 30, c.umb_kib});
    cfg.xms_umb_kib = c.xms_umb_kib;
    rig::pc p(cfg);
    p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(disc("low").bytes));
    auto arena = p.kernel().arena();
    rig::run_result r = p.run(c.args);
    ASSERT_TRUE(r.resident) << r.output;
    EXPECT_FALSE(r.moved);
    // In its own block, moved down over the PSP's tail on the emulated CPU.
    EXPECT_EQ(r.home, r.psp - (GetParam() == backend::cpu ? 10 : 0));
    EXPECT_LT(r.psp, 0xA000);
    EXPECT_EQ(r.kept_paras, p.resident_bytes() / 16 + 1);
    EXPECT_NE(r.output.find(std::string("  in conventional memory at segment ")), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    std::vector<mcb_info> upper_now, upper_then;
    for (const auto& b : p.kernel().arena())
      if (b.seg > memmap::sc_seg) upper_now.push_back(b);
    for (const auto& b : arena)
      if (b.seg > memmap::sc_seg) upper_then.push_back(b);
    EXPECT_EQ(upper_now, upper_then);
    EXPECT_FALSE(p.kernel().upper_linked());
    EXPECT_EQ(p.kernel().strategy(), 0);
    if (p.xms()) {
      EXPECT_TRUE(p.xms()->upper_blocks().empty());
    }
    EXPECT_EQ(p.run("/U").exit_code, 0);
    EXPECT_EQ(p.kernel().arena(), arena);
  }
}

// LH: DOS loaded it into an upper block; it keeps that block (31h), frees
// its environment and takes no second one.
TEST_P(Upper, LoadedHighStaysWhereDosPutIt) {
  rig::pc p(config({6, 22, 'E', rig::kernel_flavour::msdos, 30, 96}));
  p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(disc("high").bytes));
  auto arena = p.kernel().arena();
  rig::run_result r = p.run("/D:MSCD001 /V", true);
  ASSERT_TRUE(r.resident) << r.output;
  EXPECT_FALSE(r.moved);
  EXPECT_GE(r.psp, 0xA000);
  EXPECT_NE(r.output.find("(loaded high)"), std::string::npos) << r.output;
  EXPECT_EQ(conventional(p.kernel().arena()), conventional(arena));
  int vantorix = 0;
  for (const auto& b : p.kernel().arena()) vantorix += b.owner == r.psp;
  EXPECT_EQ(vantorix, 1) << "its PSP block only";
  rig::dos_api api(p);
  auto f = api.read_file("D:\\README.TXT");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(std::string(f.value.begin(), f.value.end()), "high");
  EXPECT_EQ(p.run("/U").exit_code, 0);
  EXPECT_EQ(p.kernel().arena(), arena);
}

// The session a user sees: with a default install MEM lists VANTORIX only
// in upper memory, DIR, TYPE and COPY work, REMOVE leaves the arena as it
// was.
TEST_P(Upper, ShellSessionWithTheResidentPartHigh) {
  rig::pc p(config({6, 22, 'E', rig::kernel_flavour::msdos, 30, 64}));
  p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(disc("typed from high").bytes));
  auto arena = p.kernel().arena();
  std::ostringstream out;
  rig::shell sh(p, out);
  ASSERT_TRUE(sh.install("")) << out.str();
  out.str("");
  ASSERT_TRUE(sh.execute("MEM"));
  const std::string mem = out.str();
  size_t row = mem.find("  VANTORIX  ");
  ASSERT_NE(row, std::string::npos) << mem;
  std::string line = mem.substr(row, mem.find('\n', row) - row);
  EXPECT_NE(line.find("          0  (  0K)  "), std::string::npos) << "no conventional bytes: " << line;
  for (const auto& b : p.kernel().arena())
    if (b.seg < memmap::sc_seg) {
      EXPECT_NE(b.name, "VANTORIX") << std::hex << b.seg;
    }
  out.str("");
  EXPECT_TRUE(sh.execute("DIR D:\\"));
  EXPECT_NE(out.str().find("README   TXT"), std::string::npos) << out.str();
  out.str("");
  EXPECT_TRUE(sh.execute("TYPE D:\\README.TXT"));
  EXPECT_NE(out.str().find("typed from high"), std::string::npos) << out.str();
  std::string host = testing::TempDir() + "upper_copy_" + rig::backend_name(GetParam()) + ".txt";
  out.str("");
  EXPECT_TRUE(sh.execute("COPY D:\\SUB\\INNER.TXT " + host)) << out.str();
  std::ifstream copied(host, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "inner");
  // A second install finds the copy in its upper block and changes nothing.
  auto before = p.kernel().arena();
  auto again = p.run("/D:MSCD001");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.output.find("Vantorix is already resident."), std::string::npos) << again.output;
  EXPECT_EQ(p.kernel().arena(), before);
  EXPECT_TRUE(sh.execute("REMOVE"));
  EXPECT_EQ(p.kernel().arena(), arena);
}

// ---------------------------------------------------------------- the rig

struct upper_kernel {
  rig::machine m;
  std::unique_ptr<rig::dos> d;
  explicit upper_kernel(rig::dos_config cfg) {
    m.set_cpu(rig::make_stub_cpu());
    d = std::make_unique<rig::dos>(m, cfg);
  }
  cpu_regs int21(uint16_t ax, uint16_t bx = 0) {
    cpu_regs r;
    r.eax = ax, r.ebx = bx;
    r.ss = d->caller_seg();
    r.esp = d->caller_sp();
    m.call_int(0x21, r);
    return r;
  }
};

// The upper arena behind DOS's "SC" block, its link (5802h/5803h) and the
// strategies of 48h: upper memory only while linked, first, best and last
// fit, upper first then conventional; and the errors.
TEST(UpperDos, LinkStrategiesAndErrors) {
  upper_kernel k({6, 22, 'E', rig::kernel_flavour::msdos, 30, 64});
  rig::dos& d = *k.d;
  auto sc = [&] {
    for (const auto& b : d.arena())
      if (b.seg == memmap::sc_seg) return b;
    return mcb_info{};
  };
  EXPECT_EQ(sc().type, 'Z') << "unlinked at boot";
  EXPECT_EQ(sc().owner, 8);
  EXPECT_EQ(sc().name, "SC");
  EXPECT_EQ(uint32_t(sc().seg) + 1 + sc().paras, memmap::upper_seg);
  EXPECT_EQ(k.int21(0x5802).al(), 0);
  EXPECT_EQ(d.largest_free(true), 64 * 64 - 1);
  // Unlinked, "upper only" still gives conventional memory.
  k.int21(0x5801, 0x40);
  cpu_regs r = k.int21(0x4800, 0x10);
  EXPECT_FALSE(r.cf());
  EXPECT_LT(r.ax(), 0xA000);
  // Linked: upper blocks with two holes to choose from, of 100h and 300h
  // paragraphs, and the large free tail.
  EXPECT_FALSE(k.int21(0x5803, 1).cf());
  EXPECT_EQ(sc().type, 'M');
  uint16_t a = k.int21(0x4800, 0x100).ax(), b = k.int21(0x4800, 0x40).ax(), c = k.int21(0x4800, 0x300).ax();
  uint16_t e = k.int21(0x4800, 0x10).ax();
  EXPECT_TRUE(a > 0xA000 && b > a && c > b && e > c);
  for (uint16_t s : {a, c}) {
    cpu_regs f;
    f.eax = 0x4900;
    f.es = s;
    f.ss = d.caller_seg(), f.esp = d.caller_sp();
    k.m.call_int(0x21, f);
    EXPECT_FALSE(f.cf());
  }
  struct fit_case {
    const char* what;
    uint16_t strategy, paras;
    uint16_t want;  // the block DOS gives; 0: one in conventional memory
    bool fails;
  };
  const fit_case fits[] = {
      {"first fit, upper only: the first hole", 0x40, 0x20, a, false},
      {"best fit, upper only: the hole of 300h, not the larger tail", 0x41, 0x200, c, false},
      {"last fit, upper only: the top of the last block", 0x42, 0x20, uint16_t(memmap::upper_seg + 64 * 64 - 0x20),
       false},
      {"upper only, none that large", 0x40, 0x2000, 0, true},
      {"upper first, then conventional", 0x80, 0x2000, 0, false},
  };
  for (const auto& f : fits) {
    SCOPED_TRACE(f.what);
    EXPECT_FALSE(k.int21(0x5801, f.strategy).cf());
    EXPECT_EQ(d.strategy(), f.strategy);
    cpu_regs got = k.int21(0x4800, f.paras);
    EXPECT_EQ(got.cf(), f.fails);
    if (f.fails) {
      EXPECT_EQ(got.ax(), 8);
      EXPECT_EQ(got.bx(), d.largest_free(true)) << "BX the largest upper block";
    } else if (f.want) {
      EXPECT_EQ(got.ax(), f.want);
    } else {
      EXPECT_LT(got.ax(), 0xA000);
    }
  }
  // Errors: a bad strategy or link value; no link without upper memory or before DOS 5.
  for (uint16_t bad : {0x03, 0xC0, 0x100}) {
    EXPECT_TRUE(k.int21(0x5801, bad).cf()) << bad;
  }
  EXPECT_EQ(d.strategy(), 0x80);
  EXPECT_TRUE(k.int21(0x5803, 2).cf());
  upper_kernel none({6, 22, 'E', rig::kernel_flavour::msdos});
  EXPECT_TRUE(none.int21(0x5803, 1).cf());
  EXPECT_EQ(none.int21(0x5803, 1).ax(), 1);
  upper_kernel dos4({4, 0, 'E', rig::kernel_flavour::msdos});
  EXPECT_TRUE(dos4.int21(0x5802).cf());
  EXPECT_THROW(upper_kernel({4, 0, 'E', rig::kernel_flavour::msdos, 30, 64}), std::invalid_argument);
}

// The XMS driver's upper blocks: 10h hands them out first fit, with BL=B0h
// and DX the largest when none is that large, B1h when none is free; 11h
// takes back only a block it handed out; with DOS=UMB there are none.
TEST(UpperXms, RequestAndRelease) {
  upper_kernel k({6, 22, 'E', rig::kernel_flavour::msdos});
  rig::xms_driver x(k.m, *k.d, 1024, 32);
  auto call = [&](uint16_t ax, uint16_t dx) {
    cpu_regs r;
    r.eax = ax, r.edx = dx;
    r.ss = k.d->caller_seg(), r.esp = k.d->caller_sp();
    k.m.call_far(k.m.vector_seg(0x2F), 0x10, r);
    return r;
  };
  cpu_regs a = call(0x1000, 0x200);
  ASSERT_EQ(a.ax(), 1);
  EXPECT_EQ(a.bx(), memmap::upper_seg);
  EXPECT_EQ(a.dx(), 0x200);
  cpu_regs b = call(0x1000, 0x300);
  ASSERT_EQ(b.ax(), 1);
  EXPECT_EQ(b.bx(), memmap::upper_seg + 0x200);
  cpu_regs big = call(0x1000, 0x400);
  EXPECT_EQ(big.ax(), 0);
  EXPECT_EQ(big.bx() & 0xFF, 0xB0);
  EXPECT_EQ(big.dx(), 0x300);
  EXPECT_EQ(call(0x1100, 0x1234).bx() & 0xFF, 0xB2);
  EXPECT_EQ(call(0x1100, a.bx()).ax(), 1);
  EXPECT_EQ(call(0x1100, a.bx()).bx() & 0xFF, 0xB2) << "released once";
  cpu_regs again = call(0x1000, 0x100);
  EXPECT_EQ(again.bx(), memmap::upper_seg) << "the hole first";
  EXPECT_EQ(call(0x1000, 0x100).bx(), memmap::upper_seg + 0x100);
  EXPECT_EQ(call(0x1000, 0x300).bx(), memmap::upper_seg + 0x500);
  cpu_regs none = call(0x1000, 0x10);
  EXPECT_EQ(none.bx() & 0xFF, 0xB1);
  EXPECT_EQ(none.dx(), 0);

  upper_kernel with_umb({6, 22, 'E', rig::kernel_flavour::msdos, 30, 64});
  rig::xms_driver y(with_umb.m, *with_umb.d, 1024, 16);
  cpu_regs r;
  r.eax = 0x1000, r.edx = 0x10;
  r.ss = with_umb.d->caller_seg(), r.esp = with_umb.d->caller_sp();
  with_umb.m.call_far(with_umb.m.vector_seg(0x2F), 0x10, r);
  EXPECT_EQ(r.bx() & 0xFF, 0xB1) << "DOS took the upper memory";
}

}  // namespace
