// Start-up, the multiplex entry and removal, on both backends.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "bench/linkmap.h"
#include "resident/dos_records.h"
#include "resident/drive_select.h"
#include "resident/multiplex.h"
#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "scenario.h"
#include "volume/volume.h"

namespace {

using namespace vtx_test;
using rig::lin;

class Install : public on_both {};
VTX_ON_BOTH(Install);

rig::dos_config dos_v(uint8_t major, uint8_t minor, char lastdrive = 'H') {
  rig::dos_config d;
  d.major = major, d.minor = minor, d.lastdrive = lastdrive;
  return d;
}

// What the option parser left in the program's state.
struct option_case {
  const char* args;
  uint16_t first_drive, drive_count;
  uint8_t driver_count;
  const char* names[2];
};

TEST_P(Install, OptionsSetTheProgramState) {
  const option_case cases[] = {
      {"/d:MSCD001 /D:MSCD002", 3, 2, 2, {"MSCD001", "MSCD002"}},
      {"-d=MSCD001", 3, 1, 1, {"MSCD001", ""}},
      {"/l:e", 4, 1, 0, {"", ""}},
      {"/L:E", 4, 1, 0, {"", ""}},
      {"/L:1", 3, 1, 0, {"", ""}},  // not a letter: the first free one is taken
      {"/L:E /L:1", 3, 1, 0, {"", ""}},
      {"/N:3", 3, 3, 0, {"", ""}},
      {"", 3, 1, 0, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    rig::pc p(config(dos_v(6, 22)));
    p.add_cdrom("MSCD001", 1);
    p.add_cdrom("MSCD002", 1);
    auto r = p.run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(p.read<uint16_t>("first_drive"), c.first_drive);
    EXPECT_EQ(p.read<uint16_t>("drive_count"), c.drive_count);
    EXPECT_EQ(p.read<uint8_t>("driver_count"), c.driver_count);
    for (int i = 0; i < c.driver_count; ++i)
      EXPECT_EQ(p.mach().read_str(p.sym("driver_names") + uint32_t(driver_name_max + 1) * uint32_t(i)), c.names[i]);
  }
}

TEST_P(Install, DosVersionsAndSdaLayouts) {
  struct ver {
    uint8_t major, minor;
    bool accepted;
    uint16_t fn1;  // offset of the first filename buffer in the SDA
  };
  const ver versions[] = {{3, 20, false, 0},   {2, 11, false, 0},  {7, 20, false, 0},   {8, 10, false, 0},
                          {9, 0, false, 0},    {10, 0, false, 0},  {3, 30, true, 0x92}, {3, 31, true, 0x92},
                          {4, 0, true, 0x9E},  {5, 0, true, 0x9E}, {6, 22, true, 0x9E}, {7, 0, true, 0x9E},
                          {7, 10, true, 0x9E}, {8, 0, true, 0x9E}};
  for (const auto& v : versions) {
    SCOPED_TRACE(testing::Message() << int(v.major) << "." << int(v.minor));
    rig::pc p(config(dos_v(v.major, v.minor)));
    p.add_cdrom("MSCD001", 1);
    auto cds = p.kernel().snapshot_cds();
    auto r = p.run("");
    EXPECT_EQ(r.output.rfind("Vantorix Version 2.13\r\n", 0), 0u) << r.output;
    if (!v.accepted) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.output.find("Not DOS 3.3x, 4.xx ,5.xx or 6.xx\r\n"), std::string::npos);
      EXPECT_EQ(p.kernel().snapshot_cds(), cds);
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.output;
    farptr fn1 = p.read<farptr>("sda_fn1");
    EXPECT_EQ(lin(fn1.seg, fn1.off), p.kernel().sda() + v.fn1);
    EXPECT_EQ(lin(fn1.seg, fn1.off), p.kernel().sda_field("fn1"));
    farptr sft = p.read<farptr>("sda_cur_sft");
    EXPECT_EQ(lin(sft.seg, sft.off), p.kernel().sda_field("cur_sft"));
    farptr ext = p.read<farptr>("sda_ext_action");
    EXPECT_EQ(far_null(ext), v.major == 3);
    // The claimed CDS entry is found with the layout's entry size.
    drive_rec d = drive(p, 0);
    EXPECT_EQ(lin(d.cds_ptr.seg, d.cds_ptr.off), p.kernel().cds(3));
  }
}

// Some kernels keep the DOS 4 records (88-byte CDS entries, the DOS 4 SDA)
// whatever version they report. The letters, their flags and removal are
// the same as under a kernel whose records match its version: two units on
// D: and E:, C: untouched, and removal gives the whole CDS back. The path
// start-up writes ("D:\" and a NUL) is what DOS had there, so none of it
// stays different.
TEST_P(Install, KernelKeepingTheDos4RecordsWhateverItsVersion) {
  struct ver {
    uint8_t major, minor;
  };
  for (ver v : {ver{3, 31}, ver{5, 0}, ver{6, 22}}) {
    SCOPED_TRACE(testing::Message() << int(v.major) << "." << int(v.minor));
    rig::dos_config d = dos_v(v.major, v.minor);
    d.flavour = rig::kernel_flavour::freedos;
    rig::pc p(config(d));
    ASSERT_EQ(p.kernel().cds_size(), 88);
    p.add_cdrom("MSCD001", 2);
    auto cds = p.kernel().snapshot_cds();
    auto r = p.run("/D:MSCD001");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (int k = 0; k < 2; ++k) {
      drive_rec dr = drive(p, k);
      EXPECT_EQ(dr.drive_no, 3 + k);
      EXPECT_EQ(lin(dr.cds_ptr.seg, dr.cds_ptr.off), p.kernel().cds(3 + k));
      EXPECT_EQ(p.mach().rd16(p.kernel().cds(3 + k) + 0x43), 0xC000);
      EXPECT_EQ(dr.saved_cds_flags, 0);
    }
    for (int n = 0; n < 3; ++n) EXPECT_EQ(p.mach().rd16(p.kernel().cds(n) + 0x43), 0x4000) << char('A' + n);
    for (const char* field : {"fn1", "srch_attr", "cur_sft", "ext_action"}) {
      farptr f = p.read<farptr>((std::string("sda_") + field).c_str());
      EXPECT_EQ(lin(f.seg, f.off), p.kernel().sda_field(field)) << field;
    }
    EXPECT_FALSE(p.int2f(marked_regs(0x1104)).cf());
    EXPECT_EQ(p.kernel().snapshot_cds(), cds);
  }
}

// The CDS entry size is read from the array: SUBSTed and network entries
// naming other paths do not change it, on either layout.
TEST_P(Install, CdsLayoutSurvivesSubstAndNetworkEntries) {
  struct layout_case {
    uint8_t major, minor;
    rig::kernel_flavour flavour;
    uint16_t fn1;
  };
  const layout_case cases[] = {{3, 30, rig::kernel_flavour::msdos, 0x92},
                               {3, 31, rig::kernel_flavour::msdos, 0x92},
                               {3, 31, rig::kernel_flavour::freedos, 0x9E},
                               {6, 22, rig::kernel_flavour::msdos, 0x9E}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << " " << int(c.flavour));
    rig::dos_config d = dos_v(c.major, c.minor);
    d.flavour = c.flavour;
    rig::pc p(config(d));
    p.add_cdrom("MSCD001", 1);
    rig::machine& m = p.mach();
    // B: SUBSTed to C:\GAMES, G: a network drive, H: SUBSTed to C:\.
    m.write(p.kernel().cds(1), "C:\\GAMES", 9);
    m.write(p.kernel().cds(6), "\\\\SERVER\\CD", 12);
    m.write(p.kernel().cds(7), "C:\\", 4);
    auto r = p.run("");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    drive_rec dr = drive(p, 0);
    EXPECT_EQ(dr.drive_no, 3);
    EXPECT_EQ(lin(dr.cds_ptr.seg, dr.cds_ptr.off), p.kernel().cds(3));
    farptr fn1 = p.read<farptr>("sda_fn1");
    EXPECT_EQ(lin(fn1.seg, fn1.off), p.kernel().sda() + c.fn1);
  }
}

