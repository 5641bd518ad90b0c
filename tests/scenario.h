// Shared pieces of scenario tests: a simulated PC on either backend, and
// spies on the multiplex chain.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "resident/state.h"
#include "rig/pc.h"

namespace rig {
inline void PrintTo(backend b, std::ostream* os) { *os << backend_name(b); }
}  // namespace rig

namespace vtx_test {

using rig::backend;
using rig::cpu_regs;

// Runs each test of a fixture on the emulated CPU with VANTORIX.COM and on
// the native build.
class on_both : public ::testing::TestWithParam<backend> {
 protected:
  rig::pc_config config(rig::dos_config d = {}) {
    rig::pc_config c;
    c.be = GetParam();
    c.dos = d;
    return c;
  }
};

inline std::string backend_label(const ::testing::TestParamInfo<backend>& i) { return rig::backend_name(i.param); }

#define VTX_ON_BOTH(fixture)                                                                      \
  INSTANTIATE_TEST_SUITE_P(, fixture, ::testing::Values(rig::backend::cpu, rig::backend::native), \
                           vtx_test::backend_label)

// A handler on INT 2Fh that records what reaches it and passes it on to the
// handler it replaced (so installed before the program, it is the program's
// "previous handler").
struct chain_spy {
  rig::pc& p;
  uint16_t seg = 0;
  uint16_t prev_seg = 0, prev_off = 0;
  int calls = 0;
  cpu_regs seen;  // registers as they reached the spy
  uint16_t seen_frame_flags = 0;

  explicit chain_spy(rig::pc& pc) : p(pc) {
    rig::machine& m = p.mach();
    seg = p.kernel().alloc_driver_space(1);
    prev_seg = m.vector_seg(0x2F), prev_off = m.vector_off(0x2F);
    m.place_gate(
        seg, 0, rig::gate_kind::iret,
        [this](cpu_regs& r) {
          ++calls;
          seen = r;
          seen_frame_flags = p.mach().frame_flags(r);
          r.cs = prev_seg;
          r.ip = prev_off;
          return rig::gate_result::jump;
        },
        "chain spy");
    m.set_vector(0x2F, seg, 0);
  }
};

inline drive_rec drive(rig::pc& p, int k, int copy = -1) {
  drive_rec d;
  p.mach().read(p.sym("drive_table", copy) + uint32_t(k) * sizeof(drive_rec), &d, sizeof d);
  return d;
}

// Registers with every bit distinct, so a changed half or flag shows.
inline cpu_regs marked_regs(uint16_t ax) {
  cpu_regs r;
  r.eax = 0xA1B20000u | ax;
  r.ebx = 0xB3C4D5E6u;
  r.ecx = 0xC5D6E7F8u;
  r.edx = 0xD7E8F90Au;
  r.esi = 0xE90A1B2Cu;
  r.edi = 0xFA1B2C3Du;
  r.ebp = 0x0B2C3D4Eu;
  r.esp = 0x5A5A0000u;  // the high half must survive; SS:SP are the caller's
  r.ds = 0x1234;
  r.es = 0x2345;
  r.fs = 0x3456;
  r.gs = 0x4567;
  // CF, PF, AF, ZF, SF, DF, OF and IF set: an entry that clears DF or
  // changes the arithmetic flags is caught.
  r.flags = 0x0ED7;
  return r;
}

// What the previous handler saw of a call passed on to it: every general
// and segment register as the caller passed it (all 32 bits), and the
// caller's stack holding only the interrupt frame.
inline void expect_passed_on_regs(const cpu_regs& seen, const cpu_regs& in) {
  EXPECT_EQ(seen.eax, in.eax);
  EXPECT_EQ(seen.ebx, in.ebx);
  EXPECT_EQ(seen.ecx, in.ecx);
  EXPECT_EQ(seen.edx, in.edx);
  EXPECT_EQ(seen.esi, in.esi);
  EXPECT_EQ(seen.edi, in.edi);
  EXPECT_EQ(seen.ebp, in.ebp);
  EXPECT_EQ(seen.ds, in.ds);
  EXPECT_EQ(seen.es, in.es);
  EXPECT_EQ(seen.fs, in.fs);
  EXPECT_EQ(seen.gs, in.gs);
  EXPECT_EQ(seen.ss, in.ss);
  EXPECT_EQ(seen.esp, in.esp - 6) << "only the interrupt frame on the caller's stack";
}

}  // namespace vtx_test
