// Register audits of every multiplex service the program serves, on both
// record layouts and both backends. For each service DOS's records are set
// up as DOS sets them before it makes the call (the first filename buffer,
// the current SFT, the DTA, the search attribute, the CDS at ES:DI), the call
// is made with registers whose every bit is distinct, once with carry set and
// once with it clear, and what comes back is compared register by register:
// only AX, BX, CX and DX (low halves) may change, each as its service
// defines (and SI, for the one service that gives it back), and of the
// flags only CF; DI, BP, the segment registers and SS:ESP, all 32 bits, are
// the caller's own. A call that is not the
// program's reaches the chain spy below it with nothing changed.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/driver.h"
#include "rig/core/memmap.h"
#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;
using rig::lin;

struct layout_case {
  const char* name;
  uint8_t major, minor;
};
constexpr layout_case dos330{"DOS330", 3, 30};
constexpr layout_case dos400{"DOS400", 4, 0};
constexpr layout_case dos622{"DOS622", 6, 22};
void PrintTo(const layout_case& l, std::ostream* os) { *os << l.name; }

using audit_param = std::tuple<backend, layout_case>;

std::string audit_label(const ::testing::TestParamInfo<audit_param>& i) {
  return std::string(rig::backend_name(std::get<0>(i.param))) + "_" + std::get<1>(i.param).name;
}

// SFT entry fields this file looks at (the same offsets in both layouts).
constexpr uint32_t sft_ref = 0x00, sft_dev_info = 0x05, sft_size = 0x11, sft_pos = 0x15, sft_owner = 0x31;
// The search block and found entry DOS keeps in its SDA.
constexpr int search_size = 21;

constexpr uint16_t letter = 3;  // D:, the first letter the program claims here
constexpr uint32_t hello_size = 5000, tiny_size = 100;

std::vector<uint8_t> pattern(size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 ^ (i >> 8) * 13 ^ salt);
  return v;
}

rig::built_iso audit_disc() {
  rig::iso_options o;
  o.copyright_file = "HELLO.TXT;1";
  return rig::build_iso(iso_node::directory("", {iso_node::file("HELLO.TXT", pattern(hello_size, 1)),
                                                 iso_node::directory("SUB", {iso_node::file("INNER.TXT", "inner")}),
                                                 iso_node::file("TINY.TXT", pattern(tiny_size, 2))}),
                        o);
}

// D: on unit 0 of MSCD001, a chain spy as the program's previous handler
// and a DOS application.
struct audit_pc {
  rig::built_iso disc = audit_disc();
  rig::pc p;
  rig::cdrom_driver& drv;
  chain_spy spy;
  rig::dos_api api;
  rig::machine& m;
  std::unique_ptr<chain_spy> above;  // a handler hooked after the program
  std::vector<uint8_t> saved;        // records a case expects to stay as they were
  uint32_t at = 0;                   // the record a case works on

