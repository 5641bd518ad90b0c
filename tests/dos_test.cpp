// The DOS kernel model of the rig, driven from host code as an application
// would drive DOS: INT 21h and INT 2Fh from the shell's caller stack.
#include "rig/dos/dos.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace rig;

// A machine with the stub backend and a DOS of the given configuration.
struct kernel {
  machine m;
  std::unique_ptr<dos> d;
  explicit kernel(dos_config cfg = {}) {
    m.set_cpu(make_stub_cpu());
    d = std::make_unique<dos>(m, cfg);
  }
  cpu_regs stack(cpu_regs r) const {
    r.ss = d->caller_seg();
    r.esp = d->caller_sp();
    return r;
  }
  cpu_regs int21(cpu_regs r) {
    r = stack(r);
    m.call_int(0x21, r);
    return r;
  }
  cpu_regs int21(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, uint16_t es = 0) {
    cpu_regs r;
    r.eax = ax, r.ebx = bx, r.ecx = cx, r.edx = dx, r.es = es;
    return int21(r);
  }
  // Opens a name placed in the caller's buffer.
  cpu_regs open(const std::string& name, uint8_t mode = 2) {
    m.write(d->caller_buffer(), name.c_str(), name.size() + 1);
    cpu_regs r;
    r.eax = 0x3D00u | mode;
    r.ds = d->caller_seg();
    r.edx = 0x1000;
    return int21(r);
  }
  std::vector<uint8_t> bytes(uint32_t a, size_t n) const {
    std::vector<uint8_t> v(n);
    m.read(a, v.data(), n);
    return v;
  }
  std::string text(uint32_t a, size_t n) const {
    std::string s(n, '\0');
    m.read(a, s.data(), n);
    return s;
  }
  uint32_t far_at(uint32_t a) const { return m.rd_far(a); }
  const write_range* range(const std::string& what) const {
    for (const auto& w : m.write_ranges())
      if (w.what == what) return &w;
    return nullptr;
  }
};

// ---------------------------------------------------------------- records

struct layout_case {
  uint8_t major, minor;
  uint32_t cds_size, sft_size;
  uint16_t fn1, fn2, search, found, srch_attr, open_mode, cur_sft, cur_cds;
  int ext_action;  // -1: the layout has none
};

class DosLayout : public ::testing::TestWithParam<layout_case> {};

// The records are where a redirector looks for them, with each layout's sizes
// and offsets: LoL fields, the CDS array at boot, the SFT with CON, the SDA.
TEST_P(DosLayout, RecordsAtTheirOffsets) {
  const layout_case& c = GetParam();
  kernel k(dos_config{c.major, c.minor});
  machine& m = k.m;

  cpu_regs v = k.int21(0x3000);
  EXPECT_EQ(v.al(), c.major);
  EXPECT_EQ(v.ah(), c.minor);

  cpu_regs l = k.int21(0x5200);
  const uint32_t lol = lin(l.es, l.bx());
  EXPECT_EQ(lol, k.d->lol());
  EXPECT_EQ(m.rd8(lol + 0x21), c.major >= 7 ? 32 : 5) << "no LASTDRIVE: A to E, or 32 entries from DOS 7 on";
  EXPECT_EQ(m.rd8(lol + 0x20), 3) << "block devices A:, B:, C:";

  // CDS entry n at LoL[16h] + n * size: drive letters prove the entry size.
  const uint32_t cds = k.far_at(lol + 0x16);
  for (int n = 0; n < 5; ++n) {
    uint32_t e = cds + uint32_t(n) * c.cds_size;
    EXPECT_EQ(k.text(e, 4), (std::string{char('A' + n), ':', '\\', '\0'})) << "drive " << n;
    EXPECT_EQ(m.rd16(e + 0x43), n < 3 ? 0x4000 : 0) << "flags of drive " << n;
    EXPECT_EQ(m.rd16(e + 0x4F), 2) << "backslash offset of drive " << n;
  }
  EXPECT_EQ(k.d->cds(3), cds + 3 * c.cds_size);

  // SFT: first table at LoL[04h]; entry 0 is CON for the shell's handles.
  const uint32_t sft = k.far_at(lol + 0x04);
  EXPECT_EQ(m.rd32(sft), 0xFFFFFFFFu) << "the only table";
  EXPECT_EQ(m.rd16(sft + 4), k.d->sft_count());
  EXPECT_EQ(k.d->sft(2), sft + 6 + 2 * c.sft_size);
  const uint32_t con_sft = sft + 6;
  EXPECT_EQ(m.rd16(con_sft + 0x00), 3);
  EXPECT_TRUE(m.rd16(con_sft + 0x05) & 0x80) << "CON is a device";
  const uint32_t con = k.far_at(con_sft + 0x07);
  EXPECT_EQ(k.text(con + 0x0A, 8), "CON     ");

  // NUL heads the device chain inside the List of Lists; CON is reachable.
  EXPECT_EQ(k.text(lol + 0x22 + 0x0A, 8), "NUL     ");
  EXPECT_EQ(m.rd16(lol + 0x22 + 4) & 0x8004, 0x8004);
  EXPECT_EQ(k.far_at(lol + 0x22), con);

  // SDA through 5D06h, and each field at this layout's offset.
  cpu_regs s = k.int21(0x5D06);
  EXPECT_FALSE(s.cf());
  const uint32_t sda = lin(s.ds, s.si());
  EXPECT_EQ(sda, k.d->sda());
  EXPECT_GE(s.cx(), c.ext_action >= 0 ? 0x2E3 : 0x296);
  EXPECT_EQ(m.rd16(sda + 0x10), k.d->shell_psp()) << "current PSP";
  const std::pair<const char*, uint16_t> fields[] = {{"dta", 0x0C},
                                                     {"psp", 0x10},
                                                     {"fn1", c.fn1},
                                                     {"fn2", c.fn2},
                                                     {"search", c.search},
                                                     {"found", c.found},
                                                     {"srch_attr", c.srch_attr},
                                                     {"open_mode", c.open_mode},
                                                     {"cur_sft", c.cur_sft},
                                                     {"cur_cds", c.cur_cds}};
  for (const auto& [name, off] : fields) EXPECT_EQ(k.d->sda_field(name), sda + off) << name;
  if (c.ext_action < 0) {
    EXPECT_FALSE(k.d->sda_offset("ext_action"));
    EXPECT_THROW(k.d->sda_field("ext_action"), std::out_of_range);
  } else {
    EXPECT_EQ(k.d->sda_field("ext_action"), sda + uint32_t(c.ext_action));
  }
}

