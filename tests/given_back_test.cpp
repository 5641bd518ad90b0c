// The resident part stands alone: once the program has gone resident, DOS
// gives the rest of its memory (start-up code and data, its environment) to
// the next program, which overwrites it. Every service must work as before
// such a program has run: the label search, listings and reads, a disc
// change and the CD-ROM extension functions. On the CPU backend that next
// program is a real .COM run on the emulated CPU; the native build keeps its
// constants in the host's memory, so there the same writes are made by the
// rig and the scenario shows only that nothing else broke.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;
using rig::lin;

// What the scribbling program writes over its own segment.
constexpr uint8_t scribble = 0xA5;
constexpr uint16_t scribble_from = 0x0200, scribble_to = 0xFF00;

// Fills its own segment from 0200h to FF00h with A5h, then ends with 4C00h.
// clang-format off
const std::vector<uint8_t> scribbler = {
    0xBF, 0x00, 0x02,  // mov di, 0200h
    0xB9, 0x00, 0xFD,  // mov cx, FD00h
    0xB0, scribble,    // mov al, A5h
    0xFC,              // cld
    0xF3, 0xAA,        // rep stosb
    0xB8, 0x00, 0x4C,  // mov ax, 4C00h
    0xCD, 0x21,        // int 21h
};
// clang-format on

// Loads the scribbler as DOS loads a .COM and runs it; returns its PSP.
uint16_t run_scribbler(rig::pc& p) {
  rig::dos& d = p.kernel();
  rig::machine& m = p.mach();
  d.clear_end();
  const uint16_t psp = d.create_process("C:\\SCRIBBLE.COM", "");
  if (!psp) return 0;
  if (m.cpu().runs_guest_code()) {
    m.write(lin(psp, 0x100), scribbler.data(), scribbler.size());
    m.code_written(lin(psp, 0x100), uint32_t(scribbler.size()));
    cpu_regs r;
    r.cs = r.ds = r.es = r.ss = psp;
    r.ip = 0x100;
    r.esp = 0xFFFE;
    m.wr16(lin(psp, 0xFFFE), 0);
    m.run(r);
  } else {
    for (uint32_t a = lin(psp, scribble_from); a < lin(psp, scribble_to); ++a) m.wr8(a, scribble);
    d.end_process(0, false, 0);
  }
  return psp;
}

// The arena's record of the block at this segment (the one behind its MCB).
std::optional<rig::mcb_info> block_of(rig::pc& p, uint16_t seg) {
  for (const auto& b : p.kernel().arena())
    if (uint16_t(b.seg + 1) == seg) return b;
  return std::nullopt;
}

struct kernel_cell {
  const char* name;
  rig::dos_config dos;
};
void PrintTo(const kernel_cell& c, std::ostream* os) { *os << c.name; }
// Kernels whose records follow the version they report (the DOS 3 and the
// DOS 4 layout), and one that keeps the DOS 4 records at every version.
const kernel_cell kernels[] = {
    {"V400_Versioned", {4, 0, 'H', rig::kernel_flavour::msdos}},
    {"V330_Versioned", {3, 30, 'H', rig::kernel_flavour::msdos}},
    {"V622_Dos4Records", {6, 22, 'H', rig::kernel_flavour::freedos}},
};

using given_back_param = std::tuple<kernel_cell, backend>;
std::string given_back_label(const ::testing::TestParamInfo<given_back_param>& i) {
  return std::string(std::get<0>(i.param).name) + "_" + rig::backend_name(std::get<1>(i.param));
}

class GivenBack : public ::testing::TestWithParam<given_back_param> {};
INSTANTIATE_TEST_SUITE_P(, GivenBack,
                         ::testing::Combine(::testing::ValuesIn(kernels),
                                            ::testing::Values(backend::cpu, backend::native)),
                         given_back_label);

// One disc of each format, each with its own file, and a directory. The
// label search shows the volume identifier of an ISO 9660 disc and
// "HISIERRA" for a High Sierra one.
struct disc_case {
  rig::iso_format format;
  const char* label;
  const char* file;
  const char* text;
  rig::built_iso iso;
};
disc_case make_disc(rig::iso_format f, const char* label, const char* file, const char* text,
                    std::vector<uint8_t> extra_descriptors = {}) {
  rig::iso_options o;
  o.format = f;
  o.volume_id = label;
  o.extra_descriptors = std::move(extra_descriptors);
  return {f, f == rig::iso_format::high_sierra ? "HISIERRA" : label, file, text,
          rig::build_iso(iso_node::directory("", {iso_node::directory("SUB", {iso_node::file("IN.TXT", "inner")}),
                                                  iso_node::file(file, text)}),
                         o)};
}

std::vector<std::string> names(const std::vector<rig::found_file>& v) {
  std::vector<std::string> n;
  for (const auto& f : v)
    if (f.name != "." && f.name != "..") n.push_back(f.name);
  return n;
}