  explicit audit_pc(rig::pc_config c) : p(c), drv(p.add_cdrom("MSCD001", 1)), spy(p), api(p), m(p.mach()) {
    drv.unit(0).insert(rig::make_iso_disc(disc.bytes));
    EXPECT_EQ(p.run("/D:MSCD001").exit_code, 0);
    EXPECT_EQ(drive(p, 0).drive_no, letter);
  }
  rig::dos& k() { return p.kernel(); }
  uint16_t seg() { return k().caller_seg(); }
  uint16_t off(uint32_t linear) { return uint16_t(linear - lin(seg(), 0)); }
  uint32_t buf() { return api.data_buf(); }
  // The caller's register frame of the DOS 4 records (SDA 264h).
  uint32_t frame() { return m.rd_far(sda("caller_frame")); }
  uint32_t sda(const char* f) { return k().sda_field(f); }
  void put_far(uint32_t where, uint16_t s, uint16_t o) { m.wr16(where, o), m.wr16(where + 2, s); }
  void set_fn1(const std::string& s) { m.write(sda("fn1"), s.c_str(), s.size() + 1); }
  std::vector<uint8_t> bytes(uint32_t from, size_t n) {
    std::vector<uint8_t> v(n);
    m.read(from, v.data(), n);
    return v;
  }
  // The SFT entry behind a handle of the current process.
  uint32_t handle_sft(uint16_t h) {
    uint32_t jft = m.rd_far(lin(k().current_psp(), 0) + 0x34);
    return k().sft(m.rd8(jft + h));
  }
  // A file opened through DOS, made the current SFT as DOS does before a
  // handle call; ES:DI point at the entry too.
  uint32_t opened(const std::string& path, cpu_regs& r) {
    auto h = api.open(path);
    EXPECT_TRUE(h.ok) << path << ": " << h.error;
    return current_sft(handle_sft(h.value), r);
  }
  uint32_t current_sft(uint32_t e, cpu_regs& r) {
    put_far(sda("cur_sft"), rig::memmap::sft_seg, uint16_t(e - lin(rig::memmap::sft_seg, 0)));
    r.es = rig::memmap::sft_seg, r.set_di(uint16_t(e - lin(rig::memmap::sft_seg, 0)));
    return at = e;
  }
  // A free entry that DOS has set aside for an open: busy, the open mode,
  // the owner; the current PSP in the SDA.
  uint32_t set_aside_sft(cpu_regs& r) {
    uint32_t e = k().sft(k().sft_count() - 1);
    for (int i = 0; i < k().sft_entry_size(); ++i) m.wr8(e + uint32_t(i), 0);
    m.wr16(e + sft_ref, 0xFFFF);
    m.wr16(e + sft_owner, k().current_psp());
    m.wr16(sda("psp"), k().current_psp());
    saved = bytes(e, k().sft_entry_size());
    return current_sft(e, r);
  }
  // A path request: the qualified name in the first filename buffer, ES:DI
  // at the drive's CDS entry.
  void path_request(const std::string& path, cpu_regs& r) {
    set_fn1(path);
    int d = path[0] - 'A';
    put_far(sda("cur_cds"), rig::memmap::cds_seg, uint16_t(k().cds(d) - lin(rig::memmap::cds_seg, 0)));
    r.es = rig::memmap::cds_seg, r.set_di(uint16_t(k().cds(d) - lin(rig::memmap::cds_seg, 0)));
  }
  // The DTA at DOS's own search block, which holds the caller's block, as
  // DOS sets it for find first and find next.
  void search_request(cpu_regs& r) {
    uint32_t block = sda("search");
    uint16_t o = uint16_t(block - lin(rig::memmap::dos_data_seg, 0));
    put_far(sda("dta"), rig::memmap::dos_data_seg, o);
    r.es = rig::memmap::dos_data_seg, r.set_di(o);
    at = block;
  }
  // A search DOS started through find first, continued as find next: the
  // caller's block copied into DOS's.
  void continued_search(const std::string& pattern, uint16_t attr, int nexts, cpu_regs& r) {
    auto f = api.find_first(pattern, attr);
    EXPECT_TRUE(f.ok) << pattern;
    for (int i = 0; i < nexts; ++i) EXPECT_TRUE(api.find_next().ok);
    std::vector<uint8_t> block = bytes(api.dta(), search_size);
    m.write(sda("search"), block.data(), block.size());
    search_request(r);
  }
  void caller_buffer(cpu_regs& r) {
    r.es = seg();
    r.set_bx(off(buf()));
    std::vector<uint8_t> fill(0x2000, 0xEE);
    m.write(buf(), fill.data(), fill.size());
  }
};

enum class cf_out { clear, set, kept };

// What a call gives back: passed on, or served with these low halves (an
// empty one is the caller's own) and this carry.
struct want {
  bool passed_on = false;
  std::optional<uint16_t> ax = std::nullopt, bx = std::nullopt, cx = std::nullopt, dx = std::nullopt;
  cf_out cf = cf_out::clear;
  std::optional<uint16_t> si = std::nullopt;
};
const want passed_on{true};

// dos400: MS-DOS 4.x alone (the caller's register frame at SDA 264h);
// not_dos400: every other kernel.
enum class layouts { both, dos4, dos3, dos400, not_dos400 };

struct audit_case {
  const char* what;
  uint16_t ax;
  // DOS's records and the registers a call needs, beyond the marked ones.
  std::function<void(audit_pc&, cpu_regs&)> setup;
  want w;
  // The service's work, so that the audit knows the call was really served
  // (or, for a failure, that nothing was changed).
  std::function<void(audit_pc&)> after = nullptr;
  layouts only = layouts::both;
};

class Audit : public ::testing::TestWithParam<audit_param> {
 protected:
  bool dos4() const { return std::get<1>(GetParam()).major >= 4; }
  rig::pc_config config() const {
    rig::pc_config c;
    c.be = std::get<0>(GetParam());
    c.dos = rig::dos_config{std::get<1>(GetParam()).major, std::get<1>(GetParam()).minor, 'H'};
    return c;
  }
  void audit(const audit_case& c);
  void audit_all(const std::vector<audit_case>& cases) {
    for (const audit_case& c : cases) {
      if ((c.only == layouts::dos4 && !dos4()) || (c.only == layouts::dos3 && dos4())) continue;
      const bool v400 = std::get<1>(GetParam()).major == 4;
      if ((c.only == layouts::dos400 && !v400) || (c.only == layouts::not_dos400 && v400)) continue;
      audit(c);
    }
  }
};