// A CDS array whose entries fit neither size, or both equally well, is not
// one this program understands: the version message, and nothing changed.
TEST_P(Install, RefusesACdsArrayOfNeitherSize) {
  enum class scribble { every_path, tie };
  for (auto how : {scribble::every_path, scribble::tie}) {
    for (uint8_t major : {3, 6}) {
      SCOPED_TRACE(testing::Message() << int(how) << " under " << int(major));
      rig::pc p(config(dos_v(major, major == 3 ? 31 : 22)));
      p.add_cdrom("MSCD001", 1);
      rig::machine& m = p.mach();
      uint32_t base = p.kernel().cds(0);
      for (int n = 0; n < p.kernel().lastdrive(); ++n) m.wr8(p.kernel().cds(n), '#');
      if (how == scribble::tie) {  // one entry at each stride
        m.write(base + 1 * 88, "B:\\", 3);
        m.write(base + 2 * 81, "C:\\", 3);
      }
      auto cds = p.kernel().snapshot_cds();
      auto ivt = p.kernel().snapshot_ivt();
      auto arena_before = p.kernel().arena();
      auto r = p.run("/D:MSCD001");
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_FALSE(r.resident);
      EXPECT_NE(r.output.find("Not DOS 3.3x, 4.xx ,5.xx or 6.xx\r\n"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("Driver Name"), std::string::npos) << "refused before any driver is attached";
      EXPECT_EQ(p.kernel().snapshot_cds(), cds);
      EXPECT_EQ(p.kernel().snapshot_ivt(), ivt);
      EXPECT_EQ(p.kernel().arena(), arena_before);
    }
  }
}

// DOS device names have up to 8 characters.
TEST_P(Install, EightCharacterDriverNameAttachesAndServes) {
  rig::pc p(config(dos_v(6, 22)));
  auto& drv = p.add_cdrom("CDTEST01", 1);
  drv.unit(0).insert(rig::make_iso_disc(rig::build_sample_disc()));
  auto r = p.run("/D:CDTEST01");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Driver Name  CDTEST01 Number Of Drives = 0001\r\n"), std::string::npos) << r.output;
  EXPECT_EQ(p.mach().read_str(p.sym("driver_names")), "CDTEST01");
  drv.log.clear();
  cpu_regs q;
  q.set_ax(0x1505);  // the primary volume descriptor of D:
  q.set_cx(3);
  q.set_dx(0);
  q.es = p.kernel().caller_seg();
  q.set_bx(uint16_t(p.kernel().caller_buffer() - lin(q.es, 0)));
  cpu_regs out = p.int2f(q);
  EXPECT_FALSE(out.cf());
  EXPECT_EQ(out.ax(), 1);
  EXPECT_EQ(drv.reads(), 1u);
}

TEST_P(Install, ClaimsLettersForDriverUnits) {
  for (uint8_t major : {3, 6}) {
    SCOPED_TRACE(int(major));
    rig::pc p(config(dos_v(major, major == 3 ? 30 : 22)));
    p.add_cdrom("MSCD001", 2);
    auto r = p.run("/D:MSCD001 /N:3");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Driver Name  MSCD001 Number Of Drives = 0002\r\n"), std::string::npos) << r.output;
    EXPECT_EQ(p.read<uint16_t>("drive_count"), 3);
    struct want {
      uint16_t flags;
      uint8_t unit;
    };
    const want wants[] = {{0xC000, 0}, {0xC000, 1}, {0xC080, 0}};
    for (int k = 0; k < 3; ++k) {
      drive_rec d = drive(p, k);
      uint32_t cds = p.kernel().cds(3 + k);
      EXPECT_EQ(d.drive_no, 3 + k);
      EXPECT_EQ(d.unit, wants[k].unit);
      EXPECT_EQ(d.driver_idx, 0);
      EXPECT_EQ(d.saved_cds_flags, 0);
      EXPECT_EQ(p.mach().read_str(cds), std::string(1, char('D' + k)) + ":\\");
      EXPECT_EQ(p.mach().rd16(cds + 0x43), wants[k].flags);
      EXPECT_EQ(p.mach().rd16(cds + 0x4F), 2);
    }
    // Records past drive_count stay empty: seen where the build keeps its
    // whole data section (on the CPU they lie in the memory given back to
    // DOS, which writes the header of that block over the first of them).
    // Each cache list is a ring of the root and the cache records.
    if (GetParam() == backend::native) {
      EXPECT_EQ(drive(p, 3).drive_no, 0);
    }
    for (int k = 0; k < 3; ++k) {
      drive_rec d = drive(p, k);
      uint8_t at = link_root;
      for (int step = 0; step <= cache_records; ++step) at = entry_at(d, at).next;
      EXPECT_EQ(at, link_root);
      for (int step = 0; step <= cache_records; ++step) at = entry_at(d, at).prev;
      EXPECT_EQ(at, link_root);
      EXPECT_EQ(d.root.dir_no, 1);
    }
  }
}

TEST_P(Install, GoesResidentKeepingExactlyItsParagraphs) {
  rig::pc p(config(dos_v(6, 22)));
  p.add_cdrom("MSCD001", 1);
  uint16_t before_vec_seg = p.mach().vector_seg(0x2F), before_vec_off = p.mach().vector_off(0x2F);
  auto r = p.run("/D:MSCD001");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(r.resident);
  uint16_t want = uint16_t(p.resident_bytes() / 16 + 1);
  EXPECT_EQ(r.kept_paras, want);
  int owned = 0;
  for (const auto& mcb : p.kernel().arena())
    if (mcb.owner == r.psp) {
      ++owned;
      EXPECT_EQ(mcb.seg + 1, r.psp);  // the environment block is gone
      EXPECT_EQ(mcb.paras, want);
    }
  EXPECT_EQ(owned, 1);
  for (int h = 0; h < 3; ++h) EXPECT_EQ(p.mach().rd8(lin(r.psp, 0x18 + h)), 0xFF) << "handle " << h;
  farptr prev = p.read<farptr>("prev_int2f");
  EXPECT_EQ(prev.seg, before_vec_seg);
  EXPECT_EQ(prev.off, before_vec_off);
  EXPECT_NE(lin(p.mach().vector_seg(0x2F), p.mach().vector_off(0x2F)), lin(before_vec_seg, before_vec_off));
  if (GetParam() != backend::cpu) return;
  // The resident part was moved down over the PSP's tail: the fields DOS
  // reads (up to 5Ch) are as DOS wrote them, the image's first bytes follow
  // at 60h, and the multiplex entry runs in the segment 10 paragraphs below.
  EXPECT_EQ(p.mach().rd16(lin(r.psp, 0x00)), 0x20CD);  // INT 20h
  EXPECT_EQ(p.mach().rd16(lin(r.psp, 0x50)), 0x21CD);  // INT 21h, RETF
  EXPECT_EQ(p.mach().rd8(lin(r.psp, 0x52)), 0xCB);
  EXPECT_EQ(p.mach().rd16(lin(r.psp, 0x16)), p.kernel().shell_psp());
  std::ifstream in(VTX_DEFAULT_COM, std::ios::binary);
  char com[16] = {};
  ASSERT_TRUE(in.read(com, sizeof com));
  for (uint16_t i = 0; i < 16; ++i)
    EXPECT_EQ(p.mach().rd8(lin(r.psp, uint16_t(0x60 + i))), uint8_t(com[i])) << "byte " << i;
  EXPECT_EQ(p.mach().vector_seg(0x2F), r.psp - 10);
  EXPECT_EQ(lin(p.mach().vector_seg(0x2F), p.mach().vector_off(0x2F)), p.sym("int2f_handler"));
  EXPECT_EQ(p.home(), r.psp - 10);
}

// /M:n keeps n - 1 spare sector buffers behind the claimed drive records,
// and only then: /M:1 costs what no /M costs. DOS keeps exactly the bytes
// the rig counts.
TEST_P(Install, SectorBuffersStayResidentOnlyWhenAskedFor) {
  struct bufs_case {
    const char* args;
    int spares;
  };
  const bufs_case cases[] = {
      {"/D:MSCD001", 0},      {"/D:MSCD001 /M:1", 0},   {"/D:MSCD001 -m=2", 1},
      {"/D:MSCD001 /m:4", 3}, {"/D:MSCD001 /M:16", 15}, {"/D:MSCD001 /M:4 /M:016", 15},
  };
  uint32_t base = 0, with_one = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    rig::pc p(config(dos_v(6, 22)));
    p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(rig::build_sample_disc()));
    auto r = p.run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.kept_paras, p.resident_bytes() / 16 + 1);
    if (GetParam() != backend::cpu) continue;  // the native build keeps its whole data section
    uint32_t bytes = p.resident_bytes();
    if (c.spares == 0) {
      EXPECT_FALSE(p.tail_routed());
      if (!base) base = bytes;
      EXPECT_EQ(bytes, base);
    } else if (c.spares == 1) {
      with_one = bytes;
      EXPECT_GT(bytes, base + sizeof(spare_buf));
    } else {
      EXPECT_EQ(bytes, with_one + (c.spares - 1) * sizeof(spare_buf));
    }
  }
}