constexpr layout_case dos3(uint8_t major, uint8_t minor) {
  return {major, minor, 81, 0x35, 0x92, 0x112, 0x192, 0x1A7, 0x23A, 0x23B, 0x268, 0x26C, -1};
}
constexpr layout_case dos4(uint8_t major, uint8_t minor) {
  return {major, minor, 88, 0x3B, 0x9E, 0x11E, 0x19E, 0x1B3, 0x24D, 0x24E, 0x27E, 0x282, 0x2DD};
}

INSTANTIATE_TEST_SUITE_P(DosVersions, DosLayout,
                         ::testing::Values(dos3(3, 30), dos3(3, 31), dos4(4, 0), dos4(5, 0), dos4(6, 22), dos4(7, 0),
                                           dos4(7, 10), dos4(8, 0),
                                           // versions a program must refuse still get a layout
                                           dos3(2, 11), dos3(3, 20), dos4(9, 0)),
                         [](const auto& info) {
                           return "V" + std::to_string(info.param.major) + "_" + std::to_string(info.param.minor);
                         });

// LASTDRIVE sets the number of CDS entries (never fewer than the three
// drives that exist); each new entry is a free "X:\" with flags 0.
TEST(DosConfig, LastdriveSetsTheCdsArray) {
  const struct {
    char lastdrive;
    int entries;
  } cases[] = {{'E', 5}, {'Z', 26}, {'m', 13}, {'B', 3}};
  for (const auto& c : cases) {
    for (uint8_t major : {3, 6}) {
      SCOPED_TRACE(std::string("LASTDRIVE=") + c.lastdrive + " DOS " + std::to_string(major));
      kernel k(dos_config{major, 30, c.lastdrive});
      EXPECT_EQ(k.m.rd8(k.d->lol() + 0x21), c.entries);
      EXPECT_EQ(k.d->lastdrive(), c.entries);
      EXPECT_EQ(k.d->snapshot_cds().size(), size_t(c.entries) * k.d->cds_size());
      uint32_t last = k.far_at(k.d->lol() + 0x16) + uint32_t(c.entries - 1) * k.d->cds_size();
      EXPECT_EQ(k.text(last, 3), (std::string{char('A' + c.entries - 1), ':', '\\'}));
      EXPECT_EQ(k.m.rd16(last + 0x43), c.entries > 3 ? 0 : 0x4000);
    }
  }
  EXPECT_THROW(kernel(dos_config{6, 22, '['}), std::invalid_argument);
}

// Without LASTDRIVE= DOS 6 has A: to E:, DOS 7 and 8 have 32 entries: the
// six past Z: are free entries ("[:\" on) that no drive number reaches.
TEST(DosConfig, NoLastdriveGivesThirtyTwoEntriesFromDos7On) {
  const struct {
    uint8_t major, minor;
    int entries;
  } cases[] = {{6, 22, 5}, {7, 0, 32}, {7, 10, 32}, {8, 0, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor));
    kernel k(dos_config{c.major, c.minor});
    EXPECT_EQ(k.m.rd8(k.d->lol() + 0x21), c.entries);
    EXPECT_EQ(k.d->snapshot_cds().size(), size_t(c.entries) * k.d->cds_size());
    if (c.entries < 32) continue;
    EXPECT_EQ(k.text(k.d->cds(26), 3), "[:\\");
    EXPECT_EQ(k.m.rd16(k.d->cds(31) + 0x43), 0);
    k.m.wr16(k.d->cds(26) + 0x43, 0x4000);  // even an entry marked in use past Z: is no drive
    for (uint16_t drive : {27, 3}) {        // drive 27, the entry past Z:, and C:
      cpu_regs r;
      r.eax = 0x4700, r.edx = drive, r.ds = k.d->caller_seg(), r.esi = 0x1000;
      EXPECT_EQ(k.int21(r).cf(), drive == 27) << "47h of drive " << drive;
    }
  }
}

// ---------------------------------------------------------------- arena

// A kernel with three blocks A, B, C of 100h paragraphs, allocated by the
// shell through 48h, in front of the free rest.
struct DosArena : ::testing::Test {
  kernel k;
  uint16_t a = 0, b = 0, c = 0;
  std::vector<mcb_info> before;  // the arena before the three
  void SetUp() override {
    before = k.d->arena();
    for (uint16_t* s : {&a, &b, &c}) {
      cpu_regs r = k.int21(0x4800, 0x100);
      ASSERT_FALSE(r.cf());
      *s = r.ax();
    }
  }
  mcb_info mcb(uint16_t block) const {
    for (const auto& i : k.d->arena())
      if (i.seg + 1 == block) return i;
    ADD_FAILURE() << "no MCB for block " << block;
    return {};
  }
};