INSTANTIATE_TEST_SUITE_P(, Audit,
                         ::testing::Combine(::testing::Values(backend::cpu, backend::native),
                                            ::testing::Values(dos330, dos400, dos622)),
                         audit_label);

void expect_low(const char* reg, uint32_t out, uint32_t in, const std::optional<uint16_t>& w) {
  EXPECT_EQ(out >> 16, in >> 16) << "the high half of E" << reg;
  EXPECT_EQ(uint16_t(out), w ? *w : uint16_t(in)) << reg << (w ? " as the service defines it" : " the caller's own");
}

// Each case in a PC of its own, with carry set and with carry clear.
void Audit::audit(const audit_case& c) {
  for (bool carry : {true, false}) {
    SCOPED_TRACE(testing::Message() << c.what << " (AX=" << std::hex << c.ax << "h, carry " << carry << " on entry)");
    audit_pc x(config());
    cpu_regs in = marked_regs(c.ax);
    in.ss = x.seg();
    in.esp = (in.esp & 0xFFFF0000u) | x.k().caller_sp();
    if (c.setup) c.setup(x, in);
    in.set_cf(carry);
    const int below = x.spy.calls;
    cpu_regs out = x.p.int2f(in);
    if (c.ax != 0x1104) {
      EXPECT_EQ(x.p.read<uint16_t>("busy_flag"), 0);
    }
    if (c.w.passed_on) {
      ASSERT_EQ(x.spy.calls, below + 1) << "passed on to the previous handler";
      const cpu_regs& seen = x.spy.seen;
      expect_passed_on_regs(seen, in);
      EXPECT_EQ(seen.flags, uint16_t(in.flags & ~0x0300)) << "the live flags as the INT left them";
      EXPECT_EQ(x.spy.seen_frame_flags, in.flags) << "the caller's flags in the frame";
    } else {
      EXPECT_EQ(x.spy.calls, below) << "answered, not passed on";
      expect_low("AX", out.eax, in.eax, c.w.ax);
      expect_low("BX", out.ebx, in.ebx, c.w.bx);
      expect_low("CX", out.ecx, in.ecx, c.w.cx);
      expect_low("DX", out.edx, in.edx, c.w.dx);
      expect_low("SI", out.esi, in.esi, c.w.si);
      EXPECT_EQ(out.edi, in.edi);
      EXPECT_EQ(out.ebp, in.ebp);
      EXPECT_EQ(out.esp, in.esp);
      EXPECT_EQ(out.ds, in.ds);
      EXPECT_EQ(out.es, in.es);
      EXPECT_EQ(out.fs, in.fs);
      EXPECT_EQ(out.gs, in.gs);
      EXPECT_EQ(out.ss, in.ss);
      EXPECT_EQ(out.flags & ~1u, in.flags & ~1u) << "every flag but CF the caller's own";
      const bool cf = c.w.cf == cf_out::set || (c.w.cf == cf_out::kept && carry);
      EXPECT_EQ(out.cf(), cf);
    }
    if (c.after) c.after(x);
  }
}

// ------------------------------------------------------------ redirector