// /V: what stays resident, one line each, with and without an XMS cache
// (whose index stays resident). The lines add up to what DOS keeps, and
// each agrees with the link map the benchmark reads its parts
// from (the DOS build) and with the layout the rig reads from the symbols.
TEST_P(Install, InstallReportAddsUpToWhatStaysResident) {
  struct report_case {
    const char* args;
    uint32_t buffers, letters;
    uint32_t xms_kib = 0;  // an XMS driver with this much memory, all of it asked for
  };
  const report_case cases[] = {{"/D:MSCD001 /V", 1, 1},
                               {"/D:MSCD001 /v /M:4", 4, 1},
                               {"/V /D:MSCD001 /N:3 /M:16", 16, 3},
                               {"/D:MSCD001 /V /X:256", 1, 1, 256},
                               {"/V /D:MSCD001 /N:2 /M:4 /X:512", 4, 2, 512}};
  // The pieces of the image by section name, and the sector tail's code
  // (from the first piece of its object file to the end of the last).
  std::map<std::string, bench::map_piece> pieces;
  uint32_t tail_from = 0xFFFFFFFFu, tail_to = 0;
  if (GetParam() == backend::cpu) {
    std::string com = VTX_DEFAULT_COM;
    for (const auto& m : bench::read_link_map(com.substr(0, com.find_last_of('/')) + "/dos/vantorix.map")) {
      pieces[m.section] = m;
      if (m.object.ends_with("sector_tail.cpp.o"))
        tail_from = std::min(tail_from, m.addr), tail_to = std::max(tail_to, m.addr + m.size);
    }
    ASSERT_TRUE(pieces.count(".drvtab") && pieces.count(".bss.sector_buf") && pieces.count(".bss.private_stack"));
    ASSERT_LT(tail_from, tail_to);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    rig::pc_config cfg = config(dos_v(6, 22));
    cfg.xms_kib = c.xms_kib;
    rig::pc p(cfg);
    p.add_cdrom("MSCD001", 1);
    auto r = p.run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto figure = [&](const std::string& label) -> uint32_t {
      size_t at = r.output.find("\r\n" + label);
      if (at == std::string::npos) {
        ADD_FAILURE() << "no line " << label << " in " << r.output;
        return 0;
      }
      return uint32_t(std::stoul(r.output.substr(at + 2 + label.size())));
    };
    const uint32_t total = figure("Resident: "), stack = figure("  private stack "),
                   buffers = figure("  sector buffers, " + std::to_string(c.buffers) + ": "),
                   tail = figure("  sector buffers' code and table "),
                   records = figure("  drive records, " + std::to_string(c.letters) + ": "),
                   rest = figure("  code and other data ");
    const uint32_t slots = c.xms_kib / 2;
    uint32_t index = 0;
    if (c.xms_kib)
      index = figure("  XMS cache, " + std::to_string(c.xms_kib) + " KiB in extended memory (" + std::to_string(slots) +
                     " sectors): its index ");
    else
      EXPECT_NE(r.output.find("  XMS cache: none (/X not given)\r\n"), std::string::npos);
    EXPECT_EQ(index, slots * sizeof(xms_key));
    EXPECT_EQ(total, p.resident_bytes());
    EXPECT_EQ(r.kept_paras, total / 16 + 1);
    EXPECT_EQ(stack + buffers + tail + records + rest + index, total);
    EXPECT_EQ(stack, uint32_t(private_stack_size));
    EXPECT_EQ(buffers, cd_sector + 4 + (c.buffers - 1) * sizeof(spare_buf));
    EXPECT_EQ(records, c.letters * sizeof(drive_rec));
    if (GetParam() != backend::cpu) continue;
    // The link map: the stack, the first buffer, one drive record of the
    // table's ten, everything linked below the drive table but the stack and
    // sector_buf (offsets in the image are bytes from the PSP, less the
    // PSP's tail the resident part was moved down over), and the tail's code
    // behind its block when it is kept.
    const bench::map_piece& drvtab = pieces[".drvtab"];
    const uint32_t moved_over = uint32_t(r.psp - p.home()) * 16;
    EXPECT_EQ(moved_over, 160u);
    EXPECT_EQ(stack, pieces[".bss.private_stack"].size);
    EXPECT_EQ(buffers - (c.buffers - 1) * sizeof(spare_buf), pieces[".bss.sector_buf"].size);
    EXPECT_EQ(records, c.letters * (drvtab.size / max_drives));
    EXPECT_EQ(rest, drvtab.addr - moved_over - stack - pieces[".bss.sector_buf"].size);
    if (c.buffers > 1) {
      // The tail's code, and its block in the room the link leaves for it.
      ASSERT_GT(tail, tail_to - tail_from);
      EXPECT_LE(tail - (tail_to - tail_from), sector_tail_block_max);
    }
    // Everything linked below the drive table but the stack and sector_buf.
    EXPECT_EQ(rest, p.sym("drive_table") - lin(r.psp, 0) - stack - (cd_sector + 4));
    EXPECT_EQ(tail > 0, c.buffers > 1 || c.xms_kib);
    EXPECT_EQ(p.sym("drive_table") - lin(r.psp, 0) + records + tail + buffers - (cd_sector + 4) + index, total);
  }
}