// Everything an application sees of the disc in D:, through DOS and through
// the CD-ROM extension functions.
void expect_disc_served(rig::pc& p, const disc_case& c) {
  SCOPED_TRACE(c.label);
  rig::dos_api api(p);
  rig::dos& k = p.kernel();
  auto label = api.find_first("D:\\*.*", 0x08);
  // Each check goes on after a failure: a broken volume shows in all of them.
  EXPECT_TRUE(label.ok) << "the label search";
  EXPECT_EQ(label.value.name, label.ok ? c.label : "");
  EXPECT_EQ(label.value.attr, label.ok ? 0x08 : 0);
  EXPECT_EQ(names(api.list("D:\\*.*")), (std::vector<std::string>{c.file, "SUB"}));
  auto f = api.read_file(std::string("D:\\") + c.file);
  EXPECT_TRUE(f.ok) << f.error;
  EXPECT_EQ(std::string(f.value.begin(), f.value.end()), f.ok ? c.text : "");
  auto in = api.read_file("D:\\SUB\\IN.TXT");
  EXPECT_TRUE(in.ok) << in.error;
  EXPECT_EQ(std::string(in.value.begin(), in.value.end()), in.ok ? "inner" : "");

  cpu_regs a = p.int2f(marked_regs(0x1500));
  EXPECT_EQ(a.bx(), 1);
  EXPECT_EQ(a.cx(), 3);
  EXPECT_EQ(p.int2f(marked_regs(0x150C)).bx(), 0x020A);
  cpu_regs q = marked_regs(0x150B);
  q.set_cx(3);
  a = p.int2f(q);
  EXPECT_EQ(a.ax(), 2);
  EXPECT_EQ(a.bx(), 0xADAD);
  q = marked_regs(0x1505);
  q.es = k.caller_seg();
  q.set_bx(uint16_t(k.caller_buffer() - lin(q.es, 0)));
  q.set_cx(3), q.set_dx(0);
  a = p.int2f(q);
  EXPECT_FALSE(a.cf());
  EXPECT_EQ(a.ax(), c.iso.bytes[16 * 2048]) << "the descriptor's first byte";
  std::vector<uint8_t> desc(2048);
  p.mach().read(k.caller_buffer(), desc.data(), desc.size());
  EXPECT_EQ(desc, std::vector<uint8_t>(c.iso.bytes.begin() + 16 * 2048, c.iso.bytes.begin() + 17 * 2048));
}

// The next program goes into the memory given back, writes all of it, and
// the program serves D: exactly as before, on the disc it mounted at start-up
// and on each disc that comes after, of either format.
TEST_P(GivenBack, ServicesOutliveTheProgramThatReusesTheirStartUpMemory) {
  rig::pc_config cfg;
  cfg.dos = std::get<0>(GetParam()).dos;
  cfg.be = std::get<1>(GetParam());
  rig::pc p(cfg);
  auto& unit = p.add_cdrom("MSCD001", 1).unit(0);
  const disc_case iso = make_disc(rig::iso_format::iso9660, "FIRST", "A.TXT", "first disc");
  const disc_case hs = make_disc(rig::iso_format::high_sierra, "SECOND", "B.TXT", "high sierra disc");
  // A boot record and another descriptor move this disc's directories: a
  // drive that kept the last disc's root would list the wrong sectors.
  const disc_case iso2 = make_disc(rig::iso_format::iso9660, "THIRD", "C.TXT", "third disc", {0, 3});
  unit.insert(rig::make_iso_disc(iso.iso.bytes));
  rig::run_result r = p.run("/D:MSCD001");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(r.resident);
  expect_disc_served(p, iso);

  // As DOS does, the next program's PSP block begins right behind the kept
  // paragraphs, so its segment covers what start-up occupied.
  const uint16_t next = run_scribbler(p);
  ASSERT_EQ(next, r.psp + r.kept_paras + 1);
  ASSERT_TRUE(p.kernel().last_end().ended);
  EXPECT_EQ(p.kernel().last_end().code, 0);
  EXPECT_EQ(p.mach().rd8(lin(next, scribble_to - 1)), scribble);
  EXPECT_EQ(p.kernel().current_psp(), p.kernel().shell_psp());

  expect_disc_served(p, iso);
  for (const disc_case* c : {&hs, &iso2}) {
    unit.insert(rig::make_iso_disc(c->iso.bytes));
    expect_disc_served(p, *c);
    run_scribbler(p);
    expect_disc_served(p, *c);
  }
}

// What going resident gives back is filled before anyone else gets it: the
// environment block the program freed, and the rest of its PSP block from
// the paragraph behind the new MCB on (the MCB itself stays intact; that the
// kept paragraphs are untouched, the scenario above shows).
TEST_P(GivenBack, GoingResidentFillsOnlyWhatItGaveBack) {
  rig::pc_config cfg;
  cfg.dos = std::get<0>(GetParam()).dos;
  cfg.be = std::get<1>(GetParam());
  rig::pc p(cfg);
  p.add_cdrom("MSCD001", 1);
  const uint16_t env_seg_at = 0x2C;
  rig::run_result r = p.run("/D:MSCD001");
  ASSERT_TRUE(r.resident) << r.output;
  rig::machine& m = p.mach();
  const uint16_t env = m.rd16(lin(r.psp, env_seg_at));
  auto env_mcb = block_of(p, env);
  ASSERT_TRUE(env_mcb.has_value());
  EXPECT_EQ(env_mcb->owner, 0) << "the environment is free";
  for (uint32_t a = lin(env, 0); a < lin(env, 0) + env_mcb->paras * 16u; ++a)
    ASSERT_EQ(m.rd8(a), rig::dos::given_back_fill) << "environment byte " << a - lin(env, 0);
  const uint32_t kept_end = lin(r.psp, 0) + r.kept_paras * 16u;
  auto rest = block_of(p, uint16_t(r.psp + r.kept_paras + 1));
  ASSERT_TRUE(rest.has_value()) << "a new MCB right behind the kept paragraphs";
  EXPECT_EQ(rest->owner, 0);
  const uint32_t rest_end = std::min(lin(r.psp, 0) + 0x10000, kept_end + 16 + rest->paras * 16u);
  for (uint32_t a = kept_end + 16; a < rest_end; ++a)
    ASSERT_EQ(m.rd8(a), rig::dos::given_back_fill) << "byte " << std::hex << a - lin(r.psp, 0);
}

}  // namespace