// Every redirector function the program serves, its failures, and calls of
// the same functions for what is not its own.
TEST_P(Audit, RedirectorServices) {
  auto path = [](const char* p) { return [p](audit_pc& x, cpu_regs& r) { x.path_request(p, r); }; };
  // 5702h (fn 2) to 5704h on an open file of D:, as MS-DOS 4.x hands it on:
  // BL = fn, CX as the caller gave it, ES:DI = the SFT; the caller's frame
  // and buffer in the DOS 4 records.
  auto ext_attr = [](uint8_t fn, uint16_t cx) {
    return [fn, cx](audit_pc& x, cpu_regs& r) {
      x.opened("D:\\HELLO.TXT", r);
      r.ebx = (r.ebx & 0xFFFFFF00u) | fn;
      r.set_cx(cx);
      if (!x.k().dos4_layout()) return;
      x.m.wr16(x.frame(), uint16_t(0x5700 | fn));
      x.m.wr16(x.frame() + 4, cx);
      x.put_far(x.sda("ea_buffer"), x.seg(), x.off(x.buf()));
    };
  };
  auto sft_unchanged = [](audit_pc& x) {
    EXPECT_EQ(x.bytes(x.at, x.saved.size()), x.saved) << "the SFT entry as DOS set it aside";
  };
  const std::vector<audit_case> cases = {
      // The write-type requests: refused, or what is missing named.
      {"remove directory", 0x1101, path("D:\\SUB"), {.ax = 5, .cf = cf_out::set}},
      {"remove directory of a file", 0x1101, path("D:\\HELLO.TXT"), {.ax = 3, .cf = cf_out::set}},
      {"remove a missing directory", 0x1101, path("D:\\NOPE"), {.ax = 3, .cf = cf_out::set}},
      {"make directory", 0x1103, path("D:\\NEW"), {.ax = 5, .cf = cf_out::set}},
      {"remove the root", 0x1101, path("D:\\"), {.ax = 16, .cf = cf_out::set}},
      {"delete the root", 0x1113, path("D:\\"), {.ax = 3, .cf = cf_out::set}},
      {"make directory below a missing one", 0x1103, path("D:\\NOPE\\NEW"), {.ax = 3, .cf = cf_out::set}},
      {"make directory on another drive", 0x1103, path("C:\\NEW"), passed_on},
      {"write",
       0x1109,
       [](audit_pc& x, cpu_regs& r) { x.opened("D:\\HELLO.TXT", r), r.set_cx(10); },
       {.ax = 5, .cf = cf_out::set}},
      {"set attributes", 0x110E, path("D:\\HELLO.TXT"), {.ax = 5, .cf = cf_out::set}},
      {"set attributes of a missing file", 0x110E, path("D:\\NOPE.TXT"), {.ax = 2, .cf = cf_out::set}},
      {"rename", 0x1111, path("D:\\HELLO.TXT"), {.ax = 5, .cf = cf_out::set}},
      {"rename a missing file", 0x1111, path("D:\\NOPE\\X.TXT"), {.ax = 3, .cf = cf_out::set}},
      {"delete", 0x1113, path("D:\\HELLO.TXT"), {.ax = 5, .cf = cf_out::set}},
      {"delete a missing file", 0x1113, path("D:\\NOPE.TXT"), {.ax = 2, .cf = cf_out::set}},
      {"delete on another drive", 0x1113, path("C:\\X.TXT"), passed_on},
      {"create", 0x1117, path("D:\\NEW.TXT"), {.ax = 5, .cf = cf_out::set}},
      {"create over a file", 0x1117, path("D:\\HELLO.TXT"), {.ax = 5, .cf = cf_out::set}},
      {"create below a missing directory", 0x1117, path("D:\\NOPE\\NEW.TXT"), {.ax = 3, .cf = cf_out::set}},
      {"create without a CDS", 0x1118, path("D:\\NEW.TXT"), {.ax = 5, .cf = cf_out::set}},
      // 1105h
      {"chdir to a directory", 0x1105, path("D:\\SUB"), {.ax = 0}},
      {"chdir to the root", 0x1105, path("D:\\"), {.ax = 0}},
      {"chdir to a file", 0x1105, path("D:\\HELLO.TXT"), {.ax = 3, .cf = cf_out::set}},
      {"chdir to a missing directory", 0x1105, path("D:\\NOPE"), {.ax = 3, .cf = cf_out::set}},
      {"chdir on another drive", 0x1105, path("C:\\SUB"), passed_on},
      // 1106h
      {"close",
       0x1106,
       [](audit_pc& x, cpu_regs& r) { x.opened("D:\\HELLO.TXT", r); },
       {},
       [](audit_pc& x) { EXPECT_EQ(x.m.rd16(x.at + sft_ref), 0); }},
      {"close of another redirector's file", 0x1106,
       [](audit_pc& x, cpu_regs& r) {
         uint32_t e = x.opened("D:\\HELLO.TXT", r);
         x.m.wr16(e + sft_dev_info, 0x8045);  // F:
       },
       passed_on},
      // 1108h
      {"read",
       0x1108,
       [](audit_pc& x, cpu_regs& r) {
         uint32_t e = x.opened("D:\\HELLO.TXT", r);
         x.m.wr32(e + sft_pos, 1000);
         x.put_far(x.sda("dta"), x.seg(), x.off(x.buf()));
         r.set_cx(3000);
       },
       {.cx = 3000},
       [](audit_pc& x) {
         EXPECT_EQ(x.m.rd32(x.at + sft_pos), 4000u);
         auto want = pattern(hello_size, 1);
         EXPECT_EQ(x.bytes(x.buf(), 3000), std::vector<uint8_t>(want.begin() + 1000, want.begin() + 4000));
       }},
      {"read past the end",
       0x1108,
       [](audit_pc& x, cpu_regs& r) {
         x.opened("D:\\TINY.TXT", r);
         x.put_far(x.sda("dta"), x.seg(), x.off(x.buf()));
         r.set_cx(0xFFFF);
       },
       {.cx = uint16_t(tiny_size)}},
      {"read that the driver fails",
       0x1108,
       [](audit_pc& x, cpu_regs& r) {
         x.opened("D:\\HELLO.TXT", r);
         x.put_far(x.sda("dta"), x.seg(), x.off(x.buf()));
         x.drv.faults.push_back({[](const rig::cd_request& q) { return q.command == 128; }, 0x08, -1});
         r.set_cx(100);
       },
       {.ax = 19 + 8, .cf = cf_out::set},
       [](audit_pc& x) { EXPECT_EQ(x.m.rd32(x.at + sft_pos), 0u) << "nothing counts as read"; }},
      {"read of another redirector's file", 0x1108,
       [](audit_pc& x, cpu_regs& r) {
         uint32_t e = x.opened("D:\\HELLO.TXT", r);
         x.m.wr16(e + sft_dev_info, 0x8045);
         r.set_cx(10);
       },
       passed_on},
      // 110Ch
      {"disk space", 0x110C, path("D:\\"), {.ax = 1, .bx = 10, .cx = 2048, .dx = 0}},
      {"disk space of another drive", 0x110C, path("C:\\"), passed_on},
      // 11A3h: the same figures in sectors of SI bytes, total in AX:BX, free in CX:DX
      {"FAT32 disk space", 0x11A3, path("D:\\"), {.ax = 0, .bx = 10, .cx = 0, .dx = 0, .si = 2048}},
      {"FAT32 disk space of another drive", 0x11A3, path("C:\\"), passed_on},
      // 110Fh
      {"attributes of a file", 0x110F, path("D:\\HELLO.TXT"), {.ax = 0x01}},
      {"attributes of a directory", 0x110F, path("D:\\SUB"), {.ax = 0x10}},
      {"attributes of a missing file", 0x110F, path("D:\\SUB\\NOPE.TXT"), {.ax = 2, .cf = cf_out::set}},
      {"attributes on another drive", 0x110F, path("E:\\HELLO.TXT"), passed_on},
      // 1116h
      {"open",
       0x1116,
       [](audit_pc& x, cpu_regs& r) {
         x.set_aside_sft(r);
         x.set_fn1("D:\\HELLO.TXT");
       },
       {},
       [](audit_pc& x) { EXPECT_EQ(x.m.rd32(x.at + sft_size), hello_size); }},
      {"open of a missing file",
       0x1116,
       [](audit_pc& x, cpu_regs& r) {
         x.set_aside_sft(r);
         x.set_fn1("D:\\NOPE.TXT");
       },
       {.ax = 2, .cf = cf_out::set},
       sft_unchanged},
      {"open of a directory",
       0x1116,
       [](audit_pc& x, cpu_regs& r) {
         x.set_aside_sft(r);
         x.set_fn1("D:\\SUB");
       },
       {.ax = 5, .cf = cf_out::set},
       sft_unchanged},
      {"open below a file",
       0x1116,
       [](audit_pc& x, cpu_regs& r) {
         x.set_aside_sft(r);
         x.set_fn1("D:\\HELLO.TXT\\X");
       },
       {.ax = 3, .cf = cf_out::set},
       sft_unchanged},
      {"open on another drive", 0x1116,
       [](audit_pc& x, cpu_regs& r) {
         x.set_aside_sft(r);
         x.set_fn1("C:\\HELLO.TXT");
       },
       passed_on, sft_unchanged},
      // 111Bh
      {"find first",
       0x111B,
       [](audit_pc& x, cpu_regs& r) {
         x.path_request("D:\\????????.???", r);
         x.m.wr8(x.sda("srch_attr"), 0x16);
         x.search_request(r);
       },
       {.ax = 0}},
      {"find first of the label",
       0x111B,
       [](audit_pc& x, cpu_regs& r) {
         x.path_request("D:\\????????.???", r);
         x.m.wr8(x.sda("srch_attr"), 0x08);
         x.search_request(r);
       },
       {.ax = 0}},
      {"find first without a match",
       0x111B,
       [](audit_pc& x, cpu_regs& r) {
         x.path_request("D:\\SUB\\NOPE????.???", r);
         x.m.wr8(x.sda("srch_attr"), 0x16);
         x.search_request(r);
       },
       {.ax = 18, .cf = cf_out::set}},
      {"find first in a missing directory",
       0x111B,
       [](audit_pc& x, cpu_regs& r) {
         x.path_request("D:\\NODIR\\????????.???", r);
         x.m.wr8(x.sda("srch_attr"), 0x16);
         x.search_request(r);
       },
       {.ax = 3, .cf = cf_out::set}},
      {"find first on another drive", 0x111B,
       [](audit_pc& x, cpu_regs& r) {
         x.path_request("C:\\????????.???", r);
         x.m.wr8(x.sda("srch_attr"), 0x16);
         x.search_request(r);
       },
       passed_on},
      // 111Ch
      {"find next",
       0x111C,
       [](audit_pc& x, cpu_regs& r) { x.continued_search("D:\\*.*", 0x16, 0, r); },
       {.ax = 0},
       [](audit_pc& x) { EXPECT_EQ(x.m.read_str(x.sda("search") + search_size, 11), "..         "); }},
      {"find next at the end",
       0x111C,
       [](audit_pc& x, cpu_regs& r) { x.continued_search("D:\\TINY.TXT", 0, 0, r); },
       {.ax = 18, .cf = cf_out::set}},
      {"find next of another drive's search", 0x111C,
       [](audit_pc& x, cpu_regs& r) {
         x.continued_search("D:\\*.*", 0x16, 0, r);
         x.m.wr8(x.sda("search"), 0x85);  // F:
       },
       passed_on},
      // 111Dh: the ending process's files are closed, then the call goes on.
      {"close all", 0x111D,
       [](audit_pc& x, cpu_regs& r) {
         x.opened("D:\\HELLO.TXT", r);
         x.m.wr16(x.sda("psp"), x.k().current_psp());
       },
       passed_on,
       [](audit_pc& x) {
         EXPECT_EQ(x.m.rd16(x.at + sft_ref), 0);
         for (farptr f : x.p.read<std::array<farptr, max_open_files>>("open_files")) EXPECT_TRUE(far_null(f));
       }},
      // 1121h
      {"seek from end",
       0x1121,
       [](audit_pc& x, cpu_regs& r) {
         x.opened("D:\\HELLO.TXT", r);
         r.set_cx(0xFFFF), r.set_dx(0xFFF6);  // 10 back
       },
       {.ax = uint16_t(hello_size - 10), .dx = 0},
       [](audit_pc& x) { EXPECT_EQ(x.m.rd32(x.at + sft_pos), hello_size - 10); }},
      {"seek past the end",
       0x1121,
       [](audit_pc& x, cpu_regs& r) {
         x.opened("D:\\HELLO.TXT", r);
         r.set_cx(0x0001), r.set_dx(0x0002);
       },
       {.ax = uint16_t(hello_size + 2), .dx = 1}},
      {"seek in another redirector's file", 0x1121,
       [](audit_pc& x, cpu_regs& r) {
         uint32_t e = x.opened("D:\\HELLO.TXT", r);
         x.m.wr16(e + sft_dev_info, 0x8045);
       },
       passed_on},
      // 1123h: the name at DS:SI, DOS's buffer at ES:DI.
      {"qualify",
       0x1123,
       [](audit_pc& x, cpu_regs& r) {
         x.m.write(x.api.name_buf(), "d:\\sub\\x.txt", 13);
         r.ds = x.seg(), r.set_si(x.off(x.api.name_buf()));
         r.es = x.seg(), r.set_di(x.off(x.api.name2_buf()));
         x.set_fn1("C:\\OLD.TXT");
       },
       {.cf = cf_out::set}},
      {"qualify on another drive", 0x1123,
       [](audit_pc& x, cpu_regs& r) {
         x.m.write(x.api.name_buf(), "C:\\X.TXT", 9);
         r.ds = x.seg(), r.set_si(x.off(x.api.name_buf()));
         r.es = x.seg(), r.set_di(x.off(x.api.name2_buf()));
         x.set_fn1("D:\\OLD.TXT");
       },
       passed_on},
      // 112Eh: only the DOS 4 records have the action; the DOS 3 layout
      // never makes the call.
      {"extended open",
       0x112E,
       [](audit_pc& x, cpu_regs& r) {
         x.set_aside_sft(r);
         x.set_fn1("D:\\TINY.TXT");
         x.m.wr16(x.sda("ext_action"), 0x0001);
       },
       {.cx = 1},
       [](audit_pc& x) { EXPECT_EQ(x.m.rd32(x.at + sft_size), tiny_size); },
       layouts::dos4},
      {"extended open that would replace",
       0x112E,
       [](audit_pc& x, cpu_regs& r) {
         x.set_aside_sft(r);
         x.set_fn1("D:\\TINY.TXT");
         x.m.wr16(x.sda("ext_action"), 0x0012);
       },
       {.ax = 5, .cf = cf_out::set},
       sft_unchanged,
       layouts::dos4},
      {"extended open of a missing file",
       0x112E,
       [](audit_pc& x, cpu_regs& r) {
         x.set_aside_sft(r);
         x.set_fn1("D:\\NOPE.TXT");
         x.m.wr16(x.sda("ext_action"), 0x0001);
       },
       {.ax = 2, .cf = cf_out::set},
       sft_unchanged,
       layouts::dos4},
      {"extended open on another drive", 0x112E,
       [](audit_pc& x, cpu_regs& r) {
         x.set_aside_sft(r);
         x.set_fn1("C:\\TINY.TXT");
         x.m.wr16(x.sda("ext_action"), 0x0001);
       },
       passed_on, sft_unchanged, layouts::dos4},
      {"extended open under the DOS 3 records", 0x112E,
       [](audit_pc& x, cpu_regs& r) {
         x.set_aside_sft(r);
         x.set_fn1("D:\\TINY.TXT");
       },
       passed_on, sft_unchanged, layouts::dos3},
      // 112Dh: extended attributes, which only MS-DOS 4.x asks, answered
      // through the caller's register frame; the registers DOS passes keep
      // all but AX.
      {"extended attributes: size of the list",
       0x112D,
       ext_attr(2, 0),
       {.ax = 0x5702},
       [](audit_pc& x) { EXPECT_EQ(x.m.rd16(x.frame() + 4), 2); },
       layouts::dos400},
      {"extended attributes: set",
       0x112D,
       ext_attr(4, 9),
       {.ax = 0x5704},
       [](audit_pc& x) { EXPECT_EQ(x.m.rd16(x.frame() + 4), 9); },
       layouts::dos400},
      {"extended attributes: an unknown request",
       0x112D,
       [ext_attr](audit_pc& x, cpu_regs& r) {
         x.caller_buffer(r);
         ext_attr(7, 40)(x, r);
       },
       {.ax = 1, .cf = cf_out::set},
       [](audit_pc& x) {
         EXPECT_EQ(x.m.rd16(x.frame() + 4), 40) << "the caller's CX as it was";
         EXPECT_EQ(x.bytes(x.buf(), 4), std::vector<uint8_t>(4, 0xEE)) << "nothing written";
       },
       layouts::dos400},
      {"extended attributes of another redirector's file", 0x112D,
       [ext_attr](audit_pc& x, cpu_regs& r) {
         ext_attr(2, 0)(x, r);
         x.m.wr16(x.at + sft_dev_info, 0x8045);  // F:
       },
       passed_on, nullptr, layouts::dos400},
      {"extended attributes without DOS 4.x's frame", 0x112D, ext_attr(2, 0), passed_on, nullptr, layouts::not_dos400},
      // 1104h
      {"removal",
       0x1104,
       nullptr,
       {.ax = 0},
       [](audit_pc& x) { EXPECT_EQ(x.m.vector_seg(0x2F), x.spy.seg) << "the previous handler is back"; }},
      {"removal with a handler hooked after the program",
       0x1104,
       [](audit_pc& x, cpu_regs&) { x.above = std::make_unique<chain_spy>(x.p); },
       {.ax = 0xFFFF, .cf = cf_out::set},
       [](audit_pc& x) {
         EXPECT_EQ(x.m.vector_seg(0x2F), x.above->seg);
         EXPECT_EQ(x.above->calls, 1);
         EXPECT_EQ(x.p.int2f(marked_regs(0x150C)).bx(), 0x020A) << "still serving";
       }},
  };
  audit_all(cases);
}