// DOS hands the memory behind the resident block to the next program. Fill
// it, as that program would, then make the program mount a new disc and
// read it: nothing resident may lean on what start-up left there.
TEST_P(Install, TheMemoryGivenBackMayBeOverwritten) {
  for (const char* args : {"/D:MSCD001", "/D:MSCD001 /M:4"}) {
    SCOPED_TRACE(args);
    rig::pc p(config(dos_v(6, 22)));
    rig::cdrom_driver& drv = p.add_cdrom("MSCD001", 1);
    drv.unit(0).insert(rig::make_iso_disc(rig::build_sample_disc()));
    auto r = p.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    int filled = 0;
    for (const auto& mcb : p.kernel().arena())
      if (mcb.owner == 0 && mcb.seg == r.psp + r.kept_paras) {
        std::vector<uint8_t> junk(uint32_t(mcb.paras) * 16, 0xCC);
        p.mach().write(lin(uint16_t(mcb.seg + 1), 0), junk.data(), uint32_t(junk.size()));
        ++filled;
      }
    ASSERT_EQ(filled, 1) << "a free block right behind the program";
    drv.unit(0).insert(rig::make_iso_disc(rig::build_sample_disc()));
    rig::dos_api dos(p);
    auto text = dos.read_file("D:\\DOCS\\INTRO.TXT");
    ASSERT_TRUE(text.ok) << text.error;
    EXPECT_EQ(std::string(text.value.begin(), text.value.begin() + 14), "The extension ");
  }
}

