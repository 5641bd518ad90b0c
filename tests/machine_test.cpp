#include <gtest/gtest.h>

#include "rig/core/machine.h"

namespace {

using namespace rig;

// A gate reached through the IVT runs its host function and returns by its
// stub's IRET, with the flags the handler put in the interrupt frame.
TEST(Machine, GateThroughIvtReturnsWithFrameFlags) {
  machine m;
  m.set_cpu(make_stub_cpu());
  m.set_trap(0x0070, 0x0000);
  int calls = 0;
  m.place_gate(0x0070, 0x0010, gate_kind::iret, [&](cpu_regs& r) {
    ++calls;
    r.set_ax(0x1234);
    m.set_frame_cf(r, true);
    return gate_result::ret;
  }, "test");
  m.set_vector(0x60, 0x0070, 0x0010);
  cpu_regs r;
  r.ss = 0x1000;
  r.esp = 0xFFFE;
  r.ebx = 0xDEAD0000;
  m.call_int(0x60, r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.ax(), 0x1234);
  EXPECT_TRUE(r.cf());
  EXPECT_EQ(r.sp(), 0xFFFE);
  EXPECT_EQ(r.ebx, 0xDEAD0000u);
}

TEST(Machine, StubBackendRefusesRealCode) {
  machine m;
  m.set_cpu(make_stub_cpu());
  m.set_trap(0x0070, 0x0000);
  m.wr8(lin(0x2000, 0), 0x90);  // NOP: needs a CPU
  cpu_regs r;
  r.ss = 0x1000;
  r.esp = 0xFFFE;
  EXPECT_THROW(m.call_far(0x2000, 0, r), guest_fault);
}

}  // namespace