TEST_F(DosArena, AllocatesFirstFitAndMergesFreedNeighbours) {
  const uint16_t shell = k.d->shell_psp();
  EXPECT_EQ(b, a + 0x101);
  EXPECT_EQ(c, b + 0x101);
  EXPECT_EQ(mcb(a).owner, shell);
  auto arena = k.d->arena();
  ASSERT_EQ(arena.size(), before.size() + 3);
  EXPECT_EQ(arena.back().type, 'Z');
  EXPECT_EQ(arena.back().owner, 0);
  EXPECT_EQ(uint32_t(arena.back().seg) + 1 + arena.back().paras, memmap::arena_end_seg);

  // Freeing B leaves a hole; freeing A merges it with B's.
  EXPECT_FALSE(k.int21(0x4900, 0, 0, 0, b).cf());
  EXPECT_EQ(mcb(b).owner, 0);
  EXPECT_FALSE(k.int21(0x4900, 0, 0, 0, a).cf());
  EXPECT_EQ(mcb(a).owner, 0);
  EXPECT_EQ(mcb(a).paras, 0x201) << "A and B merged";
  EXPECT_EQ(mcb(c).owner, shell);

  // First fit: 180h paragraphs go into the hole, not to the end.
  cpu_regs r = k.int21(0x4800, 0x180);
  ASSERT_FALSE(r.cf());
  EXPECT_EQ(r.ax(), a);
  EXPECT_EQ(mcb(a).paras, 0x180);
  EXPECT_EQ(mcb(uint16_t(a + 0x181)).paras, 0x201 - 0x181) << "the rest of the hole stays free";

  // Freeing everything gives back the arena as it was.
  EXPECT_FALSE(k.int21(0x4900, 0, 0, 0, a).cf());
  EXPECT_FALSE(k.int21(0x4900, 0, 0, 0, c).cf());
  EXPECT_EQ(k.d->arena(), before);
}

TEST_F(DosArena, ResizesInPlace) {
  // Shrinking C gives the rest to the free block behind it, merged.
  const uint16_t top = k.d->arena().back().paras;
  EXPECT_FALSE(k.int21(0x4A00, 0x40, 0, 0, c).cf());
  EXPECT_EQ(mcb(c).paras, 0x40);
  EXPECT_EQ(k.d->arena().back().paras, top + 0x100 - 0x40) << "one free block behind C";
  EXPECT_EQ(k.d->arena().size(), before.size() + 3);

  // Growing C takes from the free block behind it.
  EXPECT_FALSE(k.int21(0x4A00, 0x300, 0, 0, c).cf());
  EXPECT_EQ(mcb(c).paras, 0x300);
  EXPECT_EQ(k.d->arena().back().paras, top + 0x100 - 0x300);

  // Shrinking B leaves a free block between B and C; growing B back fills it
  // exactly, without an MCB of its own.
  EXPECT_FALSE(k.int21(0x4A00, 0x80, 0, 0, b).cf());
  EXPECT_EQ(mcb(uint16_t(b + 0x81)).owner, 0);
  EXPECT_EQ(mcb(uint16_t(b + 0x81)).paras, 0x100 - 0x81);
  EXPECT_FALSE(k.int21(0x4A00, 0x100, 0, 0, b).cf());
  EXPECT_EQ(mcb(b).paras, 0x100);
  EXPECT_EQ(c, b + 0x101);
  EXPECT_EQ(mcb(c).paras, 0x300);
}

// Bad requests answer with DOS's error, and the arena stays as it was.
TEST_F(DosArena, ErrorsChangeNothing) {
  const uint16_t top = k.d->arena().back().paras;
  k.int21(0x4A00, 0x80, 0, 0, b);  // a free hole of 7Fh behind B
  const uint16_t hole_max = 0x80 + 1 + (0x100 - 0x81);
  const struct {
    const char* what;
    uint16_t ax, bx, es;
    uint16_t error, bx_out;  // bx_out 0: not looked at
  } cases[] = {
      {"allocate more than there is", 0x4800, 0xFFFF, 0, 8, top},
      {"free a segment inside a block", 0x4900, 0, uint16_t(a + 5), 9, 0},
      {"free the free hole", 0x4900, 0, uint16_t(b + 0x82), 9, 0},
      {"free below the arena", 0x4900, 0, 0x0100, 9, 0},
      {"resize a segment inside a block", 0x4A00, 0x10, uint16_t(a + 1), 9, 0},
      {"resize a free block", 0x4A00, 0x10, uint16_t(b + 0x82), 9, 0},
      {"grow A into allocated B", 0x4A00, 0x101, a, 8, 0x100},
      {"grow B past its hole", 0x4A00, uint16_t(hole_max + 1), b, 8, hole_max},
      {"grow C past the top", 0x4A00, 0xF000, c, 8, uint16_t(0x100 + 1 + top)},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    auto arena = k.d->arena();
    auto ranges = k.m.write_ranges().size();
    cpu_regs r = k.int21(t.ax, t.bx, 0, 0, t.es);
    EXPECT_TRUE(r.cf());
    EXPECT_EQ(r.ax(), t.error);
    if (t.bx_out) {
      EXPECT_EQ(r.bx(), t.bx_out);
    }
    EXPECT_EQ(k.d->arena(), arena);
    EXPECT_EQ(k.m.write_ranges().size(), ranges);
  }
}

// ---------------------------------------------------------------- processes

struct process_case {
  uint8_t major, minor;
  const char* mcb_name;  // empty under the DOS 3 layout
};

class DosProcess : public ::testing::TestWithParam<process_case> {};