TEST_P(Install, TakesOverALetterInUseAndASecondCopyTakesTheNextOnes) {
  rig::pc p(config(dos_v(5, 0)));
  p.add_cdrom("MSCD001", 1);
  auto r1 = p.run("/L:C");
  ASSERT_EQ(r1.exit_code, 0) << r1.output;
  EXPECT_EQ(drive(p, 0).drive_no, 2);
  EXPECT_EQ(drive(p, 0).saved_cds_flags, 0x4000);
  EXPECT_EQ(p.mach().rd16(p.kernel().cds(2) + 0x43), 0xC080);
  // A program hooked in between hides the first copy from start-up's test
  // for a resident copy; the second then takes the next letters.
  chain_spy later(p);
  auto r2 = p.run("/N:2");
  ASSERT_EQ(r2.exit_code, 0) << r2.output;
  ASSERT_EQ(p.copies().size(), 2u);
  EXPECT_EQ(drive(p, 0, 1).drive_no, 3);
  EXPECT_EQ(drive(p, 1, 1).drive_no, 4);
  // The second copy chains to the program before it, and that to the first.
  farptr prev = p.read<farptr>("prev_int2f", 1);
  EXPECT_EQ(prev.seg, later.seg);
  EXPECT_EQ(later.prev_seg, r1.home);
}

// Every refusal prints its message, ends with exit code 1, and leaves the
// CDS, the vectors and the arena exactly as they were.
TEST_P(Install, RefusalsChangeNothing) {
  struct refusal {
    const char* why;
    const char* args;
    char lastdrive;
    const char* message;
  };
  const char* usage = "usage: Vantorix /d:drv /l:logical /i:image /u /c \r\n";
  const char* too_high = "Drive # to high.\r\n";
  const char* not_found = "A CD device driver not found! \r\n";
  const refusal cases[] = {
      {"three drivers", "/D:MSCD001 /D:MSCD002 /D:MSCD003", 'Z', usage},
      {"driver name of 9 characters", "/D:CDTEST012", 'Z', usage},  // its first 8 would open CDTEST01
      {"/N not a digit", "/N:X", 'Z', usage},
      {"option without a value", "/D", 'Z', usage},
      {"more letters than drive records", "/D:BIG /D:MSCD001", 'Z', usage},
      {"no free letter", "", 'C', usage},
      {"no letter to claim", "/N:0", 'Z', usage},
      {"no sector buffer", "/D:MSCD001 /M:0", 'Z', usage},
      {"more sector buffers than 16", "/D:MSCD001 /M:17", 'Z', usage},
      {"a buffer count far too large", "/D:MSCD001 /M:4294967297", 'Z', usage},
      {"/M not a number", "/D:MSCD001 /M:4X", 'Z', usage},
      {"/M without a value", "/D:MSCD001 /M:", 'Z', usage},
      {"an XMS cache of an odd size", "/D:MSCD001 /X:7", 'Z', usage},
      {"an XMS cache below 16 KiB", "/D:MSCD001 /X:14", 'Z', usage},
      {"an XMS cache over 4096 KiB", "/D:MSCD001 /X:99999", 'Z', usage},
      {"an XMS cache of 4098 KiB", "/D:MSCD001 /X:4098", 'Z', usage},
      {"/X not a number", "/D:MSCD001 /X:512K", 'Z', usage},
      {"first letter beyond LASTDRIVE", "/L:F", 'E', too_high},
      {"a later letter beyond LASTDRIVE", "/D:MSCD001 /N:3", 'E', too_high},
      {"second driver missing", "/D:MSCD001 /D:NOPE", 'Z', not_found},
      {"default driver missing", "", 'Z', not_found},
      {"a file, not a device", "/D:CDFILE", 'Z', not_found},
      {"a device without IOCTL", "/D:PLAIN", 'Z', not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    rig::pc p(config(dos_v(6, 22, c.lastdrive)));
    if (std::string(c.why) != "default driver missing") p.add_cdrom("MSCD001", 1);
    p.add_cdrom("BIG", 10);
    p.add_cdrom("CDTEST01", 1);
    p.kernel().add_local_file("CDFILE");
    p.kernel().add_char_device("PLAIN", 0x8000);
    if (std::string(c.why) == "default driver missing") p.kernel().add_char_device("OTHER", 0xC800);
    auto cds = p.kernel().snapshot_cds();
    auto ivt = p.kernel().snapshot_ivt();
    auto arena_before = p.kernel().arena();
    auto r = p.run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.resident);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(p.kernel().snapshot_cds(), cds);
    EXPECT_EQ(p.kernel().snapshot_ivt(), ivt);
    EXPECT_EQ(p.kernel().arena(), arena_before);
  }
}

// A driver that answers the header-address request badly is not attached.
TEST_P(Install, AttachmentTrustsNoBadAnswer) {
  enum class bad { fails, short_count, null_address };
  for (bad b : {bad::fails, bad::short_count, bad::null_address}) {
    SCOPED_TRACE(int(b));
    rig::pc p(config(dos_v(6, 22)));
    auto& drv = p.add_cdrom("MSCD001", 1);
    if (b == bad::fails)
      drv.faults.push_back({[](const rig::cd_request& q) { return q.command == 3 && q.ioctl_code == 0; }, 0x0C, -1});
    if (b == bad::short_count) drv.header_bytes = 3;
    if (b == bad::null_address) drv.header_null = true;
    auto cds = p.kernel().snapshot_cds();
    auto ivt = p.kernel().snapshot_ivt();
    auto r = p.run("/D:MSCD001");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("A CD device driver not found! \r\n"), std::string::npos) << r.output;
    EXPECT_EQ(p.kernel().snapshot_cds(), cds);
    EXPECT_EQ(p.kernel().snapshot_ivt(), ivt);
  }
}