// ------------------------------------------------------------ extension API

TEST_P(Audit, ExtensionFunctions) {
  auto buffer = [](audit_pc& x, cpu_regs& r) { x.caller_buffer(r); };
  auto on = [](uint16_t cx, uint16_t dx = 0) {
    return [cx, dx](audit_pc& x, cpu_regs& r) {
      x.caller_buffer(r);
      r.set_cx(cx), r.set_dx(dx);
    };
  };
  const std::vector<audit_case> cases = {
      {"number of drive letters", 0x1500, nullptr, {.bx = 1, .cx = letter}},
      {"drive device list",
       0x1501,
       buffer,
       {.cf = cf_out::kept},
       [](audit_pc& x) {
         std::vector<uint8_t> want = {0,
                                      uint8_t(x.drv.header_off()),
                                      uint8_t(x.drv.header_off() >> 8),
                                      uint8_t(x.drv.header_seg()),
                                      uint8_t(x.drv.header_seg() >> 8),
                                      0xEE};
         EXPECT_EQ(x.bytes(x.buf(), 6), want);
       }},
      {"copyright file name",
       0x1502,
       on(letter),
       {},
       [](audit_pc& x) { EXPECT_EQ(x.m.read_str(x.buf(), 12), "HELLO.TXT;1 "); }},
      {"abstract file name", 0x1503, on(letter), {}},
      {"bibliographic file name", 0x1504, on(letter), {}},
      {"copyright file name of a drive that is not claimed", 0x1502, on(2), {.ax = 15, .cf = cf_out::set}},
      {"volume descriptor",
       0x1505,
       on(letter, 0),
       {.ax = 1, .dx = 1},
       [](audit_pc& x) {
         EXPECT_EQ(x.bytes(x.buf(), 2048),
                   std::vector<uint8_t>(x.disc.bytes.begin() + 16 * 2048, x.disc.bytes.begin() + 17 * 2048));
       }},
      {"volume descriptor, the terminator", 0x1505, on(letter, 1), {.ax = 0xFF, .dx = 2}},
      {"volume descriptor of a drive that is not claimed", 0x1505, on(2, 0), {.ax = 15, .cf = cf_out::set}},
      {"volume descriptor without a disc",
       0x1505,
       [](audit_pc& x, cpu_regs& r) {
         x.caller_buffer(r);
         r.set_cx(letter), r.set_dx(0);
         x.drv.unit(0).eject();
       },
       {.ax = 21, .cf = cf_out::set}},
      {"absolute read",
       0x1508,
       [](audit_pc& x, cpu_regs& r) {
         x.caller_buffer(r);
         r.set_cx(letter), r.set_dx(2), r.set_si(0), r.set_di(16);
       },
       {.ax = 0},
       [](audit_pc& x) {
         EXPECT_EQ(x.bytes(x.buf(), 4096),
                   std::vector<uint8_t>(x.disc.bytes.begin() + 16 * 2048, x.disc.bytes.begin() + 18 * 2048));
       }},
      {"absolute read of a drive that is not claimed",
       0x1508,
       [](audit_pc& x, cpu_regs& r) {
         x.caller_buffer(r);
         r.set_cx(7), r.set_dx(1), r.set_si(0), r.set_di(16);
       },
       {.ax = 15, .cf = cf_out::set}},
      {"absolute read that the driver fails",
       0x1508,
       [](audit_pc& x, cpu_regs& r) {
         x.caller_buffer(r);
         r.set_cx(letter), r.set_dx(1), r.set_si(0), r.set_di(16);
         x.drv.faults.push_back({[](const rig::cd_request& q) { return q.command == 128; }, 0x0B, -1});
       },
       {.ax = 19 + 0x0B, .cf = cf_out::set}},
      {"absolute write", 0x1509, on(letter), {.ax = 21, .cf = cf_out::set}},
      {"drive check, claimed", 0x150B, on(letter), {.ax = 2, .bx = 0xADAD}},
      {"drive check, not claimed", 0x150B, on(2), {.ax = 0, .bx = 0xADAD}},
      {"version", 0x150C, nullptr, {.bx = 0x020A}},
      {"drive letters",
       0x150D,
       buffer,
       {},
       [](audit_pc& x) {
         EXPECT_EQ(x.bytes(x.buf(), 2), (std::vector<uint8_t>{letter, 0xEE}));
       }},
      {"volume descriptor preference, get", 0x150E, [](audit_pc&, cpu_regs& r) { r.set_bx(0); }, {.dx = 0}},
      {"volume descriptor preference, set", 0x150E, [](audit_pc&, cpu_regs& r) { r.set_bx(1); }, {}},
      {"directory entry", 0x150F, buffer, {.cf = cf_out::kept}},
      {"send device request",
       0x1510,
       [](audit_pc& x, cpu_regs& r) {
         x.caller_buffer(r);
         const uint32_t block = x.buf() + 0x100;
         std::vector<uint8_t> h(26, 0);
         h[0] = 26, h[2] = cmd_ioctl_input;
         h[14] = uint8_t(x.off(block)), h[15] = uint8_t(x.off(block) >> 8);
         h[16] = uint8_t(x.seg()), h[17] = uint8_t(x.seg() >> 8), h[18] = 5;
         x.m.write(x.buf(), h.data(), h.size());
         x.m.wr8(block, ioc_dev_status);
         r.set_cx(letter);
       },
       {.cf = cf_out::kept},
       [](audit_pc& x) {
         ASSERT_FALSE(x.drv.log.empty());
         EXPECT_EQ(x.drv.log.back().ioctl_code, ioc_dev_status);
         EXPECT_EQ(x.m.rd16(x.buf() + 3), x.drv.log.back().status);
       }},
      {"send device request to a drive that is not claimed", 0x1510, on(2), {.cf = cf_out::kept}},
      {"06h", 0x1506, buffer, passed_on},
      {"07h", 0x1507, buffer, passed_on},
      {"0Ah", 0x150A, buffer, passed_on},
      {"11h", 0x1511, buffer, passed_on},
  };
  audit_all(cases);
}

}  // namespace
