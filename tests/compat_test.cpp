// The DOS versions and kernels the program runs under, each a whole
// session on both backends: on a version it supports it installs, a DOS
// application lists and reads a small disc through the file API, makes the
// CD-ROM extension calls, and VANTORIX /U removes the program again; on a
// version it refuses it prints why and leaves DOS exactly as it was. The
// table of these cells is the "Compatibility" section of README.md.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;

// One row of the table. The rows are initialised by position, so a new field belongs at the end,
// with a default, or every row shifts. supported picks which half of Session runs; the other
// values go into the DOS configuration and the test's name.
struct compat_cell {
  const char* name;
  uint8_t major, minor;
  rig::kernel_flavour flavour;
  bool supported;
  char lastdrive = 'H';  // 0: CONFIG.SYS has no LASTDRIVE (32 CDS entries from DOS 7 on)
};
// Found by gtest through argument-dependent lookup, so it must stay in the namespace of
// compat_cell. Without it a failing test would print the row as raw bytes.
void PrintTo(const compat_cell& c, std::ostream* os) { *os << c.name; }

using rig::kernel_flavour;
// "Versioned": the kernel's records follow the version it reports (the
// DOS 3 layout up to 3.31, the DOS 4 layout from 4.00). "Dos4Records": a
// kernel that keeps the DOS 4 records whatever version it reports.
constexpr compat_cell cells[] = {
    {"V330_Versioned", 3, 30, kernel_flavour::msdos, true},
    {"V331_Versioned", 3, 31, kernel_flavour::msdos, true},
    {"V400_Versioned", 4, 0, kernel_flavour::msdos, true},
    {"V500_Versioned", 5, 0, kernel_flavour::msdos, true},
    {"V622_Versioned", 6, 22, kernel_flavour::msdos, true},
    {"V211_Versioned", 2, 11, kernel_flavour::msdos, false},
    {"V320_Versioned", 3, 20, kernel_flavour::msdos, false},
    {"V700_Versioned", 7, 0, kernel_flavour::msdos, true, 0},
    {"V710_Versioned", 7, 10, kernel_flavour::msdos, true, 0},
    {"V800_Versioned", 8, 0, kernel_flavour::msdos, true, 0},
    {"V900_Versioned", 9, 0, kernel_flavour::msdos, false, 0},
    {"V330_Dos4Records", 3, 30, kernel_flavour::freedos, true},
    {"V331_Dos4Records", 3, 31, kernel_flavour::freedos, true},
    {"V400_Dos4Records", 4, 0, kernel_flavour::freedos, true},
    {"V500_Dos4Records", 5, 0, kernel_flavour::freedos, true},
    {"V622_Dos4Records", 6, 22, kernel_flavour::freedos, true},
    {"V211_Dos4Records", 2, 11, kernel_flavour::freedos, false},
    {"V320_Dos4Records", 3, 20, kernel_flavour::freedos, false},
    {"V710_Dos4Records", 7, 10, kernel_flavour::freedos, true, 0},
    {"V900_Dos4Records", 9, 0, kernel_flavour::freedos, false, 0},
};

using compat_param = std::tuple<compat_cell, backend>;

// Joins the row's name and the backend's into the test name. gtest accepts only letters, digits
// and underscores here and rejects duplicates, so two rows may not share a name.
std::string compat_label(const ::testing::TestParamInfo<compat_param>& i) {
  return std::string(std::get<0>(i.param).name) + "_" + rig::backend_name(std::get<1>(i.param));
}

// Adds whole lines until the text reaches 6,844 bytes, which makes 303 lines and 6,859 bytes:
// three full sectors and 715 bytes of a fourth. The result is the same on each call, so the test
// can call it again for the expected contents.
std::vector<uint8_t> guide_text() {
  std::string s;
  for (int i = 0; s.size() < 3 * 2048 + 700; ++i) s += "line " + std::to_string(i) + " of the guide\r\n";
  return {s.begin(), s.end()};
}