TEST(InstallCpu, RefusesAnOlderProcessor) {
  for (int old : {86, 286}) {
    SCOPED_TRACE(old);
    rig::pc_config c;
    c.old_cpu = old;
    rig::pc p(c);
    p.add_cdrom("MSCD001", 1);
    auto cds = p.kernel().snapshot_cds();
    auto r = p.run("");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "Vantorix needs an 80386 or later processor.\r\n");
    EXPECT_EQ(p.kernel().snapshot_cds(), cds);
  }
}

class Multiplex : public on_both {};
VTX_ON_BOTH(Multiplex);

// Calls the program does not serve reach the previous handler with every
// register, all 32 bits, and every flag as the caller had them.
TEST_P(Multiplex, PassesOnWhatItDoesNotServe) {
  rig::pc p(config());
  p.add_cdrom("MSCD001", 1);
  chain_spy spy(p);
  ASSERT_EQ(p.run("").exit_code, 0);
  for (uint16_t ax :
       {0x1100, 0x1101, 0x1107, 0x110E, 0x1117, 0x112D, 0x112F, 0x1230, 0x4300, 0x1506, 0x1507, 0x150A, 0x1511}) {
    SCOPED_TRACE(testing::Message() << std::hex << ax);
    cpu_regs in = marked_regs(ax);
    in.ss = p.kernel().caller_seg();
    in.esp = (in.esp & 0xFFFF0000u) | p.kernel().caller_sp();
    int before = spy.calls;
    p.int2f(in);
    ASSERT_EQ(spy.calls, before + 1);
    const cpu_regs& seen = spy.seen;
    expect_passed_on_regs(seen, in);
    EXPECT_EQ(seen.flags & 0x0CD5, in.flags & 0x0CD5);  // as the INT left them: IF and TF clear
    EXPECT_EQ(spy.seen_frame_flags, in.flags);
  }
}

TEST_P(Multiplex, ACallWhileAServiceRunsIsPassedOn) {
  rig::pc p(config());
  p.add_cdrom("MSCD001", 1);
  chain_spy spy(p);
  ASSERT_EQ(p.run("").exit_code, 0);
  p.mach().wr16(p.sym("busy_flag"), 1);  // as during a served call
  for (uint16_t ax : {0x1104, 0x150C, 0x1123}) {
    int before = spy.calls;
    cpu_regs out = p.int2f(marked_regs(ax));
    EXPECT_EQ(spy.calls, before + 1) << std::hex << ax;
    EXPECT_EQ(out.ax(), ax >> 8 == 0x11 ? 0x0001 : ax);  // DOS's own answer
  }
  p.mach().wr16(p.sym("busy_flag"), 0);
  int before = spy.calls;
  p.int2f(marked_regs(0x150C));
  EXPECT_EQ(spy.calls, before);  // served again
}

// A driver that makes a multiplex call while it serves the program's
// request: the call reaches the previous handler, and the program's own
// request completes. On the CPU backend the driver's strategy entry is
// guest code that issues INT 2Fh; on the native backend the driver model
// makes the call from inside the request.
TEST_P(Multiplex, ACallFromInsideAServedCallIsPassedOn) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  drv.unit(0).insert(rig::make_iso_disc(rig::build_sample_disc()));
  chain_spy spy(p);
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  int nested = 0;
  if (GetParam() == backend::cpu) {
    driver_rec d = p.read<driver_rec>("driver_table");
    uint16_t seg = p.kernel().alloc_driver_space(1);
    // PUSH AX; MOV AX,150Ch; INT 2Fh; POP AX; JMP FAR strategy
    const uint8_t stub[] = {0x50,
                            0xB8,
                            0x0C,
                            0x15,
                            0xCD,
                            0x2F,
                            0x58,
                            0xEA,
                            uint8_t(d.strategy_entry.off),
                            uint8_t(d.strategy_entry.off >> 8),
                            uint8_t(d.strategy_entry.seg),
                            uint8_t(d.strategy_entry.seg >> 8)};
    p.mach().write(lin(seg, 0), stub, sizeof stub);
    p.mach().code_written(lin(seg, 0), sizeof stub);
    d.strategy_entry = farptr{0, seg};
    p.mach().write(p.sym("driver_table"), &d, sizeof d);
  } else {
    drv.unit(0).before_request = [&](rig::cd_unit&, const rig::cd_request&) {
      cpu_regs q;
      q.set_ax(0x150C);
      p.int2f(q);
      ++nested;
    };
  }
  int before = spy.calls;
  cpu_regs q;
  q.set_ax(0x1505);  // a status request and one sector read
  q.set_cx(3);
  q.set_dx(0);
  q.es = p.kernel().caller_seg();
  q.set_bx(uint16_t(p.kernel().caller_buffer() - lin(q.es, 0)));
  cpu_regs out = p.int2f(q);
  EXPECT_FALSE(out.cf());
  EXPECT_EQ(spy.calls - before, 2);  // one multiplex call per driver request, each passed on
  EXPECT_EQ(spy.seen.ax(), 0x150C);
  if (GetParam() == backend::native) {
    EXPECT_EQ(nested, 2);
  }
  EXPECT_EQ(p.read<uint16_t>("busy_flag"), 0);
}

// After a served call only AX, BX, CX, DX and CF may differ from what the
// caller had, in all 32 bits of every register.
TEST_P(Multiplex, AServedCallChangesOnlyItsResults) {
  rig::pc p(config());
  p.add_cdrom("MSCD001", 1);
  ASSERT_EQ(p.run("").exit_code, 0);
  for (uint16_t ax : {0x150C, 0x1500, 0x150B}) {
    SCOPED_TRACE(testing::Message() << std::hex << ax);
    cpu_regs in = marked_regs(ax);
    cpu_regs out = p.int2f(in);
    EXPECT_EQ(out.eax >> 16, in.eax >> 16);
    EXPECT_EQ(out.ebx >> 16, in.ebx >> 16);
    EXPECT_EQ(out.ecx >> 16, in.ecx >> 16);
    EXPECT_EQ(out.edx >> 16, in.edx >> 16);
    EXPECT_EQ(out.esi, in.esi);
    EXPECT_EQ(out.edi, in.edi);
    EXPECT_EQ(out.ebp, in.ebp);
    EXPECT_EQ(out.esp >> 16, in.esp >> 16);
    EXPECT_EQ(out.sp(), p.kernel().caller_sp());
    EXPECT_EQ(out.ds, in.ds);
    EXPECT_EQ(out.es, in.es);
    EXPECT_EQ(out.fs, in.fs);
    EXPECT_EQ(out.gs, in.gs);
    EXPECT_EQ(out.flags & ~1u, in.flags & ~1u);
  }
  cpu_regs v = p.int2f(marked_regs(0x150C));
  EXPECT_EQ(v.bx(), 0x020A);
}