// A .COM program gets an environment and the largest free block, with the
// PSP fields a program reads.
TEST_P(DosProcess, CreateBuildsEnvironmentAndPsp) {
  kernel k(dos_config{GetParam().major, GetParam().minor});
  const uint16_t shell = k.d->shell_psp();
  const uint16_t largest = k.d->largest_free();
  const uint16_t psp = k.d->create_process("C:\\VANTORIX.COM", " /D:MSCD001");
  ASSERT_NE(psp, 0);
  machine& m = k.m;
  const uint32_t p = lin(psp, 0);

  EXPECT_EQ(k.d->current_psp(), psp);
  EXPECT_EQ(k.int21(0x5D06).ds, memmap::dos_data_seg);
  EXPECT_EQ(k.far_at(k.d->sda_field("dta")), lin(psp, 0x80));

  // Memory: the environment block first, then the program's block up to
  // the top of memory, both owned by the new PSP.
  auto arena = k.d->arena();
  const mcb_info& blk = arena.back();
  EXPECT_EQ(blk.seg + 1, psp);
  EXPECT_EQ(blk.type, 'Z');
  EXPECT_EQ(blk.owner, psp);
  EXPECT_EQ(uint32_t(psp) + blk.paras, memmap::arena_end_seg);
  EXPECT_EQ(blk.name, GetParam().mcb_name);
  const uint16_t env = m.rd16(p + 0x2C);
  const mcb_info& env_blk = arena[arena.size() - 2];
  EXPECT_EQ(env_blk.seg + 1, env);
  EXPECT_EQ(env_blk.owner, psp);
  EXPECT_EQ(uint32_t(env_blk.paras) + 1 + blk.paras, uint32_t(largest)) << "the whole free area is used";

  // Environment: variables, an empty one, the word 1, the program's name.
  std::string e = k.text(lin(env, 0), size_t(env_blk.paras) * 16);
  size_t end = e.find(std::string("\0\0", 2));
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(e.find("COMSPEC=C:\\COMMAND.COM"), std::string::npos);
  EXPECT_EQ(m.rd16(lin(env, uint16_t(end + 2))), 1);
  EXPECT_EQ(m.read_str(lin(env, uint16_t(end + 4))), "C:\\VANTORIX.COM");

  // PSP
  EXPECT_EQ(m.rd16(p + 0x00), 0x20CD) << "INT 20h";
  EXPECT_EQ(m.rd16(p + 0x02), memmap::arena_end_seg) << "top of memory";
  EXPECT_EQ(m.rd16(p + 0x16), shell) << "parent";
  EXPECT_EQ(k.bytes(p + 0x18, 5), (std::vector<uint8_t>{0, 0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(m.rd16(p + 0x32), 20);
  EXPECT_EQ(k.far_at(p + 0x34), p + 0x18);
  EXPECT_EQ(k.bytes(p + 0x50, 3), (std::vector<uint8_t>{0xCD, 0x21, 0xCB}));
  EXPECT_EQ(m.rd8(p + 0x80), 11);
  EXPECT_EQ(k.text(p + 0x81, 12), " /D:MSCD001\r");
  EXPECT_EQ(m.rd16(k.d->sft(0)), 6) << "handles 0 to 2 inherited from the shell";
}

INSTANTIATE_TEST_SUITE_P(DosLayouts, DosProcess,
                         ::testing::Values(process_case{3, 30, ""}, process_case{6, 22, "VANTORIX"}),
                         [](const auto& info) { return "V" + std::to_string(info.param.major); });

// A running program: created, and the caller stack in the shell's block.
struct DosRunning : ::testing::Test {
  kernel k;
  std::vector<mcb_info> arena_before;
  std::vector<uint8_t> ivt_before;
  uint16_t psp = 0, env = 0;
  void SetUp() override {
    arena_before = k.d->arena();
    ivt_before = k.d->snapshot_ivt();
    psp = k.d->create_process("C:\\VANTORIX.COM", "");
    ASSERT_NE(psp, 0);
    env = k.m.rd16(lin(psp, 0x2C));
  }
  mcb_info block(uint16_t seg) const {
    for (const auto& i : k.d->arena())
      if (i.seg + 1 == seg) return i;
    return {};
  }
};

// 31h keeps exactly DX paragraphs (at least 6) of the PSP block, leaves the
// environment unless the program freed it, and returns to the shell.
TEST(DosTerminate, StaysResidentWithDxParagraphs) {
  const struct {
    uint16_t dx, kept;
    bool free_env;
  } cases[] = {{0x0123, 0x0123, false}, {0x0040, 0x0040, true}, {0x0002, 0x0006, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("DX=" + std::to_string(c.dx));
    kernel k2;
    uint16_t p = k2.d->create_process("C:\\VANTORIX.COM", "");
    uint16_t e = k2.m.rd16(lin(p, 0x2C));
    if (c.free_env) {
      ASSERT_FALSE(k2.int21(0x4900, 0, 0, 0, e).cf());
    }
    k2.int21(0x3100, 0, 0, c.dx);

    process_end end = k2.d->last_end();
    EXPECT_TRUE(end.ended);
    EXPECT_TRUE(end.resident);
    EXPECT_EQ(end.kept_paras, c.dx);
    EXPECT_EQ(end.psp, p);
    EXPECT_EQ(k2.d->current_psp(), k2.d->shell_psp());
    auto arena = k2.d->arena();
    bool found_psp = false, found_env = false;
    for (const auto& b : arena) {
      if (b.seg + 1 == p) {
        found_psp = true;
        EXPECT_EQ(b.paras, c.kept);
        EXPECT_EQ(b.owner, p);
      }
      if (b.seg + 1 == e) {
        found_env = true;
        EXPECT_EQ(b.owner, c.free_env ? 0 : p);
      }
    }
    EXPECT_TRUE(found_psp);
    EXPECT_TRUE(found_env) << "a freed environment stays a free block in front of the PSP";
    EXPECT_EQ(arena.back().owner, 0);
    EXPECT_EQ(uint32_t(arena.back().seg) + 1 + arena.back().paras, memmap::arena_end_seg);
    EXPECT_EQ(k2.d->largest_free(), arena.back().paras) << "the rest is one free block";
  }
}

// As DOS does, a resident program's open handles stay open: only handles it
// closed itself give their SFT references back.
TEST(DosTerminate, ResidentKeepsOpenHandles) {
  kernel k2;
  k2.d->create_process("C:\\A.COM", "");
  k2.int21(0x3E00, 0);
  k2.int21(0x3E00, 1);
  k2.int21(0x3100, 0, 0, 0x20);
  EXPECT_EQ(k2.m.rd16(k2.d->sft(0)), 4) << "3 of the shell + handle 2 of the resident program";
}

// 4Ch, and INT 20h at PSP:0000, give back everything: memory, handles,
// the parent as current PSP, the vectors of 22h to 24h.
TEST_F(DosRunning, EndFreesEverything) {
  char_device& dev = k.d->add_char_device("OPENCLOS", 0xC800);
  cpu_regs o = k.open("OPENCLOS");
  ASSERT_FALSE(o.cf());
  EXPECT_TRUE(k.int21(0x4800, 0x200).cf()) << "a .COM program owns all memory";
  EXPECT_FALSE(k.int21(0x4A00, 0x1000, 0, 0, psp).cf());
  EXPECT_FALSE(k.int21(0x4800, 0x200).cf()) << "a block of its own";
  k.m.set_vector(0x22, 0x1234, 0x5678);  // as a program might

  cpu_regs r = k.stack({});
  r.eax = 0x4C07;
  k.m.call_far(psp, 0x50, r);  // INT 21h / RETF at PSP:0050
  EXPECT_EQ(k.d->last_end().code, 7);
  EXPECT_FALSE(k.d->last_end().resident);
  EXPECT_EQ(k.d->arena(), arena_before);
  EXPECT_EQ(k.d->snapshot_ivt(), ivt_before);
  EXPECT_EQ(k.d->current_psp(), k.d->shell_psp());
  EXPECT_EQ(k.m.rd16(k.d->sft(0)), 3);
  EXPECT_EQ(k.m.rd16(k.d->sft(1)), 0) << "the device's entry is free again";
  EXPECT_EQ(dev.commands, (std::vector<uint8_t>{0x0D, 0x0E})) << "closed at the end";
  EXPECT_EQ(k.m.rd16(k.d->sda_field("ret_code")), 7);

  // INT 20h through the PSP's first bytes.
  kernel k2;
  auto before = k2.d->arena();
  uint16_t p2 = k2.d->create_process("C:\\B.COM", "");
  cpu_regs r2 = k2.stack({});
  k2.m.call_far(p2, 0, r2);
  EXPECT_TRUE(k2.d->last_end().ended);
  EXPECT_EQ(k2.d->last_end().code, 0);
  EXPECT_EQ(k2.d->arena(), before);
}

// ---------------------------------------------------------------- devices

// Opening by name: a character device of the chain under its 8-byte name,
// whatever the case, drive, directory, colon or extension; a plain file
// from the local table; anything else is not found.
TEST(DosDevice, OpenByName) {
  const struct {
    const char* name;
    uint8_t mode;
    int error;  // 0: opens
    bool device;
  } cases[] = {
      {"MSCD001", 2, 0, true},
      {"mscd001", 0, 0, true},
      {"MSCD001:", 2, 0, true},
      {"MSCD001.SYS", 2, 0, true},
      {"C:\\DEV\\MSCD001", 1, 0, true},
      {"NUL", 2, 0, true},
      {"MSCD001XYZ", 2, 2, false},
      {"MSCD002", 2, 2, false},
      {"MSCD", 2, 2, false},
      {"", 2, 2, false},
      {"MSCD001", 3, 12, false},
      {"MSCD001", 7, 12, false},
      {"MSCD001", 0x08, 12, false},
      {"MSCD001", 0x52, 12, false},
      {"MSCD001", 0x42, 0, true},
      {"MSCD001", 0xC0, 0, true},
      {"C:\\VTXDATA.BIN", 2, 0, false},
      {"c:\\vtxdata.bin", 0, 0, false},
      {"VTXDATA.BIN", 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
    kernel k;
    char_device& dev = k.d->add_char_device("MSCD001", 0xC000);
    k.d->add_local_file("C:\\VTXDATA.BIN");
    auto sft_before = k.d->snapshot_sft();
    auto jft_before = k.bytes(lin(k.d->shell_psp(), 0x18), 20);
    cpu_regs r = k.open(c.name, c.mode);
    if (c.error) {
      EXPECT_TRUE(r.cf());
      EXPECT_EQ(r.ax(), c.error);
      EXPECT_EQ(k.d->snapshot_sft(), sft_before);
      EXPECT_EQ(k.bytes(lin(k.d->shell_psp(), 0x18), 20), jft_before);
      continue;
    }
    ASSERT_FALSE(r.cf());
    EXPECT_EQ(r.ax(), 3) << "first free handle of the shell";
    EXPECT_EQ(k.m.rd8(lin(k.d->shell_psp(), 0x18 + 3)), 1) << "on SFT entry 1";
    const uint32_t e = k.d->sft(1);
    EXPECT_EQ(k.m.rd16(e + 0x00), 1);
    EXPECT_EQ(k.m.rd16(e + 0x02), c.mode);
    EXPECT_EQ(k.m.rd16(e + 0x31), k.d->shell_psp());
    cpu_regs info = k.int21(0x4400, 3);
    EXPECT_FALSE(info.cf());
    EXPECT_EQ(info.dx(), k.m.rd16(e + 0x05));
    if (c.device) {
      EXPECT_TRUE(info.dx() & 0x80);
      uint32_t hdr = std::string(c.name) == "NUL" ? k.d->lol() + 0x22 : dev.header();
      EXPECT_EQ(k.far_at(e + 0x07), hdr);
    } else {
      EXPECT_FALSE(info.dx() & 0x80);
      EXPECT_EQ(info.dx() & 0x3F, 2) << "drive C:";
    }
    EXPECT_TRUE(dev.commands.empty()) << "no open request without attribute bit 11";
  }
}

// The chain: new devices go in right behind NUL, and the search matches
// names as DOS does.
TEST(DosDevice, ChainAfterNul) {
  kernel k;
  uint32_t nul = k.d->lol() + 0x22;
  uint32_t con = k.far_at(nul);
  char_device& a = k.d->add_char_device("MSCD001", 0xC800);
  char_device& b = k.d->add_char_device("mscd002", 0x4000);
  EXPECT_EQ(k.far_at(nul), b.header());
  EXPECT_EQ(k.far_at(b.header()), a.header());
  EXPECT_EQ(k.far_at(a.header()), con);
  EXPECT_EQ(k.text(b.header() + 0x0A, 8), "MSCD002 ");
  EXPECT_EQ(k.m.rd16(b.header() + 4), 0xC000) << "always a character device";
  EXPECT_EQ(k.d->find_device("Mscd001"), a.header());
  EXPECT_EQ(k.d->find_device("MSCD002"), b.header());
  EXPECT_EQ(k.d->find_device("CON"), con);
  EXPECT_EQ(k.d->find_device("MSCD003"), 0u);
}

// A device with attribute bit 11 gets an open request on 3Dh and a close
// request on 3Eh; closing frees the handle and the SFT entry.
TEST(DosDevice, OpenCloseRequestsAndHandleErrors) {
  kernel k;
  char_device& dev = k.d->add_char_device("MSCD001", 0xC800);
  cpu_regs o = k.open("MSCD001");
  ASSERT_FALSE(o.cf());
  EXPECT_EQ(dev.commands, (std::vector<uint8_t>{0x0D}));
  EXPECT_EQ(k.m.rd8(dev.request + 0), 13) << "request length";
  EXPECT_EQ(dev.request, lin(memmap::dos_scratch_seg, 0));

  EXPECT_FALSE(k.int21(0x3E00, o.ax()).cf());
  EXPECT_EQ(dev.commands, (std::vector<uint8_t>{0x0D, 0x0E}));
  EXPECT_EQ(k.m.rd16(k.d->sft(1)), 0);
  EXPECT_EQ(k.m.rd8(lin(k.d->shell_psp(), 0x18 + 3)), 0xFF);

  const struct {
    uint16_t ax, bx;
  } bad[] = {{0x3E00, 3}, {0x3E00, 19}, {0x3E00, 20}, {0x3E00, 0xFFFF}, {0x4400, 3}, {0x4400, 200}, {0x4402, 3}};
  for (const auto& c : bad) {
    SCOPED_TRACE("AX=" + std::to_string(c.ax) + " BX=" + std::to_string(c.bx));
    cpu_regs r = k.int21(c.ax, c.bx, 5);
    EXPECT_TRUE(r.cf());
    EXPECT_EQ(r.ax(), 6);
  }
  EXPECT_EQ(dev.commands.size(), 2u) << "no request for a bad handle";

  // Handle 1 of the shell is CON; 44h functions this DOS lacks answer 1.
  EXPECT_EQ(k.int21(0x4400, 1).dx(), 0x00D3);
  cpu_regs f = k.int21(0x4401, 1, 0, 0x20);
  EXPECT_TRUE(f.cf());
  EXPECT_EQ(f.ax(), 1);
}

// Handles run out before the SFT with the JFT of 20; with FILES=4 the SFT
// runs out first. Either way 3Dh answers 4 and changes nothing.
TEST(DosDevice, OpenRunsOutOfHandles) {
  const struct {
    uint8_t files;
    int opens;
  } cases[] = {{30, 17}, {4, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("FILES=" + std::to_string(c.files));
    kernel k(dos_config{6, 22, 'E', kernel_flavour::msdos, c.files});
    k.d->add_char_device("MSCD001", 0xC000);
    for (int i = 0; i < c.opens; ++i) ASSERT_FALSE(k.open("MSCD001").cf()) << i;
    auto sft = k.bytes(k.d->sft(0), size_t(k.d->sft_count()) * k.d->sft_entry_size());
    cpu_regs r = k.open("MSCD001");
    EXPECT_TRUE(r.cf());
    EXPECT_EQ(r.ax(), 4);
    EXPECT_EQ(k.bytes(k.d->sft(0), sft.size()), sft);
    EXPECT_FALSE(k.int21(0x3E00, 3).cf());
    EXPECT_FALSE(k.open("MSCD001").cf()) << "a closed handle is free again";
  }
}

// IOCTL read: DOS builds the request in its scratch area, calls the device,
// and maps the answer.
TEST(DosDevice, IoctlRead) {
  kernel k;
  char_device& cd = k.d->add_char_device("MSCD001", 0xC800);
  char_device& plain = k.d->add_char_device("NOIOCTL", 0x8000);
  k.d->add_local_file("FILE.DAT");
  uint16_t status = 0x0100;
  std::vector<uint8_t> seen_request;
  cd.answer = [&](machine& m, uint32_t q) -> uint16_t {
    if (m.rd8(q + 2) != 3) return 0x0100;
    seen_request.resize(22);
    m.read(q, seen_request.data(), 22);
    uint32_t buf = m.rd_far(q + 0x0E);
    m.wr8(buf + 1, 0xAB);
    m.wr16(q + 0x12, 4);  // the driver says how much it transferred
    return status;
  };
  cpu_regs o = k.open("MSCD001");
  uint16_t h_cd = o.ax();
  uint16_t h_plain = k.open("NOIOCTL").ax();
  uint16_t h_file = k.open("FILE.DAT").ax();

  cpu_regs r;
  r.eax = 0x4402, r.ebx = h_cd, r.ecx = 5, r.ds = k.d->caller_seg(), r.edx = 0x2000;
  cpu_regs ok = k.int21(r);
  EXPECT_FALSE(ok.cf());
  EXPECT_EQ(ok.ax(), 4);
  EXPECT_EQ(k.m.rd8(lin(k.d->caller_seg(), 0x2001)), 0xAB);
  ASSERT_EQ(seen_request.size(), 22u);
  EXPECT_EQ(seen_request[0], 22) << "length";
  EXPECT_EQ(seen_request[2], 3) << "IOCTL input";
  EXPECT_EQ(k.m.rd_far(lin(memmap::dos_scratch_seg, 0x0E)), lin(k.d->caller_seg(), 0x2000));
  EXPECT_EQ(seen_request[0x12] | seen_request[0x13] << 8, 5) << "count as sent";
  EXPECT_EQ(seen_request[0x14] | seen_request[0x15] << 8, 0) << "start";

  // Driver errors become 19 + the status code.
  const struct {
    uint16_t status;
    uint16_t error;
  } fails[] = {{0x8102, 21}, {0x8103, 22}, {0x810C, 31}};
  for (const auto& f : fails) {
    status = f.status;
    cpu_regs e = k.int21(r);
    EXPECT_TRUE(e.cf());
    EXPECT_EQ(e.ax(), f.error);
  }

  // Not a device, or a device without IOCTL support: error 1, no request.
  for (uint16_t h : {h_plain, h_file}) {
    r.ebx = h;
    cpu_regs e = k.int21(r);
    EXPECT_TRUE(e.cf());
    EXPECT_EQ(e.ax(), 1);
  }
  EXPECT_TRUE(plain.commands.empty());
  // A simple device without its own answer refuses IOCTL as unknown.
  char_device& bare = k.d->add_char_device("BARE", 0xC000);
  r.ebx = k.open("BARE").ax();
  cpu_regs e = k.int21(r);
  EXPECT_TRUE(e.cf());
  EXPECT_EQ(e.ax(), 22);
  EXPECT_EQ(bare.commands, (std::vector<uint8_t>{3}));
}

// ---------------------------------------------------------------- INT 2Fh

// DOS at the end of the multiplex chain: redirector installation check and
// failed redirector calls, everything else returns untouched.
TEST(DosMultiplex, EndOfChain) {
  const struct {
    uint16_t ax;
    bool cf_in;
    uint16_t ax_out;
    bool cf_out;
  } cases[] = {
      {0x1100, true, 0x1100, false},  {0x1100, false, 0x1100, false}, {0x1116, false, 0x0001, true},
      {0x1123, true, 0x0001, true},   {0x1104, false, 0x0001, true},  {0x1500, true, 0x1500, true},
      {0x1500, false, 0x1500, false}, {0x150B, false, 0x150B, false}, {0xAE00, true, 0xAE00, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("AX=" + std::to_string(c.ax));
    kernel k;
    cpu_regs in = k.stack({});
    in.eax = 0xABCD0000u | c.ax, in.ebx = 0x11112222, in.ecx = 0x3333, in.edx = 0x4444, in.esi = 0x5555;
    in.edi = 0x6666, in.ebp = 0x7777, in.ds = 0x1234, in.es = 0x5678;
    in.set_cf(c.cf_in);
    in.flags |= 0x0800;  // OF: must survive
    cpu_regs out = in;
    k.m.call_int(0x2F, out);
    EXPECT_EQ(out.ax(), c.ax_out);
    EXPECT_EQ(out.cf(), c.cf_out);
    EXPECT_EQ(out.eax >> 16, 0xABCDu);
    EXPECT_EQ(out.flags & ~1, in.flags & ~1);
    EXPECT_EQ(out.ebx, in.ebx);
    EXPECT_EQ(out.ecx, in.ecx);
    EXPECT_EQ(out.edx, in.edx);
    EXPECT_EQ(out.esi, in.esi);
    EXPECT_EQ(out.edi, in.edi);
    EXPECT_EQ(out.ebp, in.ebp);
    EXPECT_EQ(out.ds, in.ds);
    EXPECT_EQ(out.es, in.es);
    EXPECT_EQ(out.ss, in.ss);
    EXPECT_EQ(out.sp(), in.sp());
    ASSERT_EQ(k.d->int2f_log.size(), 1u);
  }
  kernel k;
  EXPECT_EQ(k.m.vector_seg(0x2F), k.d->int2f_seg());
  EXPECT_EQ(k.m.vector_off(0x2F), k.d->int2f_off());
}

// ---------------------------------------------------------------- services

TEST(DosServices, SmallCalls) {
  kernel k;
  // 09h writes up to '$'.
  k.m.write(k.d->caller_buffer(), "Hello\r\n$not this", 16);
  cpu_regs s;
  s.eax = 0x0900, s.ds = k.d->caller_seg(), s.edx = 0x1000;
  EXPECT_EQ(k.int21(s).al(), '$');
  EXPECT_EQ(k.d->console, "Hello\r\n");

  // 25h / 35h
  cpu_regs set;
  set.eax = 0x2560, set.ds = 0x1234, set.edx = 0x5678;
  k.int21(set);
  EXPECT_EQ(k.m.vector_seg(0x60), 0x1234);
  cpu_regs get = k.int21(0x3560);
  EXPECT_EQ(get.es, 0x1234);
  EXPECT_EQ(get.bx(), 0x5678);

  // A function this DOS does not provide: AL = 0, CF as it came.
  for (bool cf : {false, true}) {
    cpu_regs u = k.stack({});
    u.eax = 0x6C55, u.ebx = 0x77;
    u.set_cf(cf);
    k.m.call_int(0x21, u);
    EXPECT_EQ(u.ax(), 0x6C00);
    EXPECT_EQ(u.bx(), 0x77);
    EXPECT_EQ(u.cf(), cf);
  }
  // Ending with no program running ends nothing: the shell stays.
  auto arena = k.d->arena();
  k.int21(0x4C01);
  EXPECT_TRUE(k.d->last_end().ended);
  EXPECT_EQ(k.d->arena(), arena);
  EXPECT_EQ(k.d->current_psp(), k.d->shell_psp());

  ASSERT_GE(k.d->int21_log.size(), 4u);
  EXPECT_EQ(k.d->int21_log[0].ax, 0x0900);
  EXPECT_EQ(k.d->int21_log[1].dx, 0x5678);
}

// ---------------------------------------------------------------- write guard

// Guest code may write the CDS, the SDA, the SFT and blocks owned by
// processes, and nothing else; the block ranges follow the arena.
TEST(DosGuard, RangesFollowTheArena) {
  kernel k;
  const dos& d = *k.d;
  auto has = [&](const std::string& what, uint32_t begin, uint32_t end) {
    const write_range* w = k.range(what);
    if (!w) return ::testing::AssertionFailure() << "no range " << what;
    if (w->begin != begin || w->end != end)
      return ::testing::AssertionFailure() << what << " is " << w->begin << ".." << w->end;
    return ::testing::AssertionSuccess();
  };
  auto blocks = [&] {
    int n = 0;
    for (const auto& w : k.m.write_ranges()) n += w.what.rfind("block ", 0) == 0;
    return n;
  };
  EXPECT_TRUE(has("CDS", d.cds(0), d.cds(5)));
  EXPECT_TRUE(has("SDA", d.sda(), d.sda() + d.sda_size()));
  EXPECT_TRUE(has("SFT", lin(memmap::sft_seg, 0), d.sft(d.sft_count())));
  const uint16_t shell = d.shell_psp();
  EXPECT_TRUE(has(dos::block_range_name(shell), lin(shell, 0), lin(shell, 0) + 0x10000));
  EXPECT_TRUE(k.m.write_allowed(lin(d.caller_seg(), uint16_t(d.caller_sp() - 16)), 16)) << "caller stack";
  EXPECT_EQ(blocks(), 2) << "the shell's PSP block and its environment";
  for (uint32_t a : {0u, 0x84u, d.lol() + 0x21, d.lol() + 0x22, lin(uint16_t(shell - 1), 3),
                     lin(memmap::dos_code_seg, 0), d.cds(5), lin(memmap::arena_end_seg, 0) - 1})
    EXPECT_FALSE(k.m.write_allowed(a, 1)) << std::hex << a;

  // Allocate, resize, free: the range is the block's data, exactly.
  uint16_t b = k.int21(0x4800, 0x100).ax();
  EXPECT_TRUE(has(dos::block_range_name(b), lin(b, 0), lin(b, 0) + 0x1000));
  EXPECT_FALSE(k.m.write_allowed(lin(uint16_t(b - 1), 0), 1)) << "its MCB";
  k.int21(0x4A00, 0x20, 0, 0, b);
  EXPECT_TRUE(has(dos::block_range_name(b), lin(b, 0), lin(b, 0) + 0x200));
  EXPECT_FALSE(k.m.write_allowed(lin(b, 0x200), 1));
  k.int21(0x4900, 0, 0, 0, b);
  EXPECT_EQ(k.range(dos::block_range_name(b)), nullptr);
  EXPECT_EQ(blocks(), 2);

  // A process: its two blocks; resident, the kept part and the environment.
  uint16_t p = k.d->create_process("C:\\VANTORIX.COM", "");
  uint16_t env = k.m.rd16(lin(p, 0x2C));
  EXPECT_EQ(blocks(), 4);
  EXPECT_TRUE(k.m.write_allowed(lin(p, 0xFFF0), 16)) << "the program's stack";
  EXPECT_TRUE(k.range(dos::block_range_name(env)));
  // Shrunk to go resident, it still runs on its stack up to its 31h call.
  k.int21(0x4A00, 0x40, 0, 0, p);
  EXPECT_TRUE(has(dos::block_range_name(p), lin(p, 0), lin(p, 0) + 0x400));
  EXPECT_TRUE(has(dos::process_range_name(p), lin(p, 0), lin(p, 0) + 0x10000));
  EXPECT_TRUE(k.m.write_allowed(lin(p, 0xFFF0), 16));
  k.int21(0x3100, 0, 0, 0x40);
  EXPECT_TRUE(has(dos::block_range_name(p), lin(p, 0), lin(p, 0) + 0x400));
  EXPECT_TRUE(k.range(dos::block_range_name(env)));
  EXPECT_EQ(k.range(dos::process_range_name(p)), nullptr);
  EXPECT_FALSE(k.m.write_allowed(lin(p, 0x400), 1)) << "beyond what it kept";
  EXPECT_FALSE(k.m.write_allowed(lin(p, 0xFFF0), 1));

  // Removal: the resident copy frees its own block while it is the current
  // PSP and runs on from there until its interrupt return; the memory stays
  // writable until DOS gives memory out again.
  k.d->set_current_psp(p);
  EXPECT_FALSE(k.int21(0x4900, 0, 0, 0, p).cf());
  k.d->set_current_psp(k.d->shell_psp());
  EXPECT_EQ(k.range(dos::block_range_name(p)), nullptr);
  EXPECT_TRUE(has(dos::retiring_range_name(p), lin(p, 0), lin(p, 0) + 0x400));
  uint16_t again = k.int21(0x4800, 0x10).ax();
  EXPECT_EQ(k.range(dos::retiring_range_name(p)), nullptr);
  k.int21(0x4900, 0, 0, 0, again);
  k.int21(0x4900, 0, 0, 0, env);  // not its own PSP block: no grace
  EXPECT_EQ(k.range(dos::retiring_range_name(env)), nullptr);
  EXPECT_EQ(blocks(), 2);

  // A second process that ends normally leaves no range behind.
  uint16_t q = k.d->create_process("C:\\OTHER.COM", "");
  EXPECT_EQ(blocks(), 4);
  k.int21(0x4C00);
  EXPECT_EQ(k.range(dos::block_range_name(q)), nullptr);
  EXPECT_EQ(k.range(dos::process_range_name(q)), nullptr);
  EXPECT_EQ(blocks(), 2);
}
}  // namespace