rig::built_iso compat_disc() {
  rig::iso_options o;
  o.volume_id = "COMPAT";
  return rig::build_iso(
      iso_node::directory("", {iso_node::directory("DOCS", {iso_node::file("GUIDE.TXT", guide_text())}),
                               iso_node::file("README.TXT", "Read me first.\r\n")}),
      o);
}

// Drops the dot entries and keeps the order DOS returned, so the comparisons below check the order
// too.
std::vector<std::string> names(const std::vector<rig::found_file>& v) {
  std::vector<std::string> n;
  for (const auto& f : v)
    if (f.name != "." && f.name != "..") n.push_back(f.name);
  return n;
}

class Compat : public ::testing::TestWithParam<compat_param> {
 protected:
  const compat_cell& cell() const { return std::get<0>(GetParam()); }
  rig::pc_config config() const {
    rig::pc_config c;
    c.be = std::get<1>(GetParam());
    c.dos = rig::dos_config{cell().major, cell().minor, cell().lastdrive, cell().flavour};
    return c;
  }
};

// The 20 rows times two backends give 40 sessions. The empty first argument leaves the test names
// without a prefix.
INSTANTIATE_TEST_SUITE_P(, Compat,
                         ::testing::Combine(::testing::ValuesIn(cells),
                                            ::testing::Values(backend::cpu, backend::native)),
                         compat_label);