// The drive-matching rule, called directly on the native build.
TEST(FindDrive, EachKeyMatchesItsDrive) {
  rig::pc_config c;
  c.be = rig::backend::native;
  c.dos.lastdrive = 'H';
  rig::pc p(c);
  p.add_cdrom("MSCD001", 1);
  ASSERT_EQ(p.run("/N:2").exit_code, 0);  // D: and E:
  rig::machine& m = p.mach();
  uint32_t fn1 = p.kernel().sda_field("fn1");
  uint32_t dta = p.kernel().caller_buffer();
  m.wr16(p.kernel().sda_field("dta"), uint16_t(dta - lin(p.kernel().caller_seg(), 0)));
  m.wr16(p.kernel().sda_field("dta") + 2, p.kernel().caller_seg());
  struct key_case {
    drive_key key;
    uint8_t byte;  // in the filename buffer, search block or CDS entry
    bool found;
    uint16_t drive;
  };
  const key_case cases[] = {
      {drive_key::name, 'D', true, 0},     {drive_key::name, 'E', true, 1},    {drive_key::name, 'F', false, 0},
      {drive_key::name, 'e', false, 0},    {drive_key::search, 0x83, true, 0}, {drive_key::search, 0x84, true, 1},
      {drive_key::search, 0x85, false, 0}, {drive_key::cds, 'E', true, 1},     {drive_key::cds, 'C', false, 0},
  };
  for (const auto& kc : cases) {
    SCOPED_TRACE(testing::Message() << int(kc.key) << " " << kc.byte);
    m.wr8(fn1, kc.byte);
    m.wr8(dta, kc.byte);
    m.wr8(p.kernel().caller_buffer() + 0x100, kc.byte);
    p.in_program([&] {
      cur_drive = 7;
      chain_flag = 0;
      caller_regs.es = p.kernel().caller_seg();
      caller_regs.di = uint16_t(p.kernel().caller_buffer() + 0x100 - lin(p.kernel().caller_seg(), 0));
      EXPECT_EQ(find_drive(kc.key), kc.found);
      EXPECT_EQ(chain_flag, kc.found ? 0 : 1);
      EXPECT_EQ(cur_drive, kc.found ? kc.drive : 7);
    });
  }
  // No drives at all: every key passes the call on.
  p.in_program([&] {
    uint16_t saved = drive_count;
    drive_count = 0;
    m.wr8(fn1, 'D');
    chain_flag = 0;
    EXPECT_FALSE(find_drive(drive_key::name));
    EXPECT_EQ(chain_flag, 1);
    drive_count = saved;
  });
}

class Removal : public on_both {};
VTX_ON_BOTH(Removal);

// Removal gives every letter its whole CDS entry back, byte for byte: a
// letter in use that /L takes over (here a SUBSTed one, whose path DOS then
// rewrites at a chdir on the CD) comes back with its path, flags, backslash
// offset and, under the DOS 4 records, the header pointer at +52h that
// start-up pointed at its own remote header; a free letter comes back free.
TEST_P(Removal, GivesEverythingBack) {
  struct kernel {
    rig::dos_config dos;
    bool dos4;  // the DOS 4 records
  };
  const kernel kernels[] = {
      {{.major = 3, .minor = 30}, false},
      {{.major = 4, .minor = 0}, true},
      {{.major = 6, .minor = 22}, true},
      {{.major = 3, .minor = 31, .flavour = rig::kernel_flavour::freedos}, true},
  };
  for (const kernel& k : kernels) {
    SCOPED_TRACE(testing::Message() << int(k.dos.major) << "." << int(k.dos.minor) << " "
                                    << (k.dos.flavour == rig::kernel_flavour::freedos ? "FreeDOS" : "MS-DOS"));
    rig::pc p(config(k.dos));
    p.add_cdrom("MSCD001", 2);
    p.cdroms()[0]->unit(0).insert(
        rig::make_iso_disc(rig::build_iso(rig::iso_node::directory("", {rig::iso_node::directory("DOCS", {})})).bytes));
    // D: is SUBSTed to C:\GAMES\DISC (its root's backslash at 12), with
    // bytes of an older path behind the name; E: is free.
    rig::machine& m = p.mach();
    uint32_t d = p.kernel().cds(3);
    m.write(d, "C:\\GAMES\\DISC\0OLD\\PATH", 23);
    m.wr16(d + 0x43, 0x5000);
    m.wr16(d + 0x4F, 12);
    if (k.dos4) m.wr16(d + 0x52, 0x1234), m.wr16(d + 0x54, 0x0070);
    auto cds = p.kernel().snapshot_cds();
    auto ivt = p.kernel().snapshot_ivt();
    auto arena = p.kernel().arena();
    auto r = p.run("/D:MSCD001 /L:D");
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(m.rd16(d + 0x43), 0xC000);
    EXPECT_EQ(m.rd16(d + 0x4F), 2);
    EXPECT_EQ(m.read_str(d), "D:\\");
    for (int letter : {3, 4}) {
      const uint32_t e = p.kernel().cds(letter);
      if (!k.dos4) continue;
      // Both letters point at one header of the program that says remote.
      const uint32_t hdr = lin(m.rd16(e + 0x54), m.rd16(e + 0x52));
      EXPECT_EQ(m.rd16(hdr + 0x0C), 0x0800);
      EXPECT_GE(hdr, lin(p.copies().back(), 0));
      EXPECT_LT(hdr, lin(p.copies().back(), 0) + p.resident_bytes());
    }
    rig::dos_api app(p);
    ASSERT_TRUE(app.chdir("D:\\DOCS").ok);
    EXPECT_EQ(m.read_str(d), "D:\\DOCS");
    size_t out = p.kernel().console.size();
    cpu_regs q = p.int2f(marked_regs(0x1104));
    EXPECT_FALSE(q.cf());
    EXPECT_EQ(q.ax(), 0);
    EXPECT_EQ(p.kernel().console.substr(out), "cdrom redirector uninstalled.\r\n");
    EXPECT_EQ(p.kernel().snapshot_ivt(), ivt);
    EXPECT_EQ(p.kernel().arena(), arena);
    EXPECT_EQ(p.kernel().snapshot_cds(), cds);
  }
}