TEST_P(Compat, Session) {
  const rig::built_iso disc = compat_disc();
  rig::pc p(config());
  p.add_cdrom("MSCD001", 1).unit(0).insert(rig::make_iso_disc(disc.bytes));
  rig::dos& k = p.kernel();
  rig::machine& m = p.mach();
  // Taken once the driver and disc are in place but before the program first runs, so any later
  // difference comes from the program.
  const std::vector<uint8_t> ivt = k.snapshot_ivt(), cds = k.snapshot_cds(), sft = k.snapshot_sft();
  const std::vector<rig::mcb_info> arena = k.arena();

  rig::run_result r = p.run("/D:MSCD001");
  // A refused version ends here: the message, exit code 1, and the vectors, CDS, SFT and memory
  // arena equal to the snapshots.
  if (!cell().supported) {
    EXPECT_NE(r.output.find("Not DOS 3.3x, 4.xx ,5.xx or 6.xx\r\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.resident);
    EXPECT_EQ(k.snapshot_ivt(), ivt) << "no vector hooked";
    EXPECT_EQ(k.snapshot_cds(), cds) << "no letter claimed";
    EXPECT_EQ(k.snapshot_sft(), sft);
    EXPECT_EQ(k.arena(), arena) << "every block given back";
    rig::dos_api api(p);
    EXPECT_FALSE(api.getattr("D:\\README.TXT").ok);
    return;
  }

  // Install.
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Fatal, because everything below needs the resident program.
  ASSERT_TRUE(r.resident);
  EXPECT_NE(r.output.find("Driver Name  MSCD001 Number Of Drives = 0001"), std::string::npos) << r.output;
  // Drive numbers count from zero at A:, so 3 is D:.
  const uint16_t d = drive(p, 0).drive_no;
  ASSERT_EQ(d, 3) << "D:, the first free letter";

  // List and read through DOS.
  rig::dos_api api(p);
  std::vector<rig::found_file> root = api.list("D:\\*.*");
  EXPECT_EQ(names(root), (std::vector<std::string>{"DOCS", "README.TXT"}));
  for (const auto& f : root) {
    if (f.name == "DOCS") {
      EXPECT_EQ(f.attr, 0x10);
    }
    if (f.name == "README.TXT") {
      EXPECT_EQ(f.size, 16u);
    }
  }
  EXPECT_EQ(names(api.list("D:\\DOCS\\*.TXT")), (std::vector<std::string>{"GUIDE.TXT"}));
  auto readme = api.read_file("D:\\README.TXT");
  ASSERT_TRUE(readme.ok) << readme.error;
  EXPECT_EQ(std::string(readme.value.begin(), readme.value.end()), "Read me first.\r\n");
  ASSERT_TRUE(api.chdir("D:\\DOCS").ok);
  // No backslash after the colon: the name resolves against the current directory set just above.
  auto guide = api.read_file("D:GUIDE.TXT");
  ASSERT_TRUE(guide.ok) << guide.error;
  EXPECT_EQ(guide.value, guide_text());
  auto h = api.open("D:\\DOCS\\GUIDE.TXT");
  ASSERT_TRUE(h.ok) << h.error;
  // Origin 2 counts from the end of the file: 6,859 - 700 = 6,159, which is 15 bytes into the
  // fourth sector.
  auto end = api.seek(h.value, 2, -700);
  ASSERT_TRUE(end.ok);
  EXPECT_EQ(end.value, guide_text().size() - 700);
  EXPECT_TRUE(api.close(h.value).ok);
  EXPECT_FALSE(api.open("D:\\DOCS\\NOPE.TXT").ok);

  // The CD-ROM extension functions.
  cpu_regs q = marked_regs(0x1500);
  cpu_regs a = p.int2f(q);
  EXPECT_EQ(a.bx(), 1);
  EXPECT_EQ(a.cx(), d);
  // The version comes back with the major number in BH and the minor in BL, so 020Ah is 2.10.
  a = p.int2f(marked_regs(0x150C));
  EXPECT_EQ(a.bx(), 0x020A);
  // Drive check: ADADh in BX is the signature of the extension, and a nonzero AX says the drive in
  // CX is one of its own.
  q = marked_regs(0x150B);
  q.set_cx(d);
  a = p.int2f(q);
  EXPECT_EQ(a.ax(), 2);
  EXPECT_EQ(a.bx(), 0xADAD);
  q = marked_regs(0x1505);
  q.es = k.caller_seg();
  // ES:BX must point at the buffer, so its linear address is turned into an offset from the
  // caller's segment.
  q.set_bx(uint16_t(k.caller_buffer() - rig::lin(q.es, 0)));
  // DX = 0 asks for the first volume descriptor, which is sector 16 of the image; AX = 1 in the
  // answer marks a primary descriptor.
  q.set_cx(d), q.set_dx(0);
  a = p.int2f(q);
  EXPECT_FALSE(a.cf());
  EXPECT_EQ(a.ax(), 1);
  std::vector<uint8_t> pvd(2048);
  m.read(k.caller_buffer(), pvd.data(), pvd.size());
  EXPECT_EQ(pvd, std::vector<uint8_t>(disc.bytes.begin() + 16 * 2048, disc.bytes.begin() + 17 * 2048));

  // Removal gives the vector and the letter back.
  rig::run_result u = p.run("/U");
  EXPECT_NE(u.output.find("cdrom redirector uninstalled."), std::string::npos) << u.output;
  EXPECT_EQ(u.exit_code, 0);
  EXPECT_EQ(k.snapshot_ivt(), ivt);
  // Subtracting two entry addresses gives the offset into the snapshot without assuming an entry
  // size, which differs between the DOS 3 and DOS 4 layouts. The flags word is at 43h in both, and
  // its two snapshot bytes are joined low byte first.
  const size_t flags_at = k.cds(d) - k.cds(0) + 0x43;
  EXPECT_EQ(m.rd16(k.cds(d) + 0x43), uint16_t(cds[flags_at] | cds[flags_at + 1] << 8))
      << "the letter's CDS flags from before";
  EXPECT_FALSE(api.getattr("D:\\README.TXT").ok) << "D: is no longer served";
  // With no handler left, BX returns holding the value it went in with.
  EXPECT_EQ(p.int2f(marked_regs(0x150C)).bx(), uint16_t(marked_regs(0).ebx)) << "nobody answers the API";
}

}  // namespace