// A later handler is found whether it differs from ours in its offset, in
// its segment, or in both.
TEST_P(Removal, RefusedWhenSomeoneHookedAfterUs) {
  enum class later { elsewhere, our_offset, our_segment };
  for (later how : {later::elsewhere, later::our_offset, later::our_segment}) {
    SCOPED_TRACE(int(how));
    rig::pc p(config());
    p.add_cdrom("MSCD001", 1);
    ASSERT_EQ(p.run("").exit_code, 0);
    rig::machine& m = p.mach();
    uint16_t our_seg = m.vector_seg(0x2F), our_off = m.vector_off(0x2F);
    uint16_t seg = how == later::our_segment ? our_seg : p.kernel().alloc_driver_space(0x200);
    uint16_t off = how == later::our_offset ? our_off : uint16_t(0x0080);  // the copy's PSP tail is unused
    m.place_gate(
        seg, off, rig::gate_kind::iret,
        [&, our_seg, our_off](cpu_regs& r) {
          r.cs = our_seg;
          r.ip = our_off;
          return rig::gate_result::jump;
        },
        "later handler");
    m.set_vector(0x2F, seg, off);
    for (int attempt = 0; attempt < 2; ++attempt) {
      size_t out = p.kernel().console.size();
      cpu_regs q = p.int2f(marked_regs(0x1104));
      EXPECT_TRUE(q.cf());
      EXPECT_EQ(q.ax(), 0xFFFF);
      EXPECT_EQ(p.kernel().console.substr(out), "cdrom driver can't deinstall.\r\n");
    }
    EXPECT_EQ(m.rd16(p.kernel().cds(3) + 0x43), 0xC080);
    cpu_regs v = p.int2f(marked_regs(0x150C));  // still serving
    EXPECT_EQ(v.bx(), 0x020A);
  }
}

// VANTORIX /U asks the resident copy to remove itself and reports how it went.
TEST_P(Removal, CommandLineSwitch) {
  rig::pc p(config());
  p.add_cdrom("MSCD001", 1);
  auto cds = p.kernel().snapshot_cds();
  auto ivt = p.kernel().snapshot_ivt();
  auto arena = p.kernel().arena();
  const std::string banner = "Vantorix Version 2.13\r\n";

  auto none = p.run("/U");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_FALSE(none.resident);
  EXPECT_NE(none.output.find("Vantorix is not resident.\r\n"), std::string::npos) << none.output;
  EXPECT_EQ(none.output.rfind(banner, 0), 0u);

  ASSERT_EQ(p.run("").exit_code, 0);
  {
    chain_spy later(p);
    auto refused = p.run("/u");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.output.find("cdrom driver can't deinstall.\r\n"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("not resident"), std::string::npos);
    p.mach().set_vector(0x2F, later.prev_seg, later.prev_off);  // the later program unhooks
  }
  auto removed = p.run("/U");
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_FALSE(removed.resident);
  EXPECT_EQ(removed.output, banner + "CD-ROM file-system extension for ISO 9660 and High Sierra discs\r\n" +
                                "cdrom redirector uninstalled.\r\n");
  EXPECT_EQ(p.kernel().snapshot_ivt(), ivt);
  EXPECT_EQ(p.kernel().arena(), arena);
  EXPECT_EQ(p.kernel().snapshot_cds(), cds);
  EXPECT_EQ(p.run("/U").exit_code, 1);  // and now nothing is resident
}

TEST_P(Removal, TwoCopiesComeOffInReverseOrder) {
  rig::pc p(config());
  p.add_cdrom("MSCD001", 1);
  auto ivt = p.kernel().snapshot_ivt();
  auto r1 = p.run("");
  // Only with a program hooked in between does a second copy install.
  std::optional<chain_spy> later(std::in_place, p);
  auto r2 = p.run("");
  ASSERT_EQ(r1.exit_code, 0);
  ASSERT_EQ(r2.exit_code, 0);
  EXPECT_EQ(drive(p, 0, 1).drive_no, 4);
  EXPECT_FALSE(p.int2f(marked_regs(0x1104)).cf());
  for (const auto& mcb : p.kernel().arena()) EXPECT_NE(mcb.owner, r2.psp);
  EXPECT_EQ(p.mach().rd16(p.kernel().cds(4) + 0x43), 0);
  EXPECT_EQ(p.mach().rd16(p.kernel().cds(3) + 0x43), 0xC080);
  EXPECT_TRUE(p.int2f(marked_regs(0x1104)).cf()) << "the program in between is still first";
  p.mach().set_vector(0x2F, later->prev_seg, later->prev_off);  // and now unhooks
  later.reset();
  EXPECT_FALSE(p.int2f(marked_regs(0x1104)).cf());
  for (const auto& mcb : p.kernel().arena()) EXPECT_NE(mcb.owner, r1.psp);
  EXPECT_EQ(p.mach().rd16(p.kernel().cds(3) + 0x43), 0);
  EXPECT_EQ(p.kernel().snapshot_ivt(), ivt);
}

}  // namespace
